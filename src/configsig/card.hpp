#pragma once
// Activation cards: signed ("c1") templates of a gateway profile carrying four card lines.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "configsig/keys.hpp"
#include "core/error.hpp"

namespace quarn::configsig {

// A verified card.
struct Card {
  std::string Body;           // canonical body, card lines included, signature line not
  std::string SignatureLine;  // trimmed of white space
  std::string ActivationID;   // "quarn-activation"
  std::chrono::system_clock::time_point Expires;  // "quarn-card-expires"
  std::string Portal;                             // "quarn-portal"

  // The stored form: signature line, LF, body, LF. Verifies again as the same card.
  std::string Signed() const;
  bool operator==(const Card&) const = default;
};

struct CardFields {
  std::string activation_id;
  std::chrono::system_clock::time_point expires;
  std::string portal;
};

// The card lines of a canonical body, each of the four exactly once and well formed.
std::optional<CardFields> cardFields(std::string_view canonical_body);

// A card verified with `keys`; a valid profile of another version is refused with
// kNotActivationCard.
Result<Card> verifyCardWith(std::string_view bytes, const KeyTable& keys);
// verifyCardWith over ActiveKeys().
Result<Card> VerifyCard(std::string_view bytes);

}  // namespace quarn::configsig
