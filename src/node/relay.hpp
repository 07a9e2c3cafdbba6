#pragma once
// The relay runner: after every heartbeat it decides whether the node carries its
// traffic through the relay the service named, and keeps exactly one relay shim running
// for it. The node's relay key is an Ed25519 key whose 32-byte seed lives in the key
// file beside the state file (standard Base64 and a line end, 0600, created exclusively).
//
// `apply`, `stop` and `status` run on the node's heartbeat loop, one at a time; each shim
// runs on a thread of its own, which owns it.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/node.hpp"
#include "core/context.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "relay/shim.hpp"

namespace quarn::node {

struct RelayAddr {
  std::string addr;  // host:port, or [host]:port for an IPv6 host
  std::string pub;   // the relay's X25519 public key
};
Result<RelayAddr> checkRelay(const std::string& id, const std::string& host, int64_t box_port,
                             const std::string& pub_text);

class RelayRunner {
 public:
  // `wg_addr` is the local WireGuard address, "127.0.0.1:PORT".
  explicit RelayRunner(std::string wg_addr);
  ~RelayRunner();
  RelayRunner(const RelayRunner&) = delete;
  RelayRunner& operator=(const RelayRunner&) = delete;
  // The key's 32-byte seed; without one no shim is ever started.
  void setKey(const core::Secret& seed);
  // Starts, re-tickets, restarts or stops the shim for the heartbeat answer's reach.
  void apply(const std::optional<api::HomeNodeReach>& reach);
  std::optional<api::HomeNodeRelayStatus> status() const;
  void stop(const std::string& reason);

  // Where lines go (default: standard output and standard error, a line each); and
  // settings a shim takes beyond the relay's (tests shorten its periods).
  std::function<void(const std::string&)> out;
  std::function<void(const std::string&)> err;
  relay::ShimConfig shimBase;
  std::chrono::milliseconds stopWait{3000};

 private:
  friend struct RunnerProbe;  // tests
  struct DoneEvent;

  std::string wg_;
  core::Secret key_;  // seed and public half, 64 bytes

  mutable std::mutex mu_;  // guards the fields below
  std::shared_ptr<relay::Shim> shim_;
  std::optional<Context> cancel_;
  std::shared_ptr<DoneEvent> done_;
  std::string target_;
  std::string relayID_;
  std::string ticket_;
};

// Reads the relay key's seed, or makes a new key when the file is missing, unreadable or
// damaged (said on standard error, then replaced).
Result<core::Secret> loadRelayKey(const std::string& path);

}  // namespace quarn::node
