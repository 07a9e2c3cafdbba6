#pragma once
// The tunnel engine: at most one tunnel at a time, brought up from a configuration text
// as the interface "quarn" through "pkexec awg-quick up" on a private runtime copy, and
// taken down again. One `Manager` per main window.
//
// Locks: `ifaceOp_` (the interface lock) serialises the engine's own interface commands;
// `mu_` (the state lock) guards every other field. `ifaceOp_` is always taken before
// `mu_`, and `mu_` is never held while a command, a probe or a callback runs.
//
// Callbacks: no callback runs while the engine holds `sessionOp_`, `ifaceOp_` or `mu_`.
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
// Tunnel operations run one at a time (`sessionOp_`): connects, disconnects, kill-switch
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
#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/threads.hpp"
#include "vpn/engine.hpp"
#include "vpn/hooks.hpp"
#include "vpn/monitor.hpp"
#include "vpn/state.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

class Manager : public Engine, public std::enable_shared_from_this<Manager> {
  struct Private {};

 public:
  using StateCallback = std::function<void(vpn::State)>;

  // Use `NewManager`.
  Manager(Private, StateCallback on_change, std::shared_ptr<const System> sys);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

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
  // No kill switch.
  Status ConnectVia(std::string_view conf, const std::vector<std::string>& probes);
  // Tears whatever runs down and removes the kill-switch block. A start in flight is
  // cancelled and waited for.
  Status Disconnect();
  // Tears whatever runs down and leaves the block in place; as `Disconnect` for a start.
  Status DisconnectKeepingBlock();
  // Turns the kill switch of the running session on or off, after a start in flight.
  Status SetKillSwitch(bool on);

  // The stale guard of the health monitor (monitor.cpp).
  void ArmStaleGuard(std::function<Duration()> window, std::function<void()> on_stale);
  void ArmConsumerStaleGuard(std::function<Duration()> window, std::function<void()> on_stale);
  // The data watch (monitor.cpp).
  void SetDataProbe(std::vector<std::string> urls);
  void SetNoTrafficCallback(std::function<void(bool)> on_no_traffic);
  bool NoTraffic() const;

  // Standby (standby.cpp).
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
  // Whether the calling thread holds the state lock of some engine.
  static bool StateLockHeldHere();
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

  // Holds `mu_` and marks the calling thread as holding it, so that a callback or a wait
  // for `ifaceOp_` under it is caught.
  class StateLock {
   public:
    explicit StateLock(const Manager& m);
    ~StateLock();
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void unlock();

   private:
    std::unique_lock<std::mutex> lock_;
  };
  static bool stateLockHeld();

  // Counts a connect or teardown asked; the number is the request's own. Before
  // `sessionOp_` is taken, so that a running start sees it.
  uint64_t request() { return ++requests_; }
  // A request newer than `mine` was asked, or the context of the request ended.
  bool overtaken(uint64_t mine, const Context* ctx = nullptr) const {
    return requests_.load() != mine || (ctx != nullptr && ctx->Done());
  }
  Status connectWith(const Context* ctx, std::string_view conf,
                     const std::vector<std::string>& probes, bool kill_switch);

  // What a start did to the kill-switch block, for the end of one that fails.
  struct StartBlock {
    bool asked = false;            // the start runs under the kill switch
    bool markedBefore = false;     // a block was marked once whatever ran was down
    bool mayHaveLoaded = false;    // a step of this start may have put a block in
    bool removeOnFailure = false;  // the transport takes the block away after this failure
  };
  // The steps in which the two transports' starts differ. Each runs on the caller's
  // thread with `sessionOp_` held.
  struct StartSteps {
    // Writes what the start needs and prepares the block; `kConnectCancelled` when the
    // start was overtaken meanwhile.
    std::function<Status(StartBlock&)> prepare;
    // The new session's fields; `mu_` held.
    std::function<void()> beginLocked;
    // The privileged start.
    std::function<Status(StartBlock&)> up;
    // After a failed up: takes away what `prepare` left and the session's fields.
    std::function<void()> undo;
    // The error a failed up returns; the command's own when unset.
    std::function<Status(Status)> failure;
  };
  // A start of either transport, request `mine`, once the checks that refuse it outright
  // have passed. On every failure and cancel it ends through `settleFailedStart`.
  Status startSession(uint64_t mine, const Context* ctx, bool kill_switch, const StartSteps& steps);
  // The end of a start that brought no tunnel up: the block marker, the kill-switch flag
  // and the state set together from the block in force, asked of the system where it
  // can tell and else judged from what the start ran. A cancelled start takes no block
  // away: the request that overtook it decides; but one that only this start may have
  // put in and the system cannot show goes as after a failure.
  void settleFailedStart(const StartBlock& b, bool cancelled);

  void set(vpn::State s);
  // As `set`, for the monitor of `session`: false, and nothing changed, once that
  // session ended.
  bool setHealth(uint64_t session, vpn::State s, vpn::Health h);
  // Sends the state callbacks for the changes recorded under `mu_` (`unsent_`).
  void notify();
  Status disconnect(bool keep_block);
  Status tearDownTunnel();
  // The teardown after its monitor stopped with generation `mine`. It leaves the rest
  // to a teardown or connect that began meanwhile, and says so in `taken_over`.
  Status finishTearDown(uint64_t mine, bool* taken_over);
  // `Disconnect` on behalf of the monitor of `session`, which gave up, storing
  // `failure` when given; false, with nothing done, when the session already ended.
  bool endSession(uint64_t session, std::optional<ConnectFailure> failure);
  // Holds `sessionOp_` or `ifaceOp_`. The callbacks a thread makes meanwhile wait in a
  // queue of that thread; they are sent in order once it holds no operation lock.
  class OpLock {
   public:
    explicit OpLock(std::mutex& m);
    ~OpLock();
    OpLock(const OpLock&) = delete;
    OpLock& operator=(const OpLock&) = delete;
    void lock();
    void unlock();

   private:
    std::unique_lock<std::mutex> lock_;
  };
  static bool opLockHeld();
  // Queues `f` until the calling thread holds no operation lock.
  static void later(std::function<void()> f);
  // Calls a callback when set; never with the state lock held, and once the calling
  // thread holds no operation lock.
  template <class F, class... A>
  static void call(const F& f, A&&... a) {
    assert(!stateLockHeld());
    if (!f) return;
    if (opLockHeld()) {
      later([f, ... a = std::decay_t<A>(std::forward<A>(a))] { f(a...); });
      return;
    }
    f(std::forward<A>(a)...);
  }
  // A start lets `op` go while it sends the callbacks made so far (its Connecting among
  // them); false when a newer request or the end of `ctx` overtook it meanwhile. Then
  // the start has nothing running, and the state is left to the newer request.
  bool announceStart(OpLock& op, uint64_t mine, const Context* ctx);
  // With `op` held: waits, `op` let go, while a start on another thread announces itself,
  // so that an operation that follows a start comes after the whole of it.
  void waitOutStarts(OpLock& op);

  // Resets the fields of a new session (a connect or an adoption); mu_ held.
  void beginSessionLocked(const std::vector<std::string>& probes, bool kill_switch);
  // The Xray session of `profile` (checked): its fields of a start or an adoption; mu_
  // held (xray.cpp).
  void adoptXrayLocked(const xray::Profile& profile);
  // startMonitor, or only its mark when a test asked for that.
  void watchSession();
  // monitor.cpp
  void startMonitor();
  // The generation after the stop.
  uint64_t stopMonitor();
  // Stops the monitor of `session` only; nullopt when that session already ended.
  std::optional<uint64_t> stopMonitorOf(uint64_t session);
  void clearSlow();
  void resetProbePacingLocked();
  void resetWatchesLocked(std::string_view conf);
  void clearTunnelProbeLocked();
  // standby.cpp. Those taking a session act for that session's monitor only.
  void leaveStandby();
  void noteProbeAddr(uint64_t session, const std::string& addr);
  // Whether standby holds (false: give up). Takes `ifaceOp_`.
  bool enterStandbyIn(uint64_t session, const Context& ctx);
  // True once the engine no longer stands by; no session: whichever runs.
  bool leaveStandbyIn(std::optional<uint64_t> session, const Context& ctx);
  void noteStandbyNetwork(uint64_t session, TimePoint t);
  Duration standbyProbeWait(TimePoint t) const;
  // Whether the helper gave the tunnel a new local port. Takes `ifaceOp_`.
  bool rebindIn(uint64_t session, const Context& ctx, const char* reason);
  bool silentRebindDue(uint64_t session, TimePoint t);
  bool standbyRebindDue(uint64_t session, TimePoint t);
  void restartStandbyRebindLocked(TimePoint t);
  // datawatch.cpp: one cycle of the data watch; false ends it.
  bool watchDataCycle(uint64_t session, const Context& ctx);
  void noteNoTraffic(bool became_stuck, bool cleared);
  // Forgets standby and hold; the standby callback to call with false when a standby
  // ended.
  std::function<void(bool)> dropStandbyLocked();
  void endHoldLocked();

  const std::shared_ptr<const System> sys_;

  // One tunnel operation at a time: held by every connect, teardown, kill-switch change
  // and adoption, and by the monitor's own give-up; taken before the other locks.
  std::mutex sessionOp_;
  // Connects and teardowns asked so far. A start is cancelled once a newer one is asked.
  std::atomic<uint64_t> requests_{0};

  // The threads of starts that announce themselves (`announceStart`), guarded by
  // `gapMu_`; `gapDone_` tells when one ends.
  std::mutex gapMu_;
  std::condition_variable gapDone_;
  std::vector<std::thread::id> announcing_;

  mutable std::mutex ifaceOp_;     // the interface lock; taken before mu_
  mutable std::mutex mu_;          // guards every field below
  uint64_t session_ = 0;           // the session generation
  std::deque<vpn::State> unsent_;  // state changes recorded, not yet sent to `onChange_`
  bool notifying_ = false;         // a thread is sending state callbacks
  vpn::State state_ = Disconnected;
  vpn::Health health_ = HealthUnknown;
  ConnectFailure failure_ = FailureNone;
  StateCallback onChange_;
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
  bool killSwitch_ = false;
  bool standbyArmed_ = false;
  bool standby_ = false;
  std::function<void(bool)> onStandby_;
  std::vector<std::string> probeAddrs_;
  bool consumerWatch_ = false;
  std::optional<TimePoint> standbySince_;
  std::string standbyNet_;
  bool silentRebindDone_ = false;
  std::optional<TimePoint> standbyRebindAt_;
  Duration standbyRebindWait_{};
  bool held_ = false;
  std::vector<std::string> dataURLs_;
  std::function<void(bool)> onNoTraffic_;
  std::optional<xray::Profile> xray_;
  Duration connectBudget_{};  // zero: 20 s
  bool stuckFired_ = false;
  MonitorState mon_;  // probes and watches of the session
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
// Gives the traffic back to a tunnel an earlier run left standing by.
void recoverStandby(const System& s = *CurrentSystem());
// Takes the AmneziaWG tunnel down: the tunnel-down helper when installed, else
// "awg-quick down" on `conf_path`.
Status tearDown(const std::string& conf_path, const System& s = *CurrentSystem());

}  // namespace quarn::vpn
