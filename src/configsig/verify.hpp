#pragma once
// Signed profile files: which text a signature by a trusted key vouches for. Pure
// functions over their input and a read-only key table; safe on any thread.
#include <string>
#include <string_view>

#include "configsig/keys.hpp"
#include "core/error.hpp"

namespace quarn::configsig {

// The signed messages: the version's label, the key id, LF, then the body (canonical for
// v1, committed for v2 and c1).
std::string Message(std::string_view key_id, std::string_view canonical_body);
std::string MessageV2(std::string_view key_id, std::string_view committed_body);
std::string MessageCard(std::string_view key_id, std::string_view committed_body);

struct VerifiedParts {
  std::string body;            // canonical body
  std::string version;         // "v1", "v2" or "c1"
  std::string signature_line;  // trimmed of white space
};

// Every check, in order; a refusal is a rejection (matches kNotValidSigned).
Result<VerifiedParts> verifyParts(std::string_view bytes, const KeyTable& keys);
// The canonical body of a signed profile; a valid card is refused with kIsActivationCard.
Result<std::string> verifyWith(std::string_view bytes, const KeyTable& keys);
// verifyWith over ActiveKeys().
Result<std::string> Verify(std::string_view bytes);

}  // namespace quarn::configsig
