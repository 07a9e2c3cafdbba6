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
#include "vpn/monitor.hpp"
#include "vpn/oplock.hpp"
#include "vpn/standby.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// Bounds the list that NoteProbeAddr keeps, and with it the number of addresses passed to the
// helper.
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

// Probes slow down as the wait grows: 2 s below 120 s, 10 s below 600 s, then 30 s. An unset
// `since` counts as a fresh start.
Duration standbyPause(std::optional<TimePoint> since, TimePoint t) {
  if (!since || t - *since < 120s) return 2s;
  if (t - *since < 600s) return 10s;
  return 30s;
}

// From 20 s the waits run 40, 80, 160, 320, 640 and then 900, as 1280 exceeds the cap. A zero wait
// also becomes the cap, so the schedule cannot spin.
Duration nextRebindWait(Duration wait) {
  Duration next = wait * 2;
  return next <= Duration::zero() || next > kRebindCap ? kRebindCap : next;
}

void Standby::Arm(const StateLock&, bool armed_now, std::function<void(bool)> on_standby) {
  armed = armed_now;
  onStandby = std::move(on_standby);
}

void Standby::Begin(const StateLock&) {
  armed = false;
  on = false;
  onStandby = nullptr;
  probeAddrs.clear();
  silentRebindDone = false;
  held = false;
}

// The list stays frozen while standing by. A known address keeps its place; a new one goes to the
// front and pushes out the last when four are held, so a, b, c, d plus e becomes e, a, b, c.
void Standby::NoteProbeAddr(const EngineView& e, const std::string& addr) {
  if (addr.empty()) return;
  StateLock lock(e.mu);
  if (e.session != e.generation || on) return;
  if (std::find(probeAddrs.begin(), probeAddrs.end(), addr) != probeAddrs.end()) return;
  probeAddrs.insert(probeAddrs.begin(), addr);
  if (probeAddrs.size() > kProbeAddrsKept) probeAddrs.resize(kProbeAddrsKept);
}

// True also covers a cancelled or ended session and the kill switch, where nothing is turned on
// but the caller need not give up. The interface lock is held throughout, while the state lock is
// released as the helper runs; the session is therefore checked again afterwards.
bool Standby::EnterIn(const EngineView& e, const Context& ctx) {
  const System& s = e.sys;
  OpLock iface(e.ifaceOp);
  if (ctx.Done()) return true;
  Argv args;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) return true;
    if (e.killSwitch) return true;
    args = standbyArgs(probeAddrs);
  }
  if (args.empty() || !s.standbyHelperPresent()) return false;
  core::LogLine("[quarn] the server is not answering: standing by (internet direct, still trying)");
  Status turned_on = RunPrivileged(s, args.front(), Argv(args.begin() + 1, args.end()));
  if (!turned_on) {
    core::Logf("[quarn] standby: {}", turned_on.error());
    // Undoes a half-made standby; the failure above is the one logged.
    (void)RunPrivileged(s, StandbyHelperPath(), {"off"});
    return false;
  }
  std::function<void(bool)> cb;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) {
      // The session ended while the helper ran: give the traffic back.
      lock.unlock();
      // The ended session's teardown stands; nothing is left to report to.
      (void)RunPrivileged(s, StandbyHelperPath(), {"off"});
      return true;
    }
    on = true;
    TimePoint t = s.now();
    since = t;
    net = s.routeKey();
    RestartRebind(lock, t);
    cb = onStandby;
  }
  if (!e.setHealth(Connecting, HealthLost)) return true;
  OpLock::Call(cb, true);
  return true;
}

// On a helper failure `on` stays set, so the engine still counts as standing by and a later call
// can try again.
bool Standby::LeaveIn(const EngineView& e, const Context& ctx) {
  const System& s = e.sys;
  OpLock iface(e.ifaceOp);
  if (ctx.Done()) return true;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) return true;
    if (!on) return true;
  }
  if (auto off = RunPrivileged(s, StandbyHelperPath(), {"off"}); !off) {
    core::Logf("[quarn] resume from standby: {}", off.error());
    return false;
  }
  core::LogLine("[quarn] the server answers again: the tunnel takes the traffic back");
  std::function<void(bool)> cb;
  {
    StateLock lock(e.mu);
    // Drop needs just the state lock, so it may have ended the standby while the helper ran. It
    // hands out the callback itself, and returning here avoids a second report.
    if (!on) return true;
    on = false;
    e.staleFired = false;
    e.failingSince.reset();
    e.mon.unanswered = UnansweredWatch{};
    silentRebindDone = false;
    rebindAt.reset();
    rebindWait = Duration{};
    e.mon.ResetPacing(lock);
    e.mon.green = Debounce{};
    cb = onStandby;
  }
  OpLock::Call(cb, false);
  return true;
}

// Only a changed route key counts. It moves `since` to now, which brings the probe pause back to 2
// s, and sets the next rebind 20 s ahead.
void Standby::NoteNetwork(const EngineView& e, TimePoint t) {
  std::string key = e.sys.routeKey();
  StateLock lock(e.mu);
  if (e.session != e.generation || !(on || held)) return;
  if (key == net) return;
  net = key;
  since = t;
  RestartRebind(lock, t);
}

Duration Standby::ProbeWait(const EngineView& e, TimePoint t) const {
  StateLock lock(e.mu);
  return standbyPause(since, t);
}

// Emptying `onStandby` means a second Drop returns nothing to call. The callback is returned
// rather than run because the caller holds the state lock.
std::function<void(bool)> Standby::Drop(const StateLock&) {
  bool was = on;
  auto cb = std::exchange(onStandby, nullptr);
  armed = false;
  on = false;
  since.reset();
  net.clear();
  held = false;
  probeAddrs.clear();
  rebindAt.reset();
  rebindWait = Duration{};
  return was ? cb : nullptr;
}

// --- rebind and hold ----------------------------------------------------------------

bool Standby::RebindIn(const EngineView& e, const Context& ctx, const char* reason) {
  const System& s = e.sys;
  if (!s.standbyHelperPresent()) return false;
  {
    // This lock is released before the interface lock is taken, which keeps the order of interface
    // lock first, state lock second.
    StateLock lock(e.mu);
    if (e.xray) return false;
  }
  OpLock iface(e.ifaceOp);
  if (ctx.Done()) return false;
  {
    StateLock lock(e.mu);
    if (e.session != e.generation) return false;
  }
  core::Logf("[quarn] {}: rebinding the tunnel on a new local port", reason);
  if (auto r = RunPrivileged(s, StandbyHelperPath(), {"rebind"}); !r) {
    core::Logf("[quarn] rebind: {}", r.error());
    return false;
  }
  return true;
}

// Fires once per unanswered stretch: not at 9 s, yes at 10 s, then not again until the stretch
// ends. The flag is set before the caller rebinds, so a failed rebind is not repeated either.
bool Standby::SilentRebindDue(const EngineView& e, TimePoint t) {
  StateLock lock(e.mu);
  if (e.session != e.generation) return false;
  auto [quiet, stretch] = e.mon.unanswered.unansweredFor(t);
  if (!stretch) {
    silentRebindDone = false;
    return false;
  }
  if (e.consumerWatch && e.everConnected && !on && !silentRebindDone &&
      quiet >= kSilentRebindAfter) {
    silentRebindDone = true;
    return true;
  }
  return false;
}

// A true answer also books the next rebind, counted from `t` and not from the missed due time, so
// a late check causes no burst.
bool Standby::RebindDue(const EngineView& e, TimePoint t) {
  StateLock lock(e.mu);
  if (e.session != e.generation || !(on || held)) return false;
  if (!rebindAt || t < *rebindAt) return false;
  Duration next = nextRebindWait(rebindWait);
  rebindWait = next;
  rebindAt = t + next;
  return true;
}

// `rebindWait` holds the wait already booked; RebindDue doubles it, so the second rebind comes 40
// s after the first.
void Standby::RestartRebind(const StateLock&, TimePoint t) {
  rebindWait = kFirstRebind;
  rebindAt = t + kFirstRebind;
}

// Standby and hold share one schedule, so it is cleared only when no standby still uses it.
void Standby::EndHold(const StateLock&) {
  if (!held) return;
  held = false;
  if (!on) {
    rebindAt.reset();
    rebindWait = Duration{};
  }
}

}  // namespace quarn::vpn
