#include "node/heartbeat.hpp"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "node/errors.hpp"
#include "node/hooks.hpp"
#include "node/node.hpp"
#include "node/output.hpp"
#include "node/relay.hpp"
#include "node/selfcheck.hpp"
#include "node/selftest.hpp"
#include "node/server.hpp"
#include "node/upnp.hpp"

namespace quarn::node {
namespace {

constexpr std::chrono::seconds kDefaultPause{60};
// The heartbeat's report (address, router, self-check) and its service call.
constexpr std::chrono::seconds kReportLimit{30};
constexpr std::chrono::seconds kHeartbeatLimit{30};
constexpr std::chrono::seconds kShutdownLimit{30};

// Ended early by a stop signal, so a cycle stuck in the network gives way to the shutdown.
Context stoppable(std::chrono::seconds d) { return StopContext().WithTimeout(d); }

}  // namespace

std::chrono::seconds HeartbeatPacer::next(int64_t interval, Mono now) {
  if (interval <= 0) {
    fast_ = false;
    return kDefaultPause;
  }
  std::chrono::seconds pause{std::clamp<int64_t>(interval, 5, 60)};
  if (pause == kDefaultPause) {
    fast_ = false;
    return kDefaultPause;
  }
  if (!fast_) {
    fast_ = true;
    fastStart_ = now;
  }
  if (now - fastStart_ <= std::chrono::seconds(180)) return pause;
  return kDefaultPause;
}

bool IsRevocation(const Error& error) {
  const api::Error* e = api::Find(error);
  return e != nullptr && e->Status == 403 && !e->Code.empty();
}

namespace {

// The report and the service call, each within a deadline of its own; the tunnel's
// commands come after, outside both.
Result<api::HomeNodeHeartbeatResult> reportBeat(const api::Client& client, Server& srv,
                                                const State& st, bool& listening,
                                                bool& probeInstalled) {
  api::HomeNodeHeartbeatRequest req;
  {
    const Context ctx = stoppable(kReportLimit);
    const CommandDeadline commands(ctx);
    const std::string ip = detectPublicIP(ctx);
    if (srv.nat) srv.nat->refresh(ctx, st.ListenPort, GetHooks().clock->Now());
    if (!ip.empty()) {
      int64_t port = srv.nat ? srv.nat->mappedPort() : 0;
      if (port == 0) port = st.ListenPort;
      req.Endpoint = fmt::format("{}:{}", ip, port);
      req.Fingerprint = api::HomeNodeFingerprint{};
      req.Fingerprint->PublicIP = ip;
      req.Fingerprint->GatewayMac = detectGatewayMac();
    }
    if (srv.up) srv.refreshFirewall();
    req.SelfCheck = srv.selfCheck(client, ip);
  }
  listening = req.SelfCheck->Listening;
  probeInstalled = req.SelfCheck->ProbePeerInstalled;
  req.AppliedPeersHash = srv.appliedHash;
  req.RelayKey = srv.relayPub;
  return client.HomeNodeHeartbeat(stoppable(kHeartbeatLimit), st.NodeID, st.NodeSecret, req);
}

// Takes the tunnel down and keeps the pairing aside, so that setting up again starts
// afresh.
Beat revoked(Server& srv) {
  err("node revoked by owner — tearing down; the service stays stopped until paired "
      "again\n");
  if (srv.relay) srv.relay->stop("revoked");
  srv.Down();
  if (auto kept = setStateAside(); !kept) err("revoked: {}\n", kept.error());
  return {true, kRevokedExit, 0};
}

}  // namespace

Beat heartbeatOnce(const api::Client& client, Server& srv, const State& st) {
  bool listening = false;
  bool probeInstalled = false;
  auto res = reportBeat(client, srv, st, listening, probeInstalled);
  // From here on every tunnel command has a limit of its own, whatever the call took.
  if (!res) {
    // Only the service's own refusal: a 403 from a proxy or a rate limiter in front of
    // it is a failed heartbeat like any other.
    if (IsRevocation(res.error())) return revoked(srv);
    // Cut short by a stop signal: the shutdown follows, nothing failed.
    if (StopContext().Done()) return {false, 0, 0};
    srv.noteErr(Error::Wrap("heartbeat", res.error()));
    err("heartbeat failed (keeping current state): {}\n", printableText(res.error().Text()));
    return {false, 0, 0};
  }
  if (res->Status == "revoked") return revoked(srv);
  if (srv.relay) srv.relay->apply(res->Reach);
  const std::string probe = probeKeyFrom(res->ProbePeer, res->ClientPeers);
  if (auto applied = srv.Apply(res->ClientPeers, res->LanAccessEnabled, probe); !applied) {
    // A stop signal cut the tunnel's commands short: the shutdown follows, nothing failed.
    if (!StopContext().Done()) err("apply tunnel: {}\n", applied.error());
  } else if (!res->PeersHash.empty()) {
    srv.appliedHash = res->PeersHash;
  }
  srv.reportedUp = listening;
  srv.reportedProbe = probeInstalled;
  if (res->Diagnosis) {
    std::string line =
        printableText("diagnosis: " + res->Diagnosis->State + " / " + res->Diagnosis->Code());
    if (line != srv.diagNote) {
      out("{}\n", line);
      srv.diagNote = line;
    }
  }
  int64_t interval = res->NextHeartbeatSec;
  if (interval <= 0 && res->WantSelfTest) interval = 5;
  return {false, 0, interval};
}

void logSelfTest(const api::Client& client, Server& srv, const State& st) {
  const Context ctx = stoppable(std::chrono::seconds(20));
  const CommandDeadline commands(ctx);
  api::HomeNodeSelfCheck check = srv.selfCheck(client, detectPublicIP(ctx));
  auto result = runSelfTest(ctx, client, check, st);
  if (!result && result.error().Text() != kSelfTestUnavailable) {
    err("self-test failed: {}\n", result.error());
    return;
  }
  std::optional<api::HomeSelfTestResult> got;
  if (result) got = std::move(*result);
  SysProbe probes;
  out("self-test: {}\n", describeSelfTest(got, check, probes.tunnelRules()).text);
}

int cmdRun(const config::Config& settings) {
  // One node at a time: a second one would take the first one's interface down.
  auto lock = lockRunDir();
  if (!lock) {
    err("{}\n", lock.error());
    return 1;
  }
  auto st = loadState();
  if (!st) {
    if (saidUnsafe(st.error())) return 1;
    err("not paired yet ({}). Run: sudo quarn node pair <CODE>\n", st.error());
    return 1;
  }
  if (refusedBase(*st, settings)) return 1;
  // Before anything changes on this machine: a key others could have written is refused.
  auto key = loadRelayKey(GetHooks().paths.RelayKeyFile());
  if (!key && key.error().Is(kUnsafeFile)) {
    err("relay key: {}\n", key.error());
    return 1;
  }
  const api::Client client = newClient(*st, settings);
  std::unique_ptr<Server> srv = newServer(*st);
  // A configuration left by an unclean exit takes its interface and rules down with it
  // before the first heartbeat brings up a new one.
  srv->DownForce();
  srv->nat = std::make_shared<NatState>();
  srv->relay = std::make_shared<RelayRunner>(fmt::format("127.0.0.1:{}", st->ListenPort));
  if (!key) {
    err("relay key: {} (relay mode unavailable)\n", key.error());
  } else if (auto pub = core::Ed25519PublicFromSeed(key->Reveal())) {
    srv->relay->setKey(*key);
    srv->relayPub = core::Base64Encode(*pub);
  } else {
    err("relay key: {} (relay mode unavailable)\n", pub.error());
  }
  out("Quarn Home node {} running (heartbeat every 1m0s)\n", st->NodeID);

  HeartbeatPacer pacer;
  bool selfTestLogged = false;
  int code = 0;
  for (;;) {
    Beat beat = heartbeatOnce(client, *srv, *st);
    if (beat.stop) {
      code = beat.code;
      break;
    }
    if (!selfTestLogged && srv->reportedUp && (srv->probe.empty() || srv->reportedProbe)) {
      logSelfTest(client, *srv, *st);
      selfTestLogged = true;
    }
    auto pause = pacer.next(beat.interval, GetHooks().clock->Monotonic());
    if (GetHooks().wait_stop_signal(pause) != 0) {
      out("shutting down home node\n");
      code = 0;
      break;
    }
  }
  // The shutdown's own commands run after the stop signal, within a limit of their own.
  const CommandDeadline shutdown(Context::Background().WithTimeout(kShutdownLimit), true);
  srv->relay->stop("node stopping");
  srv->nat->unmap();
  srv->Down();
  return code;
}

}  // namespace quarn::node
