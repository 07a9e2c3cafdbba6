// Adoption of a tunnel an earlier run left up, and taking it down without a session.
#include "vpn/adopt.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "vpn/helpers.hpp"
#include "vpn/ipv6refusal.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/oplock.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/tunnelprobe.hpp"
#include "vpn/xray.hpp"

namespace quarn::vpn {
namespace {

// A standby an earlier run left gives the traffic back to the tunnel.
void standbyOffLeftOver(const System& s) {
  if (!s.standbyHelperPresent()) return;
  if (auto off = RunPrivileged(s, StandbyHelperPath(), {"off"}); !off) {
    core::Logf("[quarn] standby left by an earlier run: {}", off.error());
  }
}

}  // namespace

Status TearDownNow(const System& s) {
  bool iface = s.interfaceExists();
  Status err;
  if ((readXrayMarker(s) && iface) || (s.xrayHelperPresent() && s.xrayUnitActive())) {
    err = xrayDown(s);
  } else if (iface) {
    std::string conf = confFilePath(s);
    err = tearDown(core::Exists(conf) ? conf : std::string(), s);
  }
  Status removed = removeBlockIfMarked(s);
  if (!err) return err;
  return removed;
}

std::string RunningConf(std::string_view conf) {
  return stripIPv6Refusal(stripKillSwitchHook(conf));
}

ExistingTunnel Manager::Existing() const {
  if (!sys_->interfaceExists()) return {};
  auto text = core::ReadOwned(confFilePath(*sys_));
  return {text ? *text : std::string(), true};
}

void Manager::Adopt(const std::vector<std::string>& probes, bool kill_switch) {
  OpLock session(ops_.Mutex());
  ops_.WaitOutStarts(session);
  const System& s = *sys_;
  // The tunnel may have gone since `Existing`: nothing to take over, nothing to give up.
  if (!s.interfaceExists()) {
    core::Logf("[quarn] the tunnel to adopt is gone: nothing taken over");
    return;
  }
  std::optional<XrayMarker> marker;
  std::string path;
  {
    StateLock lock(mu_);
    confPath_ = confFilePath(s);
    // The session of a connect, but the failure shown and the connected debounce stay.
    beginSessionLocked(lock, probes, kill_switch);
    Debounce green = mon_.green;
    mon_.ResetWatches(lock, "");
    mon_.green = green;
    mon_.ResetPacing(lock);

    marker = readXrayMarker(s);
    if (marker && !s.interfaceExists()) marker.reset();
    if (marker) {
      confPath_.clear();
      xray_.Begin(lock, marker->profile, connectBudget_, mon_);
    } else if (auto text = core::ReadOwned(confPath_)) {
      mon_.probe = tunnelProbeTargets(*text);
      mon_.routes = tunnelRoutes(*text);
    }
    path = confPath_;
  }
  // A marker of a session whose interface has gone still names the Xray block.
  std::optional<XrayMarker> recorded = marker ? marker : readXrayMarker(s);
  if (!recorded) {
    dropHookFromFile(path);
    standbyOffLeftOver(s);
  }
  if (kill_switch) {
    bool marked_before = BlockMarked(s);
    Status installed;
    if (recorded) {
      installed = installXrayBlock(recorded->profile, s);
    } else {
      auto text = core::ReadOwned(path);
      installed = text ? installBlock(*text, s) : Status(Fail(text.error()));
    }
    if (!installed) {
      // The tunnel is kept, but the kill switch is not reported on without a block:
      // only a block marked before this start may still be in force.
      core::Logf("[quarn] kill switch not applied: {}", installed.error());
      if (!marked_before) {
        clearBlockMarker(s);
        StateLock lock(mu_);
        killSwitch_ = false;
      }
    }
  } else if (auto removed = removeBlockIfMarked(s); !removed) {
    core::Logf("[quarn] {}", removed.error());
  }
  report_.Set(Connecting);
  startMonitor();
}

Status Manager::DropExisting() {
  ops_.Request();
  OpLock session(ops_.Mutex());
  std::string conf = confFilePath(*sys_);
  {
    StateLock lock(mu_);
    if (core::Exists(conf)) confPath_ = conf;
  }
  return takeDown(false);
}

void Manager::StartDropExisting(std::function<void(Status)> done) {
  // The task holds the engine until it is done. A connect from its callbacks runs on
  // the task itself, which does not wait for its own end.
  auto started = tasks_.Start([self = shared_from_this(),
                               done](const Context&) { OpLock::Call(done, self->DropExisting()); },
                              "drop");
  if (!started) OpLock::Call(done, Fail(started.error()));
}

void Manager::WaitForDrop() const { tasks_.WaitIdle("drop"); }

}  // namespace quarn::vpn
