#pragma once
// The health monitor of a session. Once a tunnel is up the engine watches it from a task
// of its own: it probes the service through the tunnel in cycles, sets the state and
// health, tells the window when a first connect is slow, gives up a first connect that
// takes too long, restarts a tunnel that keeps failing and carries out the stale guard.
// A failure is confirmed with the in-tunnel probe before a restart, standby or hold.
//
// The monitor works on fields the engine lends it (`EngineView`), always under the
// engine's state lock, which it never holds across a probe, a command or a callback.
// It belongs to one session: every step that would change something first checks,
// under that lock, that its session is still the engine's current one, and once it is
// not the monitor ends having changed nothing.
// Each cycle is one call of `Monitor::cycle`, which gives the wait before the next; the
// task only sleeps through the engine's clock. Stopping the monitor only cancels its
// context: the monitor itself tears the session down at times, so a stop never waits
// for it to end; the engine's task owner joins it when the engine ends.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "vpn/datawatch.hpp"
#include "vpn/debounce.hpp"
#include "vpn/hooks.hpp"
#include "vpn/state.hpp"
#include "vpn/statelock.hpp"
#include "vpn/tunnelprobe.hpp"
#include "vpn/unanswered.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

// What a cycle's failure bookkeeping asks for.
enum class MonitorAction : int {
  ActNone = 0,           // nothing to do this cycle
  ActReconnect = 1,      // restart the tunnel
  ActGiveUp = 2,         // the stale guard ran out: stale callback (or disconnect), end
  ActStandBy = 3,        // the stale guard ran out and standby is armed
  ActLeaveStandby = 4,   // a probe answered while standing by
  ActHold = 5,           // the kill switch holds the failing tunnel
  ActConfirm = 6,        // ask the in-tunnel probe first
  ActConfirmWindow = 7,  // the stale window ran out: confirm before acting
};
using enum MonitorAction;

// The monitor's own fields of a session, kept in the engine and guarded by its state
// lock.
struct MonitorState {
  TunnelProbe probe;                          // the in-tunnel probe's targets
  UnansweredWatch unanswered;                 // traffic sent without an answer
  std::optional<TimePoint> lastTunnelAnswer;  // the last in-tunnel answer
  std::optional<TimePoint> lastConfirm;       // the last confirmation asked
  Debounce green;                             // keeps Connected through short failures
  NoTrafficWatch dataWatch;                   // the data watch's record
  TunnelRoutes routes;                        // what the tunnel carries
  std::optional<uint64_t> lastRx;             // the received bytes at the last cycle
  std::optional<TimePoint> lastRxRise;        // when they last rose

  // Forgets the proofs and the data watch, so that the next ones are asked afresh.
  void ResetPacing(const StateLock&);
  // The watches of a new session of `conf` (empty for an Xray or adopted one).
  void ResetWatches(const StateLock&, std::string_view conf);
  void ClearTunnelProbe(const StateLock&);
};

// How long a handshake with the peer, an in-tunnel answer or bytes received from the
// peer prove that the tunnel carries (WireGuard rekeys a used session every 2 minutes).
// A setting, so that tests can shorten it.
Duration& CarryProofFresh();

// What the in-tunnel probe found, and when.
struct TunnelAnswer {
  ProbeResult result = ProbeUnknown;
  TimePoint at;
};

// Steps of standby, rebind and hold that the cycles call. An empty one behaves as when
// no standby helper is installed.
struct StandbySteps {
  std::function<bool(const Context&)> enterStandbyIn;  // empty: false
  std::function<bool(const Context&)> leaveStandbyIn;  // empty: true
  std::function<void(const std::string&)> noteProbeAddr;
  std::function<void(TimePoint)> noteStandbyNetwork;
  std::function<Duration(TimePoint)> standbyProbeWait;               // empty: 2 s
  std::function<bool(TimePoint)> silentRebindDue;                    // empty: false
  std::function<bool(TimePoint)> standbyRebindDue;                   // empty: false
  std::function<bool(const Context&, const char* reason)> rebindIn;  // empty: false
  // Rebinds and asks the tunnel again; empty: unknown, now.
  std::function<TunnelAnswer(const Context&)> retryFromFreshPort;
  // State lock held.
  std::function<void(TimePoint)> restartStandbyRebindLocked;
  std::function<void()> endHoldLocked;  // empty: `held` cleared
};

// The engine's fields and operations the monitor uses. Fields are guarded by `mu`; the
// operations are called without it and act for the monitor's own session only.
struct EngineView {
  const System& sys;
  std::mutex& mu;           // the state lock
  std::mutex& ifaceOp;      // the interface lock, taken before `mu`
  const uint64_t& session;  // the engine's current session generation
  uint64_t generation;      // the monitor's own session
  const vpn::State& state;
  bool& everConnected;
  std::optional<TimePoint>& failingSince;
  std::optional<TimePoint>& lastReconnect;
  std::optional<TimePoint>& connectStart;
  const Duration& connectBudget;  // zero: 20 s
  bool& slowFired;
  bool& stuckFired;
  const bool& killSwitch;
  const std::vector<std::string>& probes;
  const std::function<Duration()>& staleWindow;
  const std::function<void()>& onStale;
  bool& staleFired;
  const bool& consumerWatch;
  const bool& standby;
  const bool& standbyArmed;
  bool& held;
  std::string& standbyNet;
  const std::vector<std::string>& probeAddrs;
  const std::optional<xray::Profile>& xray;
  const std::string& confPath;
  const std::function<void(bool)>& onSlow;
  const std::function<void()>& onFailed;
  const std::function<void()>& onStuck;
  MonitorState& mon;

  // False once the session ended (nothing changed).
  std::function<bool(vpn::State, vpn::Health)> setHealth;
  // Disconnects the session, storing the failure when given; false when it had ended.
  std::function<bool(std::optional<ConnectFailure>)> endSession;
  StandbySteps steps;
};

// No network: no network; else lost once the session had answered; else unknown.
vpn::Health deriveHealth(bool network, bool ever_connected);

class Monitor {
 public:
  explicit Monitor(EngineView view) : e_(std::move(view)) {}

  // Cycles until the context ends or a cycle ends the monitor.
  void run(const Context& ctx);
  // One cycle: the wait before the next, or none when the monitor ends.
  std::optional<Duration> cycle(const Context& ctx);

  MonitorAction noteConnectivity(bool answered, TimePoint now);
  void noteNoNetwork();
  // True: end the monitor.
  bool handleFailure(const Context& ctx);
  // True: give the first connect up.
  bool checkConnectTimeout();
  void failConnect(const Context& ctx);
  void clearSlow();
  void reconnect(const Context& ctx);
  void fireStale();
  // The counters read before the TCP probe; the probe's own bytes are skipped.
  void observeCounters(const Counters& before, TimePoint t);
  Reach probeVia(const Context& ctx, const std::vector<std::string>& targets);
  // Whether the tunnel is shown to carry, once `reach` answered: through the tunnel, or
  // beside it with a fresh proof from the tunnel itself (asked for when none is at hand).
  bool carries(const Context& ctx, const Reach& reach, TimePoint now);
  // Keeps the time the tunnel last received bytes.
  void noteReceived(const Counters& c, TimePoint now);

  // Failure confirmation (confirm.cpp).
  MonitorAction afterFailure(const Context& ctx, TimePoint t);
  MonitorAction confirm(const Context& ctx, bool at_window);
  MonitorAction standByOnLocked(uint64_t epoch, ProbeResult r, bool at_window);
  bool mayStandBy(uint64_t epoch);
  bool mayStandByLocked(uint64_t epoch) const;
  TunnelAnswer tunnelStillAnswers(const Context& ctx);
  // Rebinds on a fresh local port, waits 4 s and asks the tunnel again; unknown when no
  // rebind was made.
  TunnelAnswer retryFromFreshPort(const Context& ctx);
  // The in-tunnel probe of the running session; records an answer as a proof.
  TunnelAnswer askTunnel(const Context& ctx);

 private:
  // The monitor's session is still the engine's (state lock held, or not).
  bool currentLocked() const { return e_.session == e_.generation; }
  bool current();
  void endHoldLocked();
  EngineView e_;
};

}  // namespace quarn::vpn
