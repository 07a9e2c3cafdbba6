#pragma once
// The tunnel engine: at most one tunnel at a time, brought up from a configuration text
// as the interface "quarn" through "pkexec awg-quick up" on a private runtime copy, and
// taken down again. One `Manager` per main window.
//
// Locks: `ifaceOp_` (the interface lock) serialises the engine's own interface commands;
// `mu_` (the state lock) guards the session's state: the fields of `Manager` and of the
// parts it holds (its state report, standby, data watch and Xray session), which take a
// `StateLock` where they need it held. `ifaceOp_` is always taken before `mu_`, and
// `mu_` is never held while a command, a probe or a callback runs.
//
// Callbacks: no callback runs while the engine holds `ops_`, `ifaceOp_` or `mu_`.
// The state, slow, standby and failure callbacks a thread makes while it holds an
// operation lock wait, in order, until it holds none; a start lets its operation go for
// the moment it sends its Connecting, so the window learns it before the privilege
// prompt. So any callback may call back into the engine, on its own thread: a
// Disconnect from a state callback cancels the start that sent it. A public call has
// sent its own callbacks when it returns, unless another thread was sending one (that
// thread sends them). State callbacks are sent one at a time, every change in the order
// it was made, with the state it made, so the last callback always carries the state
// the engine ended in.
//
// A session is counted by a generation that rises whenever its monitor starts or
// stops. The monitor applies a result only while its generation is current, checked
// under `mu_`, so a step that finishes after its session ended changes nothing.
//
// Every public method may be called from any thread. Those that run a privileged
// command block until it ends (the wait includes the privilege prompt).
//
// Threads: the engine's background work (the session's monitor and data watch, the
// start-up teardown) is the tasks of its one owner (`tasks_`). Ending a session cancels
// its monitor without waiting, since the monitor tears sessions down itself; the owner
// joins every task when the engine ends (a task that ends the engine itself aside), and
// the process's end stops them all (core/threads.hpp).
//
// Tunnel operations run one at a time (`ops_`): connects, disconnects, kill-switch
// changes, adoption and the start-up teardown. A connect or teardown asked while a start
// runs cancels that start (a connect refused outright, for a missing program, a hook
// line or an invalid profile, is no request and cancels nothing): the start looks after
// each step that can take long (the initial teardown, the kill-switch preparation, the
// privilege prompt with the up command), takes down what it brought up, and returns
// `kConnectCancelled`; then the newer request runs. So the last request wins, and the
// call that asked it returns only once the start it overtook has ended (one asked while
// the start sends its Connecting may run then, and the start ends on seeing it). A
// kill-switch change or an adoption waits for a running start as a whole and then
// applies to the session it left.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/threads.hpp"
#include "vpn/datawatch.hpp"
#include "vpn/engine.hpp"
#include "vpn/hooks.hpp"
#include "vpn/monitor.hpp"
#include "vpn/operations.hpp"
#include "vpn/standby.hpp"
#include "vpn/state.hpp"
#include "vpn/statelock.hpp"
#include "vpn/statereport.hpp"
#include "vpn/xraysession.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

class Manager : public Engine, public std::enable_shared_from_this<Manager> {
  struct Private {};

 public:
  using StateCallback = StateReport::Callback;

  // Use `NewManager`. Not copied: it owns its locks.
  Manager(Private, StateCallback on_change, std::shared_ptr<const System> sys);
  ~Manager();

  vpn::State State() const;
  // `HealthUnknown` while `Disconnected`.
  vpn::Health Health() const;
  ConnectFailure Failure() const;
  // No callback.
  void SetFailure(ConnectFailure f);
  bool EverConnected() const;
  // The session runs under the kill switch.
  bool KillSwitchHeld() const;
  // A kill-switch block is installed in this boot (from the marker; no lock).
  bool KillSwitchActive() const;
  // "awg-quick" is on the search path.
  bool EngineAvailable() const;
  void SetConnectCallbacks(std::function<void(bool)> on_slow, std::function<void()> on_failed);
  void SetStuckCallback(std::function<void()> on_stuck);

  // Brings the tunnel up from `conf`. Whatever ran is torn down first (its block kept
  // when `kill_switch` is asked for). `probes` are "host:port" targets of the health
  // probe; none means the production API host at 443. A text with a script hook line
  // is refused before anything is touched. Blocks through the privilege prompt, and
  // while another operation runs. `kConnectCancelled` when a newer request overtook it.
  Status ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                     bool kill_switch);
  // As `ConnectWith`; the start is cancelled as well when `ctx` ends before it is done
  // (what it brought up goes down again), and an ended `ctx` starts nothing.
  Status ConnectWithin(const Context& ctx, std::string_view conf,
                       const std::vector<std::string>& probes, bool kill_switch);
  // No targets, no kill switch.
  Status Connect(std::string_view conf);
  // Tears whatever runs down and removes the kill-switch block. A start in flight is
  // cancelled and waited for.
  Status Disconnect();
  // Tears whatever runs down and leaves the block in place; as `Disconnect` for a start.
  Status DisconnectKeepingBlock();
  // Turns the kill switch of the running session on or off, after a start in flight.
  Status SetKillSwitch(bool on);

  // The stale guard of the health monitor.
  void ArmStaleGuard(std::function<Duration()> window, std::function<void()> on_stale);
  void ArmConsumerStaleGuard(std::function<Duration()> window, std::function<void()> on_stale);
  // The data watch.
  void SetDataProbe(std::vector<std::string> urls);
  void SetNoTrafficCallback(std::function<void(bool)> on_no_traffic);
  bool NoTraffic() const;

  // Standby.
  void ArmStandby(std::function<Duration()> window, std::function<void(bool)> on_standby,
                  std::function<void()> on_stale);
  bool Standby() const;
  bool Held() const;

  // The Xray transport (xray.cpp).
  Status ConnectXray(const xray::Profile& profile, const std::string& tunnel_id,
                     const std::vector<std::string>& probes, bool kill_switch);
  bool XrayActive() const;

  // Adoption of a tunnel left running (adopt.cpp).
  ExistingTunnel Existing() const;
  // Takes the running tunnel over as this engine's session; reports nothing (a failing
  // kill-switch install is only logged). A tunnel gone meanwhile leaves it Disconnected.
  void Adopt(const std::vector<std::string>& probes, bool kill_switch);
  Status DropExisting();
  void StartDropExisting(std::function<void(Status)> done);
  void WaitForDrop() const;

#ifdef QUARN_TESTING
  // Whether the monitor of a session is running.
  bool MonitorRunning() const;
  // From now on a session's monitor is only marked as running, with no task: for tests
  // of the engine's own sequence, which a monitor in virtual time would race.
  void MarkMonitorOnlyForTest();
  std::vector<std::string> ProbesForTest() const;
  // Waits until no monitor task of this engine runs. Not from a callback.
  void WaitForMonitorTasksForTest() const;
#endif

 private:
  friend std::shared_ptr<Manager> NewManager(StateCallback, std::shared_ptr<const System>);

  // What a start did to the kill-switch block, for the end of one that fails.
  struct StartBlock {
    bool asked = false;            // the start runs under the kill switch
    bool markedBefore = false;     // a block was marked once whatever ran was down
    bool mayHaveLoaded = false;    // a step of this start may have put a block in
    bool removeOnFailure = false;  // the transport takes the block away after this failure
  };
  // The steps in which the two transports' starts differ. Each runs on the caller's
  // thread with the operation lock held.
  struct StartSteps {
    // Writes what the start needs and prepares the block; `kConnectCancelled` when the
    // start was overtaken meanwhile.
    std::function<Status(StartBlock&)> prepare;
    // The new session's fields; state lock held.
    std::function<void(const StateLock&)> beginLocked;
    // The privileged start.
    std::function<Status(StartBlock&)> up;
    // After a failed up: takes away what `prepare` left and the session's fields.
    std::function<void()> undo;
    // The error a failed up returns; the command's own when unset.
    std::function<Status(Status)> failure;
  };
  // A start of either transport, request `mine`, once the checks that refuse it outright
  // have passed. On every failure and cancel it ends as a start that brought no tunnel
  // up: the block marker, the kill-switch flag and the state set together from the
  // block in force.
  Status startSession(uint64_t mine, const Context* ctx, bool kill_switch, const StartSteps& steps);

  // Tears whatever runs down; the block goes too unless `keep_block`. Operation lock held.
  Status takeDown(bool keep_block);
  // The teardown after its monitor stopped with generation `mine`. It leaves the rest
  // to a teardown or connect that began meanwhile, and says so in `taken_over`.
  Status finishTearDown(uint64_t mine, bool* taken_over);
  // `Disconnect` on behalf of the monitor of `session`, which gave up, storing
  // `failure` when given; false, with nothing done, when the session already ended.
  bool endSession(uint64_t session, std::optional<ConnectFailure> failure);

  // Resets the fields of a new session (a connect or an adoption).
  void beginSessionLocked(const StateLock& lock, const std::vector<std::string>& probes,
                          bool kill_switch);
  // Starts the monitor and the data watch of a new session, or only marks it when a test
  // asked for that (monitor.cpp).
  void startMonitor();
  // Stops the monitor (of `session` only, when given): the generation after the stop,
  // or nullopt when that session already ended.
  std::optional<uint64_t> stopMonitor(std::optional<uint64_t> session = std::nullopt);
  // The fields and steps the monitor of session `gen` works on.
  EngineView lend(uint64_t gen);

  const std::shared_ptr<const System> sys_;
  Operations ops_;

  mutable std::mutex ifaceOp_;  // the interface lock; taken before mu_
  // The state lock: guards the session's fields below, and those of `report_`,
  // `standby_`, `data_` and `xray_`.
  mutable std::mutex mu_;
  StateReport report_;
  uint64_t session_ = 0;  // the session generation
  ConnectFailure failure_ = FailureNone;
  std::function<void(bool)> onSlow_;
  std::function<void()> onFailed_;
  std::function<void()> onStuck_;
  std::string confPath_;
  std::optional<Context> cancel_;  // the running session's monitor context
  bool everConnected_ = false;
  std::optional<TimePoint> failingSince_;
  std::optional<TimePoint> lastReconnect_;
  std::optional<TimePoint> connectStart_;
  bool slowFired_ = false;
  std::vector<std::string> probes_;
  std::function<Duration()> staleWindow_;
  std::function<void()> onStale_;
  bool staleFired_ = false;
  bool consumerWatch_ = false;
  bool killSwitch_ = false;
  Duration connectBudget_{};  // zero: 20 s
  bool stuckFired_ = false;
  MonitorState mon_;  // probes and watches of the session
  vpn::Standby standby_;
  DataWatch data_;
  XraySession xray_;
  bool markMonitorOnly_ = false;

  // Every task of the engine, of kind "monitor" (a session's monitor and data watch) or
  // "drop" (`StartDropExisting`, which a connect waits for). Last, so that it joins them
  // before any field they use goes.
  core::TaskOwner tasks_{"engine"};
};

// A new engine: `Disconnected`, nothing armed, no task started. `sys` is the machine it
// works on for its whole life.
std::shared_ptr<Manager> NewManager(Manager::StateCallback on_change,
                                    std::shared_ptr<const System> sys = CurrentSystem());

// The runtime configuration file: "quarn.conf" in the runtime folder of `s`. Its base
// name names the interface.
std::string confFilePath(const System& s = *CurrentSystem());
// The health probe target used when a connect is given none: the production API host at
// port 443.
std::string defaultProbeTarget();
// The standby helper's words for "on" with the hosts of `addrs` ("ip:port"), each once and
// in order; empty when none is an IP address.
Argv standbyArgs(const std::vector<std::string>& addrs);
// The monitor's pause while standing by, `since` the start or the last network change.
Duration standbyPause(std::optional<TimePoint> since, TimePoint t);
// The wait after a scheduled rebind that waited `wait`: doubled, at most 900 s.
Duration nextRebindWait(Duration wait);
// Takes the AmneziaWG tunnel down: the tunnel-down helper when installed, else
// "awg-quick down" on `conf_path`.
Status tearDown(const std::string& conf_path, const System& s = *CurrentSystem());

}  // namespace quarn::vpn
