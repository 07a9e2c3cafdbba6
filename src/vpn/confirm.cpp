// Failure confirmation: before the monitor restarts a tunnel, stands by, holds it or
// gives it up, it asks the tunnel itself with the in-tunnel probe (and once more from a
// fresh local port), because a failing TCP probe alone may only mean that the service
// does not answer while the tunnel still carries packets.
#include <chrono>

#include "core/log.hpp"
#include "vpn/monitor.hpp"

namespace quarn::vpn {
namespace {
using namespace std::chrono_literals;
// An in-tunnel answer younger than this still proves the tunnel.
constexpr Duration kAnswerFresh = 60s;
// Time for the handshake from a new local port before the tunnel is asked again.
constexpr Duration kAfterRebind = 4s;
}  // namespace

bool Monitor::mayStandByLocked(uint64_t epoch) const {
  return currentLocked() && e_.mon.unanswered.proofEpoch == epoch && e_.staleWindow &&
         !e_.staleFired && !e_.standby && !e_.held;
}

bool Monitor::mayStandBy(uint64_t epoch) {
  std::scoped_lock lock(e_.mu);
  return mayStandByLocked(epoch);
}

TunnelAnswer Monitor::askTunnel(const Context& ctx) {
  const System& s = e_.sys;
  TunnelProbe probe;
  {
    std::scoped_lock lock(e_.mu);
    probe = e_.mon.probe;
  }
  if (probe.targets.empty()) return {ProbeUnknown, s.now()};
  Counters before = readCounters(s);
  ProbeResult r = s.probeTunnelDNS(ctx, probe.targets, probe.local);
  // A tunnel whose device is gone cannot be asked: no verdict, so it is restarted rather
  // than given up, stood by or held.
  if (r == ProbeFailed && !s.interfaceExists()) r = ProbeUnknown;
  Counters after = readCounters(s);
  TimePoint t = s.now();
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return {r, t};
  auto& w = e_.mon.unanswered;
  w.skipProbe(before.tx, after.tx, before.readable, after.readable, t);
  w.observe(after.rx, after.tx, after.readable, t);
  // An answer while the session is ending proves nothing.
  if (r == ProbeAnswered && !ctx.Done()) {
    e_.mon.lastTunnelAnswer = t;
    w.answered();
    endHoldLocked();
  }
  return {r, t};
}

TunnelAnswer Monitor::tunnelStillAnswers(const Context& ctx) {
  // An answer from before the interface went proves nothing of the tunnel now.
  const bool iface = e_.sys.interfaceExists();
  {
    std::scoped_lock lock(e_.mu);
    TimePoint t = e_.sys.now();
    if (iface && e_.mon.lastTunnelAnswer && t - *e_.mon.lastTunnelAnswer < kAnswerFresh) {
      return {ProbeAnswered, t};
    }
  }
  return askTunnel(ctx);
}

TunnelAnswer Monitor::retryFromFreshPort(const Context& ctx) {
  if (e_.steps.retryFromFreshPort) return e_.steps.retryFromFreshPort(ctx);
  if (!e_.steps.rebindIn || !e_.steps.rebindIn(ctx, "the in-tunnel probe was silent")) {
    return {ProbeUnknown, e_.sys.now()};
  }
  if (!e_.sys.sleepCtx(ctx, kAfterRebind)) return {ProbeUnknown, e_.sys.now()};
  TunnelAnswer a = askTunnel(ctx);
  core::Logf("[quarn] the in-tunnel probe from the new local port: {}", String(a.result));
  return a;
}

MonitorAction Monitor::afterFailure(const Context& ctx, TimePoint t) {
  MonitorAction step = noteConnectivity(false, t);
  if (step == ActConfirm) return confirm(ctx, false);
  if (step == ActConfirmWindow) return confirm(ctx, true);
  if (step != ActReconnect) return step;

  uint64_t epoch = 0;
  {
    std::scoped_lock lock(e_.mu);
    epoch = e_.mon.unanswered.proofEpoch;
  }
  ProbeResult result = tunnelStillAnswers(ctx).result;
  if (result == ProbeAnswered) {
    core::LogLine("[quarn] the tunnel's DNS answers: no bounce");
    return ActNone;
  }
  if (result == ProbeUnknown) return ActReconnect;
  if (ctx.Done()) return ActNone;
  bool watch = false;
  {
    std::scoped_lock lock(e_.mu);
    watch = e_.consumerWatch;
  }
  if (watch) {
    TunnelAnswer fresh = retryFromFreshPort(ctx);
    if (fresh.result == ProbeAnswered) {
      core::LogLine("[quarn] the tunnel answers from a new local port: no bounce, no standby");
      return ActNone;
    }
    if (ctx.Done()) return ActNone;
  }
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return ActNone;
  if (e_.consumerWatch) {
    if (auto a = standByOnLocked(epoch, ProbeFailed, false); a != ActNone) return a;
  }
  return ActReconnect;
}

MonitorAction Monitor::confirm(const Context& ctx, bool at_window) {
  uint64_t epoch = 0;
  {
    std::scoped_lock lock(e_.mu);
    epoch = e_.mon.unanswered.proofEpoch;
  }
  TunnelAnswer asked = askTunnel(ctx);
  if (ctx.Done()) return ActNone;
  if (asked.result == ProbeFailed && mayStandBy(epoch)) {
    TunnelAnswer fresh = retryFromFreshPort(ctx);
    if (ctx.Done()) return ActNone;
    if (fresh.result == ProbeAnswered) asked = fresh;
  }
  auto [result, t] = asked;
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return ActNone;
  if (result == ProbeAnswered) {
    if (at_window) {
      core::LogLine("[quarn] window reached but the tunnel's DNS answers: staying up");
      // The failure count starts again, and no restart comes for the reconnect spacing.
      e_.failingSince.reset();
      e_.lastReconnect = t;
    }
    return ActNone;
  }
  return standByOnLocked(epoch, result, at_window);
}

MonitorAction Monitor::standByOnLocked(uint64_t epoch, ProbeResult r, bool at_window) {
  // At the window an unknown result counts as a failure; before it, it changes nothing.
  if (r == ProbeAnswered || (r == ProbeUnknown && !at_window) || !mayStandByLocked(epoch)) {
    return ActNone;
  }
  if (e_.killSwitch) {
    core::Logf("[quarn] the in-tunnel probe {}: the kill switch holds the tunnel", String(r));
    e_.held = true;
    e_.standbyNet = e_.sys.routeKey();
    if (e_.steps.restartStandbyRebindLocked) {
      e_.steps.restartStandbyRebindLocked(e_.sys.now());
    }
    return ActHold;
  }
  core::Logf("[quarn] the in-tunnel probe {}: standby", String(r));
  e_.staleFired = true;
  return e_.standbyArmed ? ActStandBy : ActGiveUp;
}

}  // namespace quarn::vpn
