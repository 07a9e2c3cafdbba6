#pragma once
// Crypto over OpenSSL 3. Keys and outputs are raw byte strings.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/error.hpp"

namespace quarn::core {

// Holds a secret; prints "(hidden)" and wipes its bytes when destroyed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret& o);  // wipes the old bytes first
  Secret(Secret&& o) noexcept;
  Secret& operator=(Secret&& o) noexcept;
  ~Secret();
  const std::string& Reveal() const { return value_; }
  bool Empty() const { return value_.empty(); }
  bool operator==(const Secret& o) const;  // constant time

 private:
  void Wipe();
  std::string value_;
};

// Keeps a secret out of test failure messages.
void PrintTo(const Secret& s, std::ostream* os);

// Wipes a string's bytes in place (they cannot be optimised away) and leaves it empty.
void WipeString(std::string& s);

std::string RandomBytes(size_t n);
std::string Sha256(std::string_view data);
std::string HmacSha256(std::string_view key, std::string_view data);
Result<std::string> HkdfSha256(std::string_view secret, std::string_view salt,
                               std::string_view info, size_t length);
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Ed25519: 32-byte seeds and public keys, 64-byte signatures.
Result<std::string> Ed25519PublicFromSeed(std::string_view seed);
Result<std::string> Ed25519Sign(std::string_view seed, std::string_view message);
bool Ed25519Verify(std::string_view public_key, std::string_view message,
                   std::string_view signature);

// X25519: 32-byte keys. A private key is clamped as the RFC says.
Result<std::string> X25519PublicFromPrivate(std::string_view private_key);
Result<std::string> X25519SharedSecret(std::string_view private_key, std::string_view peer_public);
// A new private key (32 random bytes, clamped).
std::string X25519GeneratePrivate();

// ECDSA P-256 with SHA-256. Private keys as PKCS#8 DER, public keys as SPKI DER,
// signatures as DER.
struct EcdsaKeyPair {
  Secret private_der;
  std::string public_der;
};
Result<EcdsaKeyPair> EcdsaP256Generate();
// Signing and the two conversions below also take a SEC 1 ("EC PRIVATE KEY") private key.
Result<std::string> EcdsaP256Sign(std::string_view private_der, std::string_view message);
// The SEC 1 DER form of a P-256 private key.
Result<Secret> EcdsaP256PrivateToSec1(std::string_view private_der);
// The SPKI DER public key of a P-256 private key.
Result<std::string> EcdsaP256PublicFromPrivate(std::string_view private_der);
bool EcdsaP256Verify(std::string_view public_der, std::string_view message,
                     std::string_view signature_der);
// PEM <-> DER with the given label ("PUBLIC KEY", "PRIVATE KEY", "EC PRIVATE KEY").
// PemDecode reads the first block; an empty label accepts a block of any type.
std::string PemEncode(std::string_view der, std::string_view label);
Result<std::string> PemDecode(std::string_view pem, std::string_view label);

}  // namespace quarn::core

template <>
struct fmt::formatter<quarn::core::Secret> : fmt::formatter<std::string_view> {
  auto format(const quarn::core::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("(hidden)", ctx);
  }
};
