// The session's health monitor and the engine's side of it.
#include "vpn/monitor.hpp"

#include "core/log.hpp"
#include "vpn/helpers.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

constexpr Duration kHealthyWait = 6s;
constexpr Duration kFailingWait = 2s;
constexpr Duration kSlowAfter = 10s;
constexpr Duration kConnectBudget = 20s;
constexpr Duration kRestartAfter = 25s;
constexpr Duration kRestartSpacing = 90s;
constexpr Duration kHeldRestartSpacing = 300s;
constexpr Duration kConfirmAfter = 30s;

}  // namespace

Duration& CarryProofFresh() {
  static Duration fresh = 180s;
  return fresh;
}

bool Monitor::current() {
  std::scoped_lock lock(e_.mu);
  return currentLocked();
}

vpn::Health deriveHealth(bool network, bool ever_connected) {
  if (!network) return HealthNoNetwork;
  return ever_connected ? HealthLost : HealthUnknown;
}

void Monitor::run(const Context& ctx) {
  while (true) {
    auto wait = cycle(ctx);
    if (!wait || !e_.sys.sleepCtx(ctx, *wait)) return;
  }
}

std::optional<Duration> Monitor::cycle(const Context& ctx) {
  const System& s = e_.sys;
  const StandbySteps& st = e_.steps;
  bool standing = false;
  std::vector<std::string> targets;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return std::nullopt;
    standing = e_.standby;
    targets = standing ? e_.probeAddrs : e_.probes;
  }
  Counters before = readCounters(s);
  // A tunnel whose interface is gone carries nothing, whatever answers by another route:
  // it is not probed, and it fails the cycle at once.
  const bool iface = s.interfaceExists();
  Reach reach = iface ? probeVia(ctx, targets) : Reach{};
  if (ctx.Done()) return std::nullopt;
  const bool gone = !iface || !s.interfaceExists();
  if (gone) reach = Reach{};
  TimePoint now = s.now();
  noteReceived(before, now);
  if (!standing) {
    observeCounters(before, now);
    if (st.silentRebindDue && st.silentRebindDue(now) && s.hasNetwork() && st.rebindIn) {
      st.rebindIn(ctx, "the server is quiet");
    }
  }
  // An answer that came beside the tunnel says nothing of the tunnel.
  if (reach.ok && !carries(ctx, reach, now)) reach = Reach{};
  if (ctx.Done()) return std::nullopt;
  if (reach.ok && standing && noteConnectivity(true, now) == ActLeaveStandby) {
    bool left = st.leaveStandbyIn ? st.leaveStandbyIn(ctx) : true;
    if (!left) return kFailingWait;
  }
  if (reach.ok && !standing && st.noteProbeAddr) st.noteProbeAddr(reach.addr);
  bool network = reach.ok || s.hasNetwork();
  bool ever = false;
  bool show = false;
  bool held = false;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return std::nullopt;
    ever = e_.everConnected;
    show = e_.mon.green.ShowsConnected(reach.ok, e_.state == Connected, now) && !gone;
  }
  if (reach.ok) {
    // Ever connected before the state says so: whoever sees Connected sees both.
    noteConnectivity(true, now);
    if (!e_.setHealth(Connected, HealthGood)) return std::nullopt;
    clearSlow();
    return kHealthyWait;
  }
  // A connected session keeps showing as connected through a short failure.
  if (show) return kFailingWait;
  if (!e_.setHealth(Connecting, deriveHealth(network, ever))) return std::nullopt;
  if (checkConnectTimeout()) {
    failConnect(ctx);
    return std::nullopt;
  }
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return std::nullopt;
    held = e_.held;
  }
  if (!network) {
    noteNoNetwork();
    if ((standing || held) && st.noteStandbyNetwork) st.noteStandbyNetwork(now);
    return kFailingWait;
  }
  if (handleFailure(ctx)) return std::nullopt;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return std::nullopt;
    standing = e_.standby;
    held = e_.held;
  }
  if (standing || held) {
    if (st.noteStandbyNetwork) st.noteStandbyNetwork(now);
    if (st.standbyRebindDue && st.standbyRebindDue(now) && st.rebindIn) {
      st.rebindIn(ctx, "standing by");
    }
  }
  if (standing && st.standbyProbeWait) return st.standbyProbeWait(now);
  return kFailingWait;
}

Reach Monitor::probeVia(const Context& ctx, const std::vector<std::string>& targets) {
  std::vector<std::string> dns;
  bool is_xray = false;
  {
    std::scoped_lock lock(e_.mu);
    if (e_.xray) {
      is_xray = true;
      dns = e_.xray->DNS;
    }
  }
  return is_xray ? e_.sys.xrayDNSReach(ctx, dns) : e_.sys.tcpReach(ctx, targets);
}

void Monitor::noteReceived(const Counters& c, TimePoint now) {
  if (!c.readable) return;
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return;
  // Only what the peer sent and the tunnel decrypted counts as received.
  if (e_.mon.lastRx && c.rx > *e_.mon.lastRx) e_.mon.lastRxRise = now;
  e_.mon.lastRx = c.rx;
}

bool Monitor::carries(const Context& ctx, const Reach& reach, TimePoint now) {
  const Duration fresh = CarryProofFresh();
  bool inside = false;
  bool asks = false;
  std::string nudge;
  std::optional<TimePoint> answer;
  std::optional<TimePoint> rise;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return false;
    // The Xray probe asks through the tunnel device; a session whose routes are unknown,
    // or an answer that names no address, has nothing to tell the two ways apart by.
    inside =
        e_.xray || e_.mon.routes.empty() || reach.addr.empty() || e_.mon.routes.Carries(reach.addr);
    asks = !e_.mon.probe.targets.empty();
    nudge = e_.mon.routes.NudgeTarget();
    answer = e_.mon.lastTunnelAnswer;
    rise = e_.mon.lastRxRise;
  }
  if (inside) return true;
  const System& s = e_.sys;
  std::optional<Duration> age;
  auto younger = [&](std::optional<Duration> a) {
    if (a && (!age || *a < *age)) age = a;
  };
  for (const auto& t : {answer, rise}) {
    if (t) younger(now - *t);
  }
  // Reading the handshake costs a program run: only when nothing younger is at hand.
  if ((!age || *age >= fresh / 2) && s.handshakeAge) younger(s.handshakeAge());
  if (age && *age < fresh / 2) return true;
  // The proof is getting old, or there is none: renew it. Without an in-tunnel probe, a
  // datagram into the tunnel starts WireGuard's handshake when its session is old, and
  // what the peer sends back counts as received.
  if (asks) {
    ProbeResult r = askTunnel(ctx).result;
    if (ctx.Done()) return false;
    if (r == ProbeAnswered) return true;
    // Asked through the tunnel and unanswered: whatever proved it before is past.
    if (r == ProbeFailed) return false;
  } else if (!nudge.empty() && s.nudgeTunnel) {
    s.nudgeTunnel(nudge);
  }
  return age && *age < fresh && !ctx.Done();
}

void Monitor::observeCounters(const Counters& before, TimePoint t) {
  Counters now = readCounters(e_.sys);
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return;
  e_.mon.unanswered.skipProbe(before.tx, now.tx, before.readable, now.readable, t);
  e_.mon.unanswered.observe(now.rx, now.tx, now.readable, t);
}

void Monitor::endHoldLocked() {
  if (e_.steps.endHoldLocked) {
    e_.steps.endHoldLocked();
  } else {
    e_.held = false;
  }
}

MonitorAction Monitor::noteConnectivity(bool answered, TimePoint now) {
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return ActNone;
  if (answered) {
    e_.failingSince.reset();
    e_.everConnected = true;
    e_.mon.unanswered.answered();
    endHoldLocked();
    return e_.standby ? ActLeaveStandby : ActNone;
  }
  // A first connect is governed by the connect timeout alone.
  if (e_.standby || !e_.everConnected) return ActNone;
  if (!e_.failingSince) e_.failingSince = now;
  Duration failing = now - *e_.failingSince;
  bool unanswered = e_.consumerWatch && e_.mon.unanswered.isUnanswered(now);
  bool armed = e_.staleWindow && !e_.staleFired && !e_.held;
  if (armed) {
    bool exceeded = failing >= e_.staleWindow();
    if (e_.consumerWatch && !e_.mon.probe.targets.empty()) {
      if (exceeded) return ActConfirmWindow;
      if ((unanswered || failing >= kConfirmAfter) &&
          (!e_.mon.lastConfirm || now - *e_.mon.lastConfirm >= kConfirmAfter)) {
        e_.mon.lastConfirm = now;
        return ActConfirm;
      }
    } else if (!e_.killSwitch && (unanswered || exceeded)) {
      e_.staleFired = true;
      return e_.standbyArmed ? ActStandBy : ActGiveUp;
    }
  }
  if (failing < kRestartAfter) return ActNone;
  Duration spacing = e_.held ? kHeldRestartSpacing : kRestartSpacing;
  if (!e_.lastReconnect || now - *e_.lastReconnect >= spacing) {
    e_.lastReconnect = now;
    return ActReconnect;
  }
  return ActNone;
}

void Monitor::noteNoNetwork() {
  std::scoped_lock lock(e_.mu);
  if (!currentLocked()) return;
  // Time without a network does not count as failing.
  e_.failingSince.reset();
  e_.mon.unanswered.networkReturned(e_.sys.now());
}

bool Monitor::handleFailure(const Context& ctx) {
  MonitorAction action = afterFailure(ctx, e_.sys.now());
  if (ctx.Done() || !current()) return true;
  switch (action) {
    case ActReconnect:
      reconnect(ctx);
      return false;
    case ActGiveUp:
      fireStale();
      return true;
    case ActStandBy:
      if (e_.steps.enterStandbyIn && e_.steps.enterStandbyIn(ctx)) return false;
      fireStale();
      return true;
    default:
      return false;
  }
}

bool Monitor::checkConnectTimeout() {
  bool slow = false;
  std::function<void()> stuck;
  std::function<void(bool)> on_slow;
  bool give_up = false;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked() || e_.everConnected || !e_.connectStart) return false;
    Duration elapsed = e_.sys.now() - *e_.connectStart;
    Duration budget = e_.connectBudget > Duration::zero() ? e_.connectBudget : kConnectBudget;
    if (elapsed >= budget) {
      // Under the kill switch the connect is never given up: it is reported stuck once.
      if (!e_.killSwitch) return true;
      if (!e_.stuckFired) {
        e_.stuckFired = true;
        stuck = e_.onStuck;
      }
    }
    if (elapsed >= kSlowAfter && !e_.slowFired) {
      e_.slowFired = true;
      slow = true;
      on_slow = e_.onSlow;
    }
  }
  if (slow && on_slow) on_slow(true);
  if (stuck) stuck();
  return give_up;
}

void Monitor::failConnect(const Context&) {
  std::function<void(bool)> on_slow;
  std::function<void()> on_failed;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return;
    on_slow = e_.onSlow;
    on_failed = e_.onFailed;
    e_.slowFired = false;
    e_.connectStart.reset();
  }
  if (on_slow) on_slow(false);
  bool network = e_.sys.hasNetwork();
  // A connect or a disconnect since then owns the engine: this give-up is void.
  if (!e_.endSession(network ? FailureServerUnavailable : FailureNoInternet)) return;
  if (on_failed) on_failed();
}

void Monitor::clearSlow() {
  std::function<void(bool)> on_slow;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked() || !e_.slowFired) return;
    e_.slowFired = false;
    on_slow = e_.onSlow;
  }
  if (on_slow) on_slow(false);
}

void Monitor::reconnect(const Context& ctx) {
  std::scoped_lock iface(e_.ifaceOp);
  std::string conf;
  bool is_xray = false;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return;
    conf = e_.confPath;
    is_xray = e_.xray.has_value();
  }
  if (is_xray || conf.empty() || ctx.Done()) return;
  // Errors are left to the next cycles, which probe the result.
  (void)tearDown(conf, e_.sys);
  // A teardown stops the monitor before it waits for the interface lock held here.
  if (ctx.Done() || !current()) return;
  // As the teardown's, its errors are left to the next cycles.
  (void)RunPrivileged(e_.sys, "awg-quick", {"up", conf});
}

void Monitor::fireStale() {
  std::function<void()> on_stale;
  {
    std::scoped_lock lock(e_.mu);
    if (!currentLocked()) return;
    on_stale = e_.onStale;
  }
  if (on_stale) {
    on_stale();
  } else {
    // Whether this ended the session or a newer one had already: both leave it ended.
    (void)e_.endSession(std::nullopt);
  }
}

// --- the engine's side ------------------------------------------------------------

void MonitorState::ResetPacing(const StateLock&) {
  lastTunnelAnswer.reset();
  lastConfirm.reset();
  dataWatch = NoTrafficWatch{};
}

void MonitorState::ResetWatches(const StateLock&, std::string_view conf) {
  probe = tunnelProbeTargets(conf);
  routes = tunnelRoutes(conf);
  lastRx.reset();
  lastRxRise.reset();
  unanswered = UnansweredWatch{};
  lastTunnelAnswer.reset();
  lastConfirm.reset();
  green = Debounce{};
}

void MonitorState::ClearTunnelProbe(const StateLock&) {
  probe = TunnelProbe{};
  routes = TunnelRoutes{};
}

EngineView Manager::lend(uint64_t gen) {
  Manager& m = *this;
  // The session's fields, and its standby steps, which work on them.
  EngineView base{
      .sys = *m.sys_,
      .mu = m.mu_,
      .ifaceOp = m.ifaceOp_,
      .session = m.session_,
      .generation = gen,
      .state = m.report_.Watched(),
      .everConnected = m.everConnected_,
      .failingSince = m.failingSince_,
      .lastReconnect = m.lastReconnect_,
      .connectStart = m.connectStart_,
      .connectBudget = m.connectBudget_,
      .slowFired = m.slowFired_,
      .stuckFired = m.stuckFired_,
      .killSwitch = m.killSwitch_,
      .probes = m.probes_,
      .staleWindow = m.staleWindow_,
      .onStale = m.onStale_,
      .staleFired = m.staleFired_,
      .consumerWatch = m.consumerWatch_,
      .standby = m.standby_.on,
      .standbyArmed = m.standby_.armed,
      .held = m.standby_.held,
      .standbyNet = m.standby_.net,
      .probeAddrs = m.standby_.probeAddrs,
      .xray = m.xray_.profile,
      .confPath = m.confPath_,
      .onSlow = m.onSlow_,
      .onFailed = m.onFailed_,
      .onStuck = m.onStuck_,
      .mon = m.mon_,
      .setHealth = [&m, gen](vpn::State s,
                             vpn::Health h) { return m.report_.SetHealth(m.session_, gen, s, h); },
      .endSession = [&m, gen](std::optional<ConnectFailure> f) { return m.endSession(gen, f); },
      .steps = {},
  };
  StandbySteps& steps = base.steps;
  // The monitor calls these two with the state lock held.
  steps.endHoldLocked = [&m] {
    StateLock lock(m.mu_, std::adopt_lock);
    m.standby_.EndHold(lock);
  };
  steps.restartStandbyRebindLocked = [&m](TimePoint t) {
    StateLock lock(m.mu_, std::adopt_lock);
    m.standby_.RestartRebind(lock, t);
  };
  steps.enterStandbyIn = [&m, gen](const Context& c) { return m.standby_.EnterIn(m.lend(gen), c); };
  steps.leaveStandbyIn = [&m, gen](const Context& c) { return m.standby_.LeaveIn(m.lend(gen), c); };
  steps.noteProbeAddr = [&m, gen](const std::string& a) {
    m.standby_.NoteProbeAddr(m.lend(gen), a);
  };
  steps.noteStandbyNetwork = [&m, gen](TimePoint t) { m.standby_.NoteNetwork(m.lend(gen), t); };
  steps.standbyProbeWait = [&m, gen](TimePoint t) { return m.standby_.ProbeWait(m.lend(gen), t); };
  steps.silentRebindDue = [&m, gen](TimePoint t) {
    return m.standby_.SilentRebindDue(m.lend(gen), t);
  };
  steps.standbyRebindDue = [&m, gen](TimePoint t) { return m.standby_.RebindDue(m.lend(gen), t); };
  steps.rebindIn = [&m, gen](const Context& c, const char* why) {
    return m.standby_.RebindIn(m.lend(gen), c, why);
  };
  return base;
}

void Manager::startMonitor() {
  Context ctx = tasks_.Root().WithCancel();
  std::optional<Context> old;
  uint64_t gen = 0;
  {
    StateLock lock(mu_);
    old = std::exchange(cancel_, ctx);
    gen = ++session_;
    if (markMonitorOnly_) {
      lock.unlock();
      if (old) old->Cancel();
      return;
    }
  }
  if (old) old->Cancel();
  std::weak_ptr<Manager> weak = weak_from_this();
  std::shared_ptr<const System> sys = sys_;
  // A task holds the engine only during a cycle, so an engine its owner dropped ends.
  auto monitor = tasks_.Start(
      [weak, sys, ctx, gen](const Context&) {
        while (true) {
          std::optional<Duration> wait;
          {
            auto self = weak.lock();
            if (!self) return;
            wait = Monitor(self->lend(gen)).cycle(ctx);
          }
          // The engine may have ended with the cycle: touch nothing of it any more.
          if (!wait || ctx.Done() || !sys->sleepCtx(ctx, *wait)) return;
        }
      },
      "monitor");
  if (!monitor) core::Logf("[quarn] no monitor: {}", monitor.error().Text());
  // The data watch beside it, for the same session; an empty address list turns it off.
  {
    StateLock lock(mu_);
    if (data_.Off(lock)) return;
  }
  auto watch = tasks_.Start(
      [weak, sys, ctx, gen](const Context&) {
        while (!ctx.Done() && sys->sleepCtx(ctx, dataProbeEvery)) {
          auto self = weak.lock();
          if (!self || !self->data_.Cycle(self->lend(gen), ctx)) return;
        }
      },
      "monitor");
  if (!watch) core::Logf("[quarn] no data watch: {}", watch.error().Text());
}

std::optional<uint64_t> Manager::stopMonitor(std::optional<uint64_t> session) {
  std::optional<Context> cancel;
  uint64_t gen = 0;
  {
    StateLock lock(mu_);
    if (session && session_ != *session) return std::nullopt;
    cancel = std::exchange(cancel_, std::nullopt);
    gen = ++session_;
  }
  if (cancel) cancel->Cancel();
  return gen;
}

}  // namespace quarn::vpn
