#pragma once
// Crypto over OpenSSL 3. Keys and outputs are raw byte strings.
#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "core/error.hpp"

namespace quarn::core {

// Holds a secret; prints "(hidden)" and wipes its bytes when destroyed.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}
  Secret(const Secret&) = default;
  Secret& operator=(const Secret&) = default;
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

// Wipes a string's bytes in place (they cannot be optimised away).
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
Result<std::string> X25519SharedSecret(std::string_view private_key,
                                       std::string_view peer_public);
// A new private key (32 random bytes, clamped).
std::string X25519GeneratePrivate();

// ECDSA P-256 with SHA-256. Private keys as PKCS#8 DER, public keys as SPKI DER,
// signatures as DER.
struct EcdsaKeyPair {
  Secret private_der;
  std::string public_der;
};
Result<EcdsaKeyPair> EcdsaP256Generate();
Result<std::string> EcdsaP256Sign(std::string_view private_der, std::string_view message);
bool EcdsaP256Verify(std::string_view public_der, std::string_view message,
                     std::string_view signature_der);
// PEM <-> DER with the given label ("PUBLIC KEY", "PRIVATE KEY", "EC PRIVATE KEY").
std::string PemEncode(std::string_view der, std::string_view label);
Result<std::string> PemDecode(std::string_view pem, std::string_view label);

}  // namespace quarn::core

template <>
struct fmt::formatter<quarn::core::Secret> : fmt::formatter<std::string_view> {
  auto format(const quarn::core::Secret&, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format("(hidden)", ctx);
  }
};
