#pragma once
// Device key pairs for card activation and reclaim.
#include <string>

#include "core/crypto.hpp"
#include "core/error.hpp"

namespace quarn::configsig {

struct WireGuardKey {
  core::Secret private_key;  // standard Base64, 44 characters
  std::string public_key;    // standard Base64, 44 characters
};

// 32 bytes from the system's random source, clamped as an X25519 private key.
Result<WireGuardKey> NewWireGuardKey();

}  // namespace quarn::configsig
