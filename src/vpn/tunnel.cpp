#include "vpn/tunnel.hpp"

#include <algorithm>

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
#include "vpn/system.hpp"
#include "vpn/xray.hpp"

namespace quarn::vpn {
namespace {

// How many engine state locks the calling thread holds.
thread_local int state_locks_held = 0;

// The operation locks the calling thread holds, and the callbacks it made meanwhile.
struct Deferred {
  int ops = 0;
  std::vector<std::function<void()>> queue;
};
thread_local Deferred deferred;

}  // namespace

Manager::StateLock::StateLock(const Manager& m) : lock_(m.mu_) { ++state_locks_held; }

Manager::StateLock::~StateLock() {
  if (lock_.owns_lock()) --state_locks_held;
}

void Manager::StateLock::unlock() {
  lock_.unlock();
  --state_locks_held;
}

bool Manager::stateLockHeld() { return state_locks_held > 0; }

Manager::OpLock::OpLock(std::mutex& m) : lock_(m, std::defer_lock) { lock(); }

Manager::OpLock::~OpLock() {
  if (lock_.owns_lock()) unlock();
}

void Manager::OpLock::lock() {
  assert(!stateLockHeld());
  lock_.lock();
  ++deferred.ops;
}

void Manager::OpLock::unlock() {
  lock_.unlock();
  if (--deferred.ops > 0) return;
  // A callback that calls back into the engine sends that call's own callbacks at once.
  while (!deferred.queue.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(deferred.queue);
    for (auto& f : batch) f();
  }
}

bool Manager::opLockHeld() { return deferred.ops > 0; }

void Manager::later(std::function<void()> f) { deferred.queue.push_back(std::move(f)); }

bool Manager::announceStart(OpLock& op, uint64_t mine, const Context* ctx) {
  const auto me = std::this_thread::get_id();
  {
    std::scoped_lock gap(gapMu_);
    announcing_.push_back(me);
  }
  op.unlock();
  op.lock();
  {
    std::scoped_lock gap(gapMu_);
    announcing_.erase(std::find(announcing_.begin(), announcing_.end(), me));
  }
  gapDone_.notify_all();
  if (!overtaken(mine, ctx)) return true;
  // Only the end of the context cancelled it: no newer request sets the state.
  if (requests_.load() == mine) set(Disconnected);
  return false;
}

void Manager::waitOutStarts(OpLock& op) {
  const auto me = std::this_thread::get_id();
  // A callback of a start on this thread comes in the start's own gap: it goes on.
  auto others = [&] {
    return std::any_of(announcing_.begin(), announcing_.end(),
                       [&](std::thread::id t) { return t != me; });
  };
  while (true) {
    {
      std::scoped_lock gap(gapMu_);
      if (!others()) return;
    }
    op.unlock();
    {
      std::unique_lock gap(gapMu_);
      gapDone_.wait(gap, [&] { return !others(); });
    }
    op.lock();
  }
}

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
    : sys_(std::move(sys)), onChange_(std::move(on_change)) {}

Manager::~Manager() {
  // Tasks hold the engine alive; by now none runs. Only the context is left to end.
  if (cancel_) cancel_->Cancel();
}

vpn::State Manager::State() const {
  StateLock lock(*this);
  return state_;
}

vpn::Health Manager::Health() const {
  StateLock lock(*this);
  return state_ == Disconnected ? HealthUnknown : health_;
}

ConnectFailure Manager::Failure() const {
  StateLock lock(*this);
  return failure_;
}

void Manager::SetFailure(ConnectFailure f) {
  StateLock lock(*this);
  failure_ = f;
}

bool Manager::EverConnected() const {
  StateLock lock(*this);
  return everConnected_;
}

bool Manager::KillSwitchHeld() const {
  StateLock lock(*this);
  return killSwitch_;
}

bool Manager::KillSwitchActive() const { return BlockMarked(*sys_); }

bool Manager::EngineAvailable() const { return sys_->engineOnPath(); }

void Manager::SetConnectCallbacks(std::function<void(bool)> on_slow,
                                  std::function<void()> on_failed) {
  StateLock lock(*this);
  onSlow_ = std::move(on_slow);
  onFailed_ = std::move(on_failed);
}

void Manager::SetStuckCallback(std::function<void()> on_stuck) {
  StateLock lock(*this);
  onStuck_ = std::move(on_stuck);
}

void Manager::set(vpn::State s) {
  {
    StateLock lock(*this);
    bool changed = state_ != s;
    if (s == Connected) {
      health_ = HealthGood;
    } else if (changed) {
      health_ = HealthUnknown;
    }
    state_ = s;
    if (!changed) return;
    unsent_.push_back(s);
  }
  notify();
}

bool Manager::setHealth(uint64_t session, vpn::State s, vpn::Health h) {
  {
    StateLock lock(*this);
    if (session_ != session) return false;
    // A health change alone is a change too: the callback then repeats the state.
    if (state_ == s && health_ == h) return true;
    state_ = s;
    health_ = h;
    unsent_.push_back(s);
  }
  notify();
  return true;
}

void Manager::notify() {
  if (opLockHeld()) {
    later([this] { notify(); });
    return;
  }
  {
    StateLock lock(*this);
    if (notifying_) return;  // that thread sends this change too
    notifying_ = true;
  }
  while (true) {
    StateCallback cb;
    vpn::State s = Disconnected;
    {
      StateLock lock(*this);
      if (unsent_.empty()) {
        notifying_ = false;
        return;
      }
      cb = onChange_;
      s = unsent_.front();
      unsent_.pop_front();
    }
    try {
      call(cb, s);
    } catch (...) {
      StateLock lock(*this);
      notifying_ = false;
      throw;
    }
  }
}

Status Manager::ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                            bool kill_switch) {
  return connectWith(nullptr, conf, probes, kill_switch);
}

Status Manager::ConnectWithin(const Context& ctx, std::string_view conf,
                              const std::vector<std::string>& probes, bool kill_switch) {
  return connectWith(&ctx, conf, probes, kill_switch);
}

Status Manager::connectWith(const Context* ctx, std::string_view conf,
                            const std::vector<std::string>& probes, bool kill_switch) {
  const System& s = *sys_;
  // Refused outright: no request, so a start in flight goes on.
  if (!s.engineOnPath()) return Fail(kEngineMissing);
  // The start runs hook lines as root; the only one it may see is the engine's own.
  if (tunnels::HasScriptHook(conf)) return Fail(kScriptHook);
  const uint64_t mine = request();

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
    if (overtaken(mine, ctx)) return Fail(kConnectCancelled);
    return core::WriteExclusive(path, text, 0600);
  };
  steps.beginLocked = [&] {
    confPath_ = path;
    beginSessionLocked(probes, kill_switch);
    resetWatchesLocked(conf);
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
    StateLock lock(*this);
    confPath_.clear();
  };
  steps.failure = [&](Status up) -> Status {
    // The start's status cannot tell the hook from the rest of the start: under the
    // hook any failure but the prompt's own leaves the kill switch off.
    if (hooked && !refused) return Fail(killSwitchNotOn(up.error()));
    return up;
  };
  return startSession(mine, ctx, kill_switch, steps);
}

Status Manager::startSession(uint64_t mine, const Context* ctx, bool kill_switch,
                             const StartSteps& steps) {
  const System& s = *sys_;
  WaitForDrop();  // a connect on launch follows the start-up teardown
  OpLock session(sessionOp_);
  if (overtaken(mine, ctx)) return Fail(kConnectCancelled);

  if (auto down = disconnect(kill_switch); !down) return down;
  if (overtaken(mine, ctx)) return Fail(kConnectCancelled);
  set(Connecting);
  if (!announceStart(session, mine, ctx)) return Fail(kConnectCancelled);

  StartBlock block;
  block.asked = kill_switch;
  // A block kept from the session before (a switch between kill-switch profiles), or
  // one whose removal failed.
  block.markedBefore = BlockMarked(s);
  if (Status prepared = steps.prepare(block); !prepared) {
    const bool cancelled = prepared.error().Is(kConnectCancelled);
    settleFailedStart(block, cancelled);
    return prepared;
  }

  std::function<void(bool)> on_slow;
  {
    StateLock lock(*this);
    steps.beginLocked();
    failure_ = FailureNone;
    resetProbePacingLocked();
    on_slow = onSlow_;
  }
  call(on_slow, false);

  Status up = steps.up(block);
  const bool cancelled = overtaken(mine, ctx);
  if (up && cancelled) {
    // Down again at once; a failing teardown leaves the session watched, as any. The
    // block is left to the request that overtook this start.
    (void)tearDownTunnel();
    return Fail(kConnectCancelled);
  }
  if (up) {
    set(Connecting);
    watchSession();
    return {};
  }
  steps.undo();
  settleFailedStart(block, cancelled);
  if (cancelled) return Fail(kConnectCancelled);
  return steps.failure ? steps.failure(std::move(up)) : up;
}

void Manager::settleFailedStart(const StartBlock& b, bool cancelled) {
  const System& s = *sys_;
  auto ask = [&]() -> std::optional<bool> {
    return s.blockTablePresent ? s.blockTablePresent() : std::nullopt;
  };
  bool in_force = b.markedBefore || b.mayHaveLoaded;
  const std::optional<bool> seen = ask();
  if (seen) in_force = *seen;
  // Unseen, a block only this start may have put in is no block to leave to the request
  // that overtook it: it goes as after a failure, or the marker may claim none in force.
  const bool only_ours_unseen = !seen && !b.markedBefore;
  if (in_force && b.removeOnFailure && (!cancelled || only_ours_unseen)) {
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
  {
    StateLock lock(*this);
    killSwitch_ = b.asked && in_force;
  }
  set(Disconnected);
}

void Manager::beginSessionLocked(const std::vector<std::string>& probes, bool kill_switch) {
  xray_.reset();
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
  standbyArmed_ = false;
  standby_ = false;
  onStandby_ = nullptr;
  probeAddrs_.clear();
  consumerWatch_ = false;
  silentRebindDone_ = false;
  held_ = false;
  killSwitch_ = kill_switch;
  probes_ = probes.empty() ? std::vector<std::string>{defaultProbeTarget()} : probes;
}

void Manager::watchSession() {
  {
    StateLock lock(*this);
    if (markMonitorOnly_) {
      if (cancel_) cancel_->Cancel();
      cancel_ = tasks_.Root().WithCancel();
      ++session_;
      return;
    }
  }
  startMonitor();
}

Status Manager::Connect(std::string_view conf) { return ConnectWith(conf, {}, false); }

Status Manager::ConnectVia(std::string_view conf, const std::vector<std::string>& probes) {
  return ConnectWith(conf, probes, false);
}

Status Manager::Disconnect() {
  request();
  OpLock session(sessionOp_);
  return disconnect(false);
}

Status Manager::DisconnectKeepingBlock() {
  request();
  OpLock session(sessionOp_);
  return disconnect(true);
}

Status Manager::disconnect(bool keep_block) {
  Status err = tearDownTunnel();
  if (keep_block) return err;
  {
    StateLock lock(*this);
    killSwitch_ = false;
  }
  if (auto removed = removeBlockIfMarked(*sys_); !removed) {
    core::Logf("[quarn] {}", removed.error());
  }
  return err;
}

Status Manager::tearDownTunnel() {
  bool taken_over = false;
  return finishTearDown(stopMonitor(), &taken_over);
}

Status Manager::finishTearDown(uint64_t mine, bool* taken_over) {
  const System& s = *sys_;
  *taken_over = false;
  clearSlow();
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
    StateLock lock(*this);
    if (took_over()) return {};
    connect_start = std::exchange(connectStart_, std::nullopt);
    resetProbePacingLocked();
    conf = confPath_;
    xr = xray_;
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
    assert(!stateLockHeld());
    Status err;
    {
      OpLock iface(ifaceOp_);
      err = is_xray ? xrayDown(s) : tearDown(conf, s);
    }
    if (!err && s.interfaceExists()) {
      // The tunnel still runs: leave the session as it was and watch it again.
      bool watch = false;
      {
        StateLock lock(*this);
        if (took_over()) return err;
        if (!connectStart_) connectStart_ = connect_start;
        watch = (!conf.empty() || is_xray) && state_ != Disconnected;
      }
      if (watch) watchSession();
      return err;
    }
    // A failed command with the interface gone still counts as done.
  }
  {
    StateLock lock(*this);
    if (took_over()) return {};
  }
  // The tunnel is down; a file left behind is replaced by the next start.
  if (!conf.empty()) (void)core::RemoveIfExists(conf);
  std::function<void(bool)> on_standby;
  {
    StateLock lock(*this);
    if (took_over()) return {};
    xray_.reset();
    connectBudget_ = Duration{};
    confPath_.clear();
    staleWindow_ = nullptr;
    onStale_ = nullptr;
    staleFired_ = false;
    consumerWatch_ = false;
    clearTunnelProbeLocked();
    on_standby = dropStandbyLocked();
    // The end of the session and its state in one step: nothing of a newer one is lost.
    if (state_ != Disconnected) {
      state_ = Disconnected;
      health_ = HealthUnknown;
      unsent_.push_back(Disconnected);
    }
  }
  call(on_standby, false);
  notify();
  return {};
}

bool Manager::endSession(uint64_t session, std::optional<ConnectFailure> failure) {
  OpLock op(sessionOp_);
  std::optional<uint64_t> mine = stopMonitorOf(session);
  if (!mine) return false;
  bool taken_over = false;
  Status down = finishTearDown(*mine, &taken_over);
  if (!down) core::Logf("[quarn] ending the session: {}", down.error());
  if (taken_over) return false;
  // As `Disconnect`: the kill switch goes even when the teardown failed.
  {
    StateLock lock(*this);
    killSwitch_ = false;
  }
  if (auto removed = removeBlockIfMarked(*sys_); !removed) {
    core::Logf("[quarn] {}", removed.error());
  }
  if (failure) SetFailure(*failure);
  return true;
}

Status Manager::SetKillSwitch(bool on) {
  OpLock session(sessionOp_);
  waitOutStarts(session);
  const System& s = *sys_;
  bool running = false;
  bool held = false;
  std::optional<xray::Profile> xr;
  std::string conf;
  {
    StateLock lock(*this);
    running = !confPath_.empty() || xray_.has_value();
    held = killSwitch_;
    if (running || !on) killSwitch_ = on && running;
    if (!on) endHoldLocked();
    xr = xray_;
    conf = confPath_;
  }
  if (!on) return removeBlockIfMarked(s);
  if (!running) return {};
  bool marked = BlockMarked(s);
  Status err;
  if (xr) {
    err = installXrayBlock(*xr, s);
  } else {
    leaveStandby();
    auto text = core::ReadOwned(conf);
    err = text ? installBlock(*text, s) : Status(Fail(text.error()));
  }
  if (!err) {
    // A failed repeat leaves the session's block as it held: the flag stays with it.
    if (held && marked) return err;
    {
      StateLock lock(*this);
      killSwitch_ = false;
    }
    if (!marked) clearBlockMarker(s);
    return err;
  }
  return {};
}

#ifdef QUARN_TESTING
bool Manager::StateLockHeldHere() { return stateLockHeld(); }

bool Manager::MonitorRunning() const {
  StateLock lock(*this);
  return cancel_.has_value() && !cancel_->Done();
}

void Manager::MarkMonitorOnlyForTest() {
  StateLock lock(*this);
  markMonitorOnly_ = true;
}

std::vector<std::string> Manager::ProbesForTest() const {
  StateLock lock(*this);
  return probes_;
}

void Manager::WaitForMonitorTasksForTest() const { tasks_.WaitIdle("monitor"); }
#endif

}  // namespace quarn::vpn
