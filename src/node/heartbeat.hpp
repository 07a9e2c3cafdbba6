#pragma once
// The heartbeat agent of `quarn node run`: it reports to the service, applies its answer
// to the tunnel and paces the next report. It runs on the process's main thread.
#include <chrono>
#include <cstdint>

#include "api/client.hpp"
#include "config/service_config.hpp"
#include "core/error.hpp"
#include "node/state.hpp"

namespace quarn::node {

struct Server;

// The heartbeat agent; SIGINT and SIGTERM must be blocked already (BlockStopSignals).
int cmdRun(const config::Config& settings);

// The pause before the next heartbeat: the service's wish of 5 to 59 s holds for at most
// 180 s from the first such answer, then 60 s until it asks for 0, 60 or more again.
class HeartbeatPacer {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  std::chrono::seconds next(int64_t interval, Mono now);

 private:
  // When the fast pace began; unset while at the default pace.
  bool fast_ = false;
  Mono fastStart_{};
};

struct Beat {
  bool stop = false;
  int code = 0;
  int64_t interval = 0;  // seconds the service asked for, 0 for the default
};
// One heartbeat cycle: the report and the service call within 30 s each, then the tunnel,
// whose commands have 30 s each.
Beat heartbeatOnce(const api::Client& client, Server& srv, const State& st);
// Whether a failed heartbeat is the service's revocation: a 403 with the service's own
// error record (a JSON object with a "code"), not whatever a proxy in front of it sends.
bool IsRevocation(const Error& error);
// Asks the service for a self-test (20 s) and prints the verdict.
void logSelfTest(const api::Client& client, Server& srv, const State& st);

}  // namespace quarn::node
