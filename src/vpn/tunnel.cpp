#include "vpn/tunnel.hpp"

#include <fmt/format.h>

#include "config/environment.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "tunnels/conftext.hpp"
#include "vpn/errors.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/system.hpp"
#include "vpn/xray.hpp"

namespace quarn::vpn {
namespace {

// How many engine state locks the calling thread holds.
thread_local int state_locks_held = 0;

Status pkexec(const System& s, Argv args) { return s.runCommand(kPkexec, args); }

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

std::string confFilePath(const System& s) { return core::JoinPath(s.runtimeDir(), "quarn.conf"); }

std::string defaultProbeTarget() {
  // "https://host[:port]/path" -> "host:443".
  std::string_view base = config::ActiveBases().production.api;
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) {
    base.remove_prefix(scheme + 3);
  }
  base = base.substr(0, base.find_first_of("/?#"));
  if (auto at = base.rfind('@'); at != std::string_view::npos) base.remove_prefix(at + 1);
  if (!base.empty() && base.front() != '[') base = base.substr(0, base.find(':'));
  return fmt::format("{}:443", base);
}

Status tearDown(const std::string& conf_path, const System& s) {
  if (s.tunnelDownHelperPresent()) return pkexec(s, {TunnelDownHelperPath()});
  if (!conf_path.empty()) return pkexec(s, {"awg-quick", "down", conf_path});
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
  StateCallback cb;
  bool changed = false;
  {
    StateLock lock(*this);
    changed = state_ != s;
    if (s == Connected) {
      health_ = HealthGood;
    } else if (changed) {
      health_ = HealthUnknown;
    }
    state_ = s;
    cb = onChange_;
  }
  if (changed) call(cb, s);
}

void Manager::setHealth(vpn::State s, vpn::Health h) {
  StateCallback cb;
  bool changed = false;
  {
    StateLock lock(*this);
    changed = state_ != s || health_ != h;
    state_ = s;
    health_ = h;
    cb = onChange_;
  }
  if (changed) call(cb, s);
}

Status Manager::ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                            bool kill_switch) {
  const System& s = *sys_;
  if (!s.engineOnPath()) return Fail(kEngineMissing);
  // The start runs hook lines as root; the only one it may see is the engine's own.
  if (tunnels::HasScriptHook(conf)) return Fail(kScriptHook);

  if (auto down = disconnect(kill_switch); !down) return down;
  set(Connecting);

  std::string path = confFilePath(s);
  // Root reads and runs this file: the folder must be ours alone.
  if (auto dir = core::EnsurePrivateDir(core::DirName(path)); !dir) {
    set(Disconnected);
    return dir;
  }
  std::string text(conf);
  if (kill_switch) {
    UpProfile up = blockAtUp(conf, s);
    if (up.error) core::Logf("[quarn] kill switch not applied: {}", *up.error);
    text = std::move(up.text);
  }
  if (auto written = core::WriteExclusive(path, text, 0600); !written) {
    set(Disconnected);
    return written;
  }

  std::function<void(bool)> on_slow;
  {
    StateLock lock(*this);
    confPath_ = path;
    xray_.reset();
    connectBudget_ = Duration{};
    stuckFired_ = false;
    everConnected_ = false;
    failure_ = FailureNone;
    failingSince_.reset();
    lastReconnect_.reset();
    connectStart_ = s.now();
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
    resetWatchesLocked(conf);
    resetProbePacingLocked();
    on_slow = onSlow_;
  }
  call(on_slow, false);

  Status up = pkexec(s, {"awg-quick", "up", path});
  if (text != conf) dropHookFromFile(path);
  if (up) {
    set(Connecting);
    watchSession();
    return {};
  }
  (void)core::RemoveIfExists(path);
  {
    StateLock lock(*this);
    confPath_.clear();
    killSwitch_ = false;
  }
  if (auto removed = removeBlockIfMarked(s); !removed) {
    core::Logf("[quarn] {}", removed.error());
  }
  set(Disconnected);
  return up;
}

void Manager::watchSession() {
  {
    StateLock lock(*this);
    if (markMonitorOnly_) {
      if (cancel_) cancel_->Cancel();
      cancel_ = Context::Background().WithCancel();
      return;
    }
  }
  startMonitor();
}

Status Manager::Connect(std::string_view conf) { return ConnectWith(conf, {}, false); }

Status Manager::ConnectVia(std::string_view conf, const std::vector<std::string>& probes) {
  return ConnectWith(conf, probes, false);
}

Status Manager::Disconnect() { return disconnect(false); }

Status Manager::DisconnectKeepingBlock() { return disconnect(true); }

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
  const System& s = *sys_;
  stopMonitor();
  clearSlow();
  std::string conf;
  std::optional<xray::Profile> xr;
  std::optional<TimePoint> connect_start;
  {
    StateLock lock(*this);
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
      if (s.tunnelDownHelperPresent()) (void)xrayDown(s);
      clearXrayMarker(s);
    }
    StateLock lock(*this);
    xray_.reset();
  } else {
    assert(!stateLockHeld());
    Status err;
    {
      std::scoped_lock iface(ifaceOp_);
      err = is_xray ? xrayDown(s) : tearDown(conf, s);
    }
    if (!err && s.interfaceExists()) {
      // The tunnel still runs: leave the session as it was and watch it again.
      {
        StateLock lock(*this);
        if (!connectStart_) connectStart_ = connect_start;
      }
      if ((!conf.empty() || is_xray) && State() != Disconnected) watchSession();
      return err;
    }
    // A failed command with the interface gone still counts as done.
  }
  if (!conf.empty()) (void)core::RemoveIfExists(conf);
  {
    StateLock lock(*this);
    xray_.reset();
    connectBudget_ = Duration{};
    confPath_.clear();
    staleWindow_ = nullptr;
    onStale_ = nullptr;
    staleFired_ = false;
    consumerWatch_ = false;
    clearTunnelProbeLocked();
  }
  dropStandby();
  set(Disconnected);
  return {};
}

Status Manager::SetKillSwitch(bool on) {
  const System& s = *sys_;
  bool running = false;
  std::optional<xray::Profile> xr;
  std::string conf;
  {
    StateLock lock(*this);
    running = !confPath_.empty() || xray_.has_value();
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
#endif

}  // namespace quarn::vpn
