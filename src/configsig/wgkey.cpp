/*
 * Makes an X25519 key pair from random bytes and returns both halves in Base64, wiping the raw
 * private bytes once they are encoded.
 */
#include "configsig/wgkey.hpp"

#include "core/text.hpp"

namespace quarn::configsig {

Result<WireGuardKey> NewWireGuardKey() {
  std::string raw = core::RandomBytes(32);
  if (raw.size() != 32) return Failf("configsig: random source gave {} bytes", raw.size());
  // Clamping: a first byte of 255 becomes 248, and a last byte of 255 becomes 127.
  raw[0] = static_cast<char>(static_cast<unsigned char>(raw[0]) & 248);
  raw[31] = static_cast<char>((static_cast<unsigned char>(raw[31]) & 127) | 64);
  auto pub = core::X25519PublicFromPrivate(raw);
  if (!pub) {
    core::WipeString(raw);
    return Fail(pub.error());
  }
  WireGuardKey key{core::Secret(core::Base64Encode(raw)), core::Base64Encode(*pub)};
  core::WipeString(raw);
  return key;
}

}  // namespace quarn::configsig
