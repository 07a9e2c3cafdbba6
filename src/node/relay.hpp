#pragma once
// The relay runner and the node's relay key. The runner is not built yet: relay mode
// never starts. The key file is: the 32-byte Ed25519 seed in standard Base64 and a line
// end, 0600, beside the state file.
#include <optional>
#include <string>

#include "api/node.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"

namespace quarn::node {

class relayRunner {
 public:
  // `wg_addr` is the local WireGuard address, "127.0.0.1:PORT".
  explicit relayRunner(std::string wg_addr) : wgAddr_(std::move(wg_addr)) {}
  void setKey(core::Secret seed) { key_ = std::move(seed); }
  // Starts, retargets or stops the shim for the heartbeat answer's reach.
  void apply(const std::optional<api::HomeNodeReach>& reach);
  std::optional<api::HomeNodeRelayStatus> status() const;
  void stop(const std::string& reason);

 private:
  std::string wgAddr_;
  core::Secret key_;
};

// Reads the relay key, or makes a new one (created exclusively, folder 0700) when the
// file is missing, unreadable or not 32 bytes.
Result<core::Secret> loadRelayKey(const std::string& path);

}  // namespace quarn::node
