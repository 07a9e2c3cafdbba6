#include "vpn/tunnel.hpp"

#include <cassert>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "tunnels/conftext.hpp"
#include "vpn/errors.hpp"
#include "vpn/helpers.hpp"
#include "vpn/ipv6refusal.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/oplock.hpp"
#include "vpn/system.hpp"
#include "vpn/xray.hpp"

namespace quarn::vpn {
namespace {

// What a start that brought no tunnel up did to the kill-switch block (`b`): its end
// sets the block marker from the block in force, asked of the system where it can tell
// and else judged from what the start ran, and returns whether a block is in force. A
// cancelled start takes no block away: the request that overtook it decides; but one
// that only this start may have put in and the system cannot show goes as after a
// failure.
bool settleBlock(const System& s, bool marked_before, bool may_have_loaded, bool remove_on_failure,
                 bool cancelled) {
  auto ask = [&]() -> std::optional<bool> {
    return s.blockTablePresent ? s.blockTablePresent() : std::nullopt;
  };
  bool in_force = marked_before || may_have_loaded;
  const std::optional<bool> seen = ask();
  if (seen) in_force = *seen;
  // Unseen, a block only this start may have put in is no block to leave to the request
  // that overtook it: it goes as after a failure, or the marker may claim none in force.
  const bool only_ours_unseen = !seen && !marked_before;
  if (in_force && remove_on_failure && (!cancelled || only_ours_unseen)) {
    if (auto removed = removeBlock(s); removed) {
      in_force = false;
    } else {
      core::Logf("[quarn] {}", removed.error());
      if (auto seen = ask()) in_force = *seen;
    }
  }
  // A marker claims no block that is not there, and a block in force is always marked.
  if (!in_force) {
    clearBlockMarker(s);
  } else if (!BlockMarked(s)) {
    if (auto marked = writeBlockMarker(s); !marked) {
      core::Logf("[quarn] kill switch marker: {}", marked.error());
    }
  }
  return in_force;
}

}  // namespace

std::string confFilePath(const System& s) { return core::JoinPath(s.runtimeDir(), "quarn.conf"); }

std::string defaultProbeTarget() { return fmt::format("{}:443", productionAPIHost()); }

Status tearDown(const std::string& conf_path, const System& s) {
  if (s.tunnelDownHelperPresent()) return RunPrivileged(s, TunnelDownHelperPath());
  if (!conf_path.empty()) return RunPrivileged(s, "awg-quick", {"down", conf_path});
  return Failf("no runtime conf to bring {} down", kTunnelIface);
}

std::shared_ptr<Manager> NewManager(Manager::StateCallback on_change,
                                    std::shared_ptr<const System> sys) {
  return std::make_shared<Manager>(Manager::Private{}, std::move(on_change), std::move(sys));
}

Manager::Manager(Private, StateCallback on_change, std::shared_ptr<const System> sys)
    : sys_(std::move(sys)), report_(mu_, std::move(on_change)) {}

Manager::~Manager() {
  // Tasks hold the engine alive; by now none runs. Only the context is left to end.
  if (cancel_) cancel_->Cancel();
}

vpn::State Manager::State() const {
  StateLock lock(mu_);
  return report_.Current(lock);
}

vpn::Health Manager::Health() const {
  StateLock lock(mu_);
  return report_.Current(lock) == Disconnected ? HealthUnknown : report_.HealthNow(lock);
}

ConnectFailure Manager::Failure() const {
  StateLock lock(mu_);
  return failure_;
}

void Manager::SetFailure(ConnectFailure f) {
  StateLock lock(mu_);
  failure_ = f;
}

bool Manager::EverConnected() const {
  StateLock lock(mu_);
  return everConnected_;
}

bool Manager::KillSwitchHeld() const {
  StateLock lock(mu_);
  return killSwitch_;
}

bool Manager::KillSwitchActive() const { return BlockMarked(*sys_); }

bool Manager::EngineAvailable() const { return sys_->engineOnPath(); }

void Manager::SetConnectCallbacks(std::function<void(bool)> on_slow,
                                  std::function<void()> on_failed) {
  StateLock lock(mu_);
  onSlow_ = std::move(on_slow);
  onFailed_ = std::move(on_failed);
}

void Manager::SetStuckCallback(std::function<void()> on_stuck) {
  StateLock lock(mu_);
  onStuck_ = std::move(on_stuck);
}

void Manager::ArmStaleGuard(std::function<Duration()> window, std::function<void()> on_stale) {
  StateLock lock(mu_);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
  staleFired_ = false;
  consumerWatch_ = false;
}

void Manager::ArmConsumerStaleGuard(std::function<Duration()> window,
                                    std::function<void()> on_stale) {
  StateLock lock(mu_);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
  staleFired_ = false;
  consumerWatch_ = true;
}

void Manager::SetDataProbe(std::vector<std::string> urls) {
  StateLock lock(mu_);
  data_.SetURLs(lock, std::move(urls));
}

void Manager::SetNoTrafficCallback(std::function<void(bool)> on_no_traffic) {
  StateLock lock(mu_);
  data_.SetCallback(lock, std::move(on_no_traffic));
}

bool Manager::NoTraffic() const {
  StateLock lock(mu_);
  return report_.Current(lock) == Connected && mon_.dataWatch.stuck;
}

void Manager::ArmStandby(std::function<Duration()> window, std::function<void(bool)> on_standby,
                         std::function<void()> on_stale) {
  StateLock lock(mu_);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
  staleFired_ = false;
  // An Xray session has no standby: its confirmed failure gives up.
  standby_.Arm(lock, !xray_.Active(lock), std::move(on_standby));
  consumerWatch_ = true;
}

bool Manager::Standby() const {
  StateLock lock(mu_);
  return standby_.on;
}

bool Manager::Held() const {
  StateLock lock(mu_);
  return standby_.held;
}

bool Manager::XrayActive() const {
  StateLock lock(mu_);
  return xray_.Active(lock);
}

Status Manager::ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                            bool kill_switch) {
  return ConnectWithin(Context::Background(), conf, probes, kill_switch);
}

Status Manager::ConnectWithin(const Context& ctx, std::string_view conf,
                              const std::vector<std::string>& probes, bool kill_switch) {
  const System& s = *sys_;
  // Refused outright: no request, so a start in flight goes on.
  if (!s.engineOnPath()) return Fail(kEngineMissing);
  // The start runs hook lines as root; the only one it may see is the engine's own.
  if (tunnels::HasScriptHook(conf)) return Fail(kScriptHook);
  const uint64_t mine = ops_.Request();

  const std::string path = confFilePath(s);
  std::string text(conf);
  bool hooked = false;
  bool refused = false;
  StartSteps steps;
  steps.prepare = [&](StartBlock& b) -> Status {
    // Root reads and runs this file: the folder must be ours alone.
    if (auto dir = core::EnsurePrivateDir(core::DirName(path)); !dir) return dir;
    if (kill_switch) {
      UpProfile up = blockAtUp(conf, s);
      if (up.error) {
        // Fail closed: no tunnel runs under a kill switch that is not in force.
        b.removeOnFailure = true;
        return Fail(killSwitchNotOn(*up.error));
      }
      text = std::move(up.text);
      hooked = text != stripKillSwitchHook(text);
      // Without the helper the rules are loaded by now.
      b.mayHaveLoaded = !hooked;
    }
    if (refusesIPv6(conf) && s.standbyHelperPresent()) text = withIPv6Refusal(text);
    if (ops_.Overtaken(mine, &ctx)) return Fail(kConnectCancelled);
    return core::WriteExclusive(path, text, 0600);
  };
  steps.beginLocked = [&](const StateLock& lock) {
    confPath_ = path;
    beginSessionLocked(lock, probes, kill_switch);
    mon_.ResetWatches(lock, conf);
  };
  steps.up = [&](StartBlock& b) -> Status {
    Status up = RunPrivileged(s, "awg-quick", {"up", path});
    if (text != conf) dropHookFromFile(path);
    if (!up) {
      refused = promptRefused(up.error());
      // The hook runs as root before the interface comes up.
      b.mayHaveLoaded = b.mayHaveLoaded || (hooked && !refused);
      b.removeOnFailure = true;
    }
    return up;
  };
  steps.undo = [&] {
    // The failed start is the one to tell; the next start replaces a file left behind.
    (void)core::RemoveIfExists(path);
    StateLock lock(mu_);
    confPath_.clear();
  };
  steps.failure = [&](Status up) -> Status {
    // The start's status cannot tell the hook from the rest of the start: under the
    // hook any failure but the prompt's own leaves the kill switch off.
    if (hooked && !refused) return Fail(killSwitchNotOn(up.error()));
    return up;
  };
  return startSession(mine, &ctx, kill_switch, steps);
}

Status Manager::startSession(uint64_t mine, const Context* ctx, bool kill_switch,
                             const StartSteps& steps) {
  const System& s = *sys_;
  WaitForDrop();  // a connect on launch follows the start-up teardown
  OpLock session(ops_.Mutex());
  if (ops_.Overtaken(mine, ctx)) return Fail(kConnectCancelled);

  if (auto down = takeDown(kill_switch); !down) return down;
  if (ops_.Overtaken(mine, ctx)) return Fail(kConnectCancelled);
  report_.Set(Connecting);
  if (!ops_.Announce(session, mine, ctx)) {
    // Then the start has nothing running. Only the end of the context cancelled it: no
    // newer request sets the state.
    if (ops_.Newest(mine)) report_.Set(Disconnected);
    return Fail(kConnectCancelled);
  }

  StartBlock block;
  block.asked = kill_switch;
  // A block kept from the session before (a switch between kill-switch profiles), or
  // one whose removal failed.
  block.markedBefore = BlockMarked(s);
  auto settle = [&](bool cancelled) {
    bool in_force =
        settleBlock(s, block.markedBefore, block.mayHaveLoaded, block.removeOnFailure, cancelled);
    {
      StateLock lock(mu_);
      killSwitch_ = block.asked && in_force;
    }
    report_.Set(Disconnected);
  };
  if (Status prepared = steps.prepare(block); !prepared) {
    settle(prepared.error().Is(kConnectCancelled));
    return prepared;
  }

  std::function<void(bool)> on_slow;
  {
    StateLock lock(mu_);
    steps.beginLocked(lock);
    failure_ = FailureNone;
    mon_.ResetPacing(lock);
    on_slow = onSlow_;
  }
  OpLock::Call(on_slow, false);

  Status up = steps.up(block);
  const bool cancelled = ops_.Overtaken(mine, ctx);
  if (up && cancelled) {
    // Down again at once; a failing teardown leaves the session watched, as any. The
    // block is left to the request that overtook this start.
    bool taken_over = false;
    (void)finishTearDown(*stopMonitor(), &taken_over);
    return Fail(kConnectCancelled);
  }
  if (up) {
    report_.Set(Connecting);
    startMonitor();
    return {};
  }
  steps.undo();
  settle(cancelled);
  if (cancelled) return Fail(kConnectCancelled);
  return steps.failure ? steps.failure(std::move(up)) : up;
}

void Manager::beginSessionLocked(const StateLock& lock, const std::vector<std::string>& probes,
                                 bool kill_switch) {
  xray_.End(lock);
  connectBudget_ = Duration{};
  stuckFired_ = false;
  everConnected_ = false;
  failingSince_.reset();
  lastReconnect_.reset();
  connectStart_ = sys_->now();
  slowFired_ = false;
  staleWindow_ = nullptr;
  onStale_ = nullptr;
  staleFired_ = false;
  standby_.Begin(lock);
  consumerWatch_ = false;
  killSwitch_ = kill_switch;
  probes_ = probes.empty() ? std::vector<std::string>{defaultProbeTarget()} : probes;
}

Status Manager::Connect(std::string_view conf) { return ConnectWith(conf, {}, false); }

Status Manager::Disconnect() {
  ops_.Request();
  OpLock session(ops_.Mutex());
  return takeDown(false);
}

Status Manager::DisconnectKeepingBlock() {
  ops_.Request();
  OpLock session(ops_.Mutex());
  return takeDown(true);
}

Status Manager::takeDown(bool keep_block) {
  bool taken_over = false;
  Status err = finishTearDown(*stopMonitor(), &taken_over);
  if (keep_block) return err;
  {
    StateLock lock(mu_);
    killSwitch_ = false;
  }
  if (auto removed = removeBlockIfMarked(*sys_); !removed) {
    core::Logf("[quarn] {}", removed.error());
  }
  return err;
}

Status Manager::finishTearDown(uint64_t mine, bool* taken_over) {
  const System& s = *sys_;
  *taken_over = false;
  std::function<void(bool)> on_slow;
  {
    StateLock lock(mu_);
    if (slowFired_) {
      slowFired_ = false;
      on_slow = onSlow_;
    }
  }
  OpLock::Call(on_slow, false);
  std::string conf;
  std::optional<xray::Profile> xr;
  std::optional<TimePoint> connect_start;
  // Another teardown or a connect began after this one: it does the rest.
  auto took_over = [&]() {
    if (session_ == mine) return false;
    *taken_over = true;
    return true;
  };
  {
    StateLock lock(mu_);
    if (took_over()) return {};
    connect_start = std::exchange(connectStart_, std::nullopt);
    mon_.ResetPacing(lock);
    conf = confPath_;
    xr = xray_.profile;
  }
  bool is_xray = xr.has_value() || readXrayMarker(s).has_value() ||
                 (s.xrayHelperPresent() && s.xrayUnitActive());
  bool nothing_up = conf.empty() && !s.interfaceExists();
  if (nothing_up) {
    if (is_xray) {
      // Nothing is up to take down: this only sweeps a stray unit.
      if (s.tunnelDownHelperPresent()) (void)xrayDown(s);
      clearXrayMarker(s);
    }
  } else {
    assert(!StateLock::HeldHere());
    Status err;
    {
      OpLock iface(ifaceOp_);
      err = is_xray ? xrayDown(s) : tearDown(conf, s);
    }
    if (!err && s.interfaceExists()) {
      // The tunnel still runs: leave the session as it was and watch it again.
      bool watch = false;
      {
        StateLock lock(mu_);
        if (took_over()) return err;
        if (!connectStart_) connectStart_ = connect_start;
        watch = (!conf.empty() || is_xray) && report_.Current(lock) != Disconnected;
      }
      if (watch) startMonitor();
      return err;
    }
    // A failed command with the interface gone still counts as done.
  }
  {
    StateLock lock(mu_);
    if (took_over()) return {};
  }
  // The tunnel is down; a file left behind is replaced by the next start.
  if (!conf.empty()) (void)core::RemoveIfExists(conf);
  std::function<void(bool)> on_standby;
  {
    StateLock lock(mu_);
    if (took_over()) return {};
    xray_.End(lock);
    connectBudget_ = Duration{};
    confPath_.clear();
    staleWindow_ = nullptr;
    onStale_ = nullptr;
    staleFired_ = false;
    consumerWatch_ = false;
    mon_.ClearTunnelProbe(lock);
    on_standby = standby_.Drop(lock);
    // The end of the session and its state in one step: nothing of a newer one is lost.
    report_.EndLocked(lock);
  }
  OpLock::Call(on_standby, false);
  report_.Notify();
  return {};
}

bool Manager::endSession(uint64_t session, std::optional<ConnectFailure> failure) {
  OpLock op(ops_.Mutex());
  std::optional<uint64_t> mine = stopMonitor(session);
  if (!mine) return false;
  bool taken_over = false;
  Status down = finishTearDown(*mine, &taken_over);
  if (!down) core::Logf("[quarn] ending the session: {}", down.error());
  if (taken_over) return false;
  // As `Disconnect`: the kill switch goes even when the teardown failed.
  {
    StateLock lock(mu_);
    killSwitch_ = false;
  }
  if (auto removed = removeBlockIfMarked(*sys_); !removed) {
    core::Logf("[quarn] {}", removed.error());
  }
  if (failure) SetFailure(*failure);
  return true;
}

Status Manager::SetKillSwitch(bool on) {
  OpLock session(ops_.Mutex());
  ops_.WaitOutStarts(session);
  const System& s = *sys_;
  bool running = false;
  bool held = false;
  std::optional<xray::Profile> xr;
  std::string conf;
  uint64_t current = 0;
  {
    StateLock lock(mu_);
    running = !confPath_.empty() || xray_.Active(lock);
    held = killSwitch_;
    if (running || !on) killSwitch_ = on && running;
    if (!on) standby_.EndHold(lock);
    xr = xray_.profile;
    conf = confPath_;
    current = session_;
  }
  if (!on) return removeBlockIfMarked(s);
  if (!running) return {};
  bool marked = BlockMarked(s);
  Status err;
  if (xr) {
    err = installXrayBlock(*xr, s);
  } else {
    // A failure is logged where it happens; the traffic is blocked anyway. The
    // operation lock keeps the session current meanwhile.
    (void)standby_.LeaveIn(lend(current), Context::Background());
    auto text = core::ReadOwned(conf);
    err = text ? installBlock(*text, s) : Status(Fail(text.error()));
  }
  if (!err) {
    // A failed repeat leaves the session's block as it held: the flag stays with it.
    if (held && marked) return err;
    {
      StateLock lock(mu_);
      killSwitch_ = false;
    }
    if (!marked) clearBlockMarker(s);
    return err;
  }
  return {};
}

#ifdef QUARN_TESTING
bool Manager::MonitorRunning() const {
  StateLock lock(mu_);
  return cancel_.has_value() && !cancel_->Done();
}

void Manager::MarkMonitorOnlyForTest() {
  StateLock lock(mu_);
  markMonitorOnly_ = true;
}

std::vector<std::string> Manager::ProbesForTest() const {
  StateLock lock(mu_);
  return probes_;
}

void Manager::WaitForMonitorTasksForTest() const { tasks_.WaitIdle("monitor"); }
#endif

}  // namespace quarn::vpn
