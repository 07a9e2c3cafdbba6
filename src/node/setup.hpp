#pragma once
// The local set-up page of a Quarn Box: `quarn node setup` serves a page and a small JSON
// API over plain HTTP on the home network, where the owner signs in with an e-mailed
// code, picks an order that waits for a node and pairs this machine once. Each request
// runs on a task of the HTTP server's own; a shutdown task stops the server after the
// pairing and the first self-test answer (or 120 s). The command itself runs on the
// process's main thread and blocks until the server is gone.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node.hpp"
#include "config/service_config.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "node/request_head.hpp"
#include "node/state.hpp"

namespace quarn::node {

// `quarn node setup [--api URL] [--addr :80]`; the exit code.
int cmdSetup(const config::Config& settings, const std::vector<std::string>& words);

struct SetupArgs {
  std::string api;
  std::string addr = ":80";
};
// Each value trimmed; an option without a value, and any other word, is ignored.
SetupArgs parseSetupArgs(const std::vector<std::string>& words);

// Where the server binds: an empty host (":80") means every address of both families, or
// of IPv4 alone where the system has no IPv6.
struct ListenAddr {
  std::string host;
  int port = 0;
};
Result<ListenAddr> parseListenAddr(std::string_view addr);

// An order the page offers for pairing.
struct OrderOut {
  std::string ID;
  std::string Name;
};
// The orders awaiting a node, in the service's order; an unnamed one is "Quarn Home".
std::vector<OrderOut> pairableOrders(const std::vector<api::MyOrder>& orders);

// The embedded page, served unchanged.
std::string_view setupPage();

class SetupServer {
 public:
  struct Impl;

  // `api_url` is the service base for sign-in, orders and pairing.
  SetupServer(config::Config cfg, std::string api_url);
  // Stops serving (without the grace period) when the shutdown task has not.
  ~SetupServer();
  SetupServer(const SetupServer&) = delete;
  SetupServer& operator=(const SetupServer&) = delete;

  // Binds the listen address and starts serving on a task of its own.
  Status Start(const std::string& addr);
  // The bound port, after Start.
  int Port() const;
  // Starts the shutdown task: once paired, it waits for the first self-test answer or
  // 120 s, then 2 s, then stops the server, leaving open requests at most 5 s.
  void StartShutdownTask();
  // Blocks until the server stopped: by the shutdown task (no error) or by a failure
  // of its own.
  Status Wait();
  // The requests that joined the self-test in flight to share its answer (the last one's
  // after it ended).
  size_t SelfTestSharers() const;
  bool Paired() const;
  // The state the pairing wrote; nullopt before.
  std::optional<State> PairedState() const;

 private:
  std::shared_ptr<Impl> impl_;
};

// Enables the node's unit and starts it, so it also runs after a reboot; fails without
// systemctl or when the unit does not start.
Status startNodeService();

}  // namespace quarn::node
