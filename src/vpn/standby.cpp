// Standby, the fresh-port rebind and the hold. A silent server makes the engine stand
// by: the standby helper sends the traffic directly while the remembered probe
// addresses stay in the tunnel, which the monitor keeps probing. Under the kill switch
// the tunnel is held instead (nothing may bypass it). Both rebind the tunnel on a fresh
// local port on a doubling schedule.
#include <algorithm>
#include <chrono>

#include "core/log.hpp"
#include "core/netaddr.hpp"
#include "vpn/helpers.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

constexpr size_t kProbeAddrsKept = 4;
constexpr Duration kFirstRebind = 20s;
constexpr Duration kRebindCap = 900s;
constexpr Duration kSilentRebindAfter = 10s;

}  // namespace

Argv standbyArgs(const std::vector<std::string>& addrs) {
  Argv out{StandbyHelperPath(), "on"};
  for (const std::string& a : addrs) {
    auto hp = core::SplitHostPort(a);
    if (!hp) continue;
    auto ip = core::IpAddr::Parse(hp->host);
    if (!ip) continue;
    std::string host = ip->String();
    if (std::find(out.begin() + 2, out.end(), host) != out.end()) continue;
    out.push_back(std::move(host));
  }
  if (out.size() == 2) return {};
  return out;
}

Duration standbyPause(std::optional<TimePoint> since, TimePoint t) {
  if (!since || t - *since < 120s) return 2s;
  if (t - *since < 600s) return 10s;
  return 30s;
}

Duration nextRebindWait(Duration wait) {
  Duration next = wait * 2;
  return next <= Duration::zero() || next > kRebindCap ? kRebindCap : next;
}

void recoverStandby(const System& s) {
  if (!s.standbyHelperPresent()) return;
  if (auto off = RunPrivileged(s, StandbyHelperPath(), {"off"}); !off) {
    core::Logf("[quarn] standby left by an earlier run: {}", off.error());
  }
}

void Manager::ArmStandby(std::function<Duration()> window, std::function<void(bool)> on_standby,
                         std::function<void()> on_stale) {
  StateLock lock(*this);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
  staleFired_ = false;
  // An Xray session has no standby: its confirmed failure gives up.
  standbyArmed_ = !xray_.has_value();
  onStandby_ = std::move(on_standby);
  consumerWatch_ = true;
}

bool Manager::Standby() const {
  StateLock lock(*this);
  return standby_;
}

bool Manager::Held() const {
  StateLock lock(*this);
  return held_;
}

void Manager::noteProbeAddr(uint64_t session, const std::string& addr) {
  if (addr.empty()) return;
  StateLock lock(*this);
  if (session_ != session || standby_) return;
  if (std::find(probeAddrs_.begin(), probeAddrs_.end(), addr) != probeAddrs_.end()) return;
  probeAddrs_.insert(probeAddrs_.begin(), addr);
  if (probeAddrs_.size() > kProbeAddrsKept) probeAddrs_.resize(kProbeAddrsKept);
}

bool Manager::enterStandbyIn(uint64_t session, const Context& ctx) {
  const System& s = *sys_;
  OpLock iface(ifaceOp_);
  if (ctx.Done()) return true;
  Argv args;
  {
    StateLock lock(*this);
    if (session_ != session) return true;
    if (killSwitch_) return true;
    args = standbyArgs(probeAddrs_);
  }
  if (args.empty() || !s.standbyHelperPresent()) return false;
  core::LogLine("[quarn] the server is not answering: standing by (internet direct, still trying)");
  Status on = RunPrivileged(s, args.front(), Argv(args.begin() + 1, args.end()));
  if (!on) {
    core::Logf("[quarn] standby: {}", on.error());
    // Undoes a half-made standby; the failure above is the one logged.
    (void)RunPrivileged(s, StandbyHelperPath(), {"off"});
    return false;
  }
  std::function<void(bool)> cb;
  {
    StateLock lock(*this);
    if (session_ != session) {
      // The session ended while the helper ran: give the traffic back.
      lock.unlock();
      // The ended session's teardown stands; nothing is left to report to.
      (void)RunPrivileged(s, StandbyHelperPath(), {"off"});
      return true;
    }
    standby_ = true;
    TimePoint t = s.now();
    standbySince_ = t;
    standbyNet_ = s.routeKey();
    restartStandbyRebindLocked(t);
    cb = onStandby_;
  }
  if (!setHealth(session, Connecting, HealthLost)) return true;
  call(cb, true);
  return true;
}

bool Manager::leaveStandbyIn(std::optional<uint64_t> session, const Context& ctx) {
  const System& s = *sys_;
  OpLock iface(ifaceOp_);
  if (ctx.Done()) return true;
  {
    StateLock lock(*this);
    if (session && session_ != *session) return true;
    if (!standby_) return true;
  }
  if (auto off = RunPrivileged(s, StandbyHelperPath(), {"off"}); !off) {
    core::Logf("[quarn] resume from standby: {}", off.error());
    return false;
  }
  core::LogLine("[quarn] the server answers again: the tunnel takes the traffic back");
  std::function<void(bool)> cb;
  {
    StateLock lock(*this);
    if (!standby_) return true;
    standby_ = false;
    staleFired_ = false;
    failingSince_.reset();
    mon_.unanswered = UnansweredWatch{};
    silentRebindDone_ = false;
    standbyRebindAt_.reset();
    standbyRebindWait_ = Duration{};
    resetProbePacingLocked();
    mon_.green = Debounce{};
    cb = onStandby_;
  }
  call(cb, false);
  return true;
}

// A failure is logged where it happens; the caller goes on to block the traffic anyway.
void Manager::leaveStandby() { (void)leaveStandbyIn(std::nullopt, Context::Background()); }

void Manager::noteStandbyNetwork(uint64_t session, TimePoint t) {
  std::string key = sys_->routeKey();
  StateLock lock(*this);
  if (session_ != session || !(standby_ || held_)) return;
  if (key == standbyNet_) return;
  standbyNet_ = key;
  standbySince_ = t;
  restartStandbyRebindLocked(t);
}

Duration Manager::standbyProbeWait(TimePoint t) const {
  StateLock lock(*this);
  return standbyPause(standbySince_, t);
}

std::function<void(bool)> Manager::dropStandbyLocked() {
  bool was = standby_;
  auto cb = std::exchange(onStandby_, nullptr);
  standbyArmed_ = false;
  standby_ = false;
  standbySince_.reset();
  standbyNet_.clear();
  held_ = false;
  probeAddrs_.clear();
  standbyRebindAt_.reset();
  standbyRebindWait_ = Duration{};
  return was ? cb : nullptr;
}

// --- rebind and hold ----------------------------------------------------------------

bool Manager::rebindIn(uint64_t session, const Context& ctx, const char* reason) {
  const System& s = *sys_;
  if (!s.standbyHelperPresent() || XrayActive()) return false;
  OpLock iface(ifaceOp_);
  if (ctx.Done()) return false;
  {
    StateLock lock(*this);
    if (session_ != session) return false;
  }
  core::Logf("[quarn] {}: rebinding the tunnel on a new local port", reason);
  if (auto r = RunPrivileged(s, StandbyHelperPath(), {"rebind"}); !r) {
    core::Logf("[quarn] rebind: {}", r.error());
    return false;
  }
  return true;
}

bool Manager::silentRebindDue(uint64_t session, TimePoint t) {
  StateLock lock(*this);
  if (session_ != session) return false;
  auto [quiet, stretch] = mon_.unanswered.unansweredFor(t);
  if (!stretch) {
    silentRebindDone_ = false;
    return false;
  }
  if (consumerWatch_ && everConnected_ && !standby_ && !silentRebindDone_ &&
      quiet >= kSilentRebindAfter) {
    silentRebindDone_ = true;
    return true;
  }
  return false;
}

bool Manager::standbyRebindDue(uint64_t session, TimePoint t) {
  StateLock lock(*this);
  if (session_ != session || !(standby_ || held_)) return false;
  if (!standbyRebindAt_ || t < *standbyRebindAt_) return false;
  Duration next = nextRebindWait(standbyRebindWait_);
  standbyRebindWait_ = next;
  standbyRebindAt_ = t + next;
  return true;
}

void Manager::restartStandbyRebindLocked(TimePoint t) {
  standbyRebindWait_ = kFirstRebind;
  standbyRebindAt_ = t + kFirstRebind;
}

void Manager::endHoldLocked() {
  if (!held_) return;
  held_ = false;
  if (!standby_) {
    standbyRebindAt_.reset();
    standbyRebindWait_ = Duration{};
  }
}

}  // namespace quarn::vpn
