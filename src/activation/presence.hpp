#pragma once
// The silent presence proof: one software P-256 key per gateway portal, registered once,
// then used to sign each fresh portal challenge. Nothing is shown; a failure is one log line.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "activation/portal.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"

namespace quarn::activation {

// First line of every signed device message; the portal checks the same bytes.
inline constexpr std::string_view kDeviceMessageTag = "quarn-device-msg-v1";
static_assert(kDeviceMessageTag.size() == 19);

// First 16 bytes of SHA-256 over the SPKI DER public key, as 32 lower-case hex digits.
std::string KeyID(std::string_view public_der);
// The bytes that are signed: eight lines joined by LF, no final LF. None when a line
// would be empty or hold a CR or LF.
std::optional<std::string> DeviceMessage(const gateway::DeviceChallenge& challenge,
                                         std::string_view key_id);

// One proof, made by the caller. Prove blocks on the portal calls and runs on the
// caller's task; proofs for the same key file take turns.
struct Presence {
  std::shared_ptr<PresencePortal> Portal;
  // Folder of the key files; empty means the user's "presence" folder.
  std::string Dir;
  // The portal's host, ":" and port; names the key file.
  std::string Addr;

  // Runs the proof; a failure is logged as "[quarn-presence] silent proof skipped: ...".
  void Prove(const Context& ctx) const;

  // The key file of Addr.
  std::string keyPath() const;

 private:
  Status prove(const Context& ctx) const;
  std::optional<CallError> send(const Context& ctx, const core::Secret& key,
                                bool register_key) const;
};

}  // namespace quarn::activation
