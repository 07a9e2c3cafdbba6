#pragma once
// Taking a gateway profile that is in use on another device back to this one: a new device
// key, a reclaim ticket from the portal (a version-2 template committing to the new public
// key), the assembled and verified profile stored as the pending replacement, then rounds
// of commit, switch and handshake wait, back to the old profile after each failed round.
//
// One Reclaimer per attempt, filled by the caller; no lock. Run blocks and runs on a
// background task (inside the verification session's code attempt); it ends early only
// through its context.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "configsig/wgkey.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "gateway/portal.hpp"
#include "reclaim/tunnel.hpp"

namespace quarn::reclaim {

// The portal calls of a reclaim (gateway::HTTPClient's, through PortalOf).
class Portal {
 public:
  virtual ~Portal() = default;
  // The commit's answer is not read here.
  virtual gateway::CallResult<gateway::Verified> ReclaimCommit(const Context& ctx,
                                                               const std::string& id) const = 0;
  virtual gateway::CallResult<gateway::ReclaimTicket> ReclaimPending(const Context& ctx) const = 0;
  virtual gateway::CallResult<gateway::ReclaimTicket> ReclaimStart(
      const Context& ctx, const std::string& public_key, const std::string& code) const = 0;
};

// The verification session's portal client as a reclaim Portal.
std::shared_ptr<Portal> PortalOf(std::shared_ptr<const gateway::PortalClient> client);

// The stored replacement of the one saved profile being reclaimed.
class Profiles {
 public:
  virtual ~Profiles() = default;
  virtual quarn::Status DropPending() = 0;
  // The stored replacement, if any.
  virtual std::optional<std::string> Pending() = 0;
  // The text becomes the profile's configuration and the stored replacement goes.
  virtual quarn::Status Promote(const std::string& conf) = 0;
  virtual quarn::Status SavePending(const std::string& conf) = 0;
};

struct Prepared {
  std::string conf;
  gateway::ReclaimTicket ticket;
};

struct Reclaimer {
  std::shared_ptr<reclaim::Portal> Portal;
  std::shared_ptr<reclaim::Tunnel> Tunnel;
  std::shared_ptr<reclaim::Profiles> Profiles;
  // The configuration the tunnel runs now, of the profile being replaced.
  std::string OldConf;
  // Signed-file check giving the profile text; empty means configsig::Verify.
  std::function<quarn::Result<std::string>(std::string_view)> Verify;
  // Key maker; empty means configsig::NewWireGuardKey.
  std::function<quarn::Result<configsig::WireGuardKey>()> NewKey;
  // Handshake wait after a switch; zero or less means 8 s.
  std::chrono::nanoseconds HandshakeWithin{};
  // Commit-and-switch rounds; zero or less means 3.
  int Rounds = 0;
  // Log sink for one formatted message; empty means the process log with "[quarn-reclaim] ".
  std::function<void(const std::string&)> Logf;

  // None once the tunnel runs on the new profile and the store holds it. An empty code
  // only resumes a stored replacement.
  std::optional<gateway::CallError> Run(const Context& ctx, const std::string& code) const;

  std::expected<Prepared, gateway::CallError> prepare(const Context& ctx,
                                                      const std::string& code) const;
  std::optional<std::string> assemble(const gateway::ReclaimTicket& ticket,
                                      const std::string& private_key) const;
  std::optional<gateway::CallError> switchOver(const Context& ctx, const std::string& conf,
                                               const std::string& reclaim_id) const;
  void logf(const std::string& message) const;
};

// The public key of the text's first PrivateKey value; empty when none or invalid.
std::string publicOf(std::string_view conf);
// Whether `next` replaces `old` on the same device: the same gateway and device comments
// and the same portal.
bool sameDevice(std::string_view old, std::string_view next);
// The value after `key` on the first line (a "#" and blanks before it dropped) that begins
// with it, ignoring case; empty without one.
std::string commentValue(std::string_view text, std::string_view key);

}  // namespace quarn::reclaim
