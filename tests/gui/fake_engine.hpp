#pragma once
// A tunnel engine for window tests: records every call, answers from its fields, and
// fires its callbacks from a thread of its own, as the real engine does.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vpn/engine.hpp"

namespace quarn::testkit {

class FakeEngine : public vpn::Engine {
 public:
  explicit FakeEngine(std::function<void(vpn::State)> on_change);
  ~FakeEngine() override;

  // Engines made in this process.
  static int Made();

  // Sets the state and calls the state callback on a new thread, which has ended when
  // this returns; the id of that thread.
  std::thread::id FireState(vpn::State s);
  std::thread::id FireSlow(bool slow);
  // Also what NoTraffic answers from then on.
  std::thread::id FireNoTraffic(bool stuck);
  // The calls that change something, by name ("ConnectWith", "Disconnect", ...).
  std::vector<std::string> Calls() const;

  vpn::State State() const override;
  vpn::Health Health() const override;
  bool EverConnected() const override;
  // Whether the last FireStandby entered standby; a disconnect leaves it, as the engine's
  // teardown does.
  bool Standby() const override { return standby_; }
  bool NoTraffic() const override;
  bool KillSwitchHeld() const override;
  bool XrayActive() const override;
  void SetKillSwitchHeld(bool on);
  // What the next SetKillSwitch calls and adoptions answer for the block (a refused prompt).
  void SetKillSwitchResult(Status st);
  // What ConnectXray answers; a success makes the engine run Xray.
  void SetXrayResult(Status st);
  // The server addresses of each ConnectXray call, and the threads they ran on.
  std::vector<std::string> XrayCalls() const;
  std::vector<std::thread::id> XrayThreads() const;
  // The stuck, standby and stale callbacks (the last two as armed), on a thread of their own.
  std::thread::id FireStuck();
  std::thread::id FireStandby(bool on);
  std::thread::id FireStale();
  // The stale window the last armed guard was given (zero when none).
  vpn::Duration StaleWindow() const;
  vpn::ConnectFailure Failure() const override;
  void SetFailure(vpn::ConnectFailure f) override;
  bool EngineAvailable() const override;
  void SetEngineAvailable(bool on);
  // What the next ConnectWith calls answer.
  void SetConnectResult(Status st);
  // What the next Disconnect calls answer; a failed one leaves the state as it was. A
  // teardown that ends a session reports Disconnected (the state callback on a thread of
  // its own), as the engine's does.
  void SetDisconnectResult(Status st);
  // ConnectWith and ConnectXray enter Connecting (with the state callback) as the real
  // engine does. While held, they wait until ReleaseConnects, or until a Disconnect (or
  // DisconnectKeepingBlock) cancels them: they answer an error, and the teardown
  // returns once they have.
  void HoldConnects();
  void ReleaseConnects();
  // From now on a start that succeeds reports Connected at once, as a switch's handshake
  // would (its state callback called); else it stays Connecting until FireState.
  void SetHandshakeOnStart(bool on);
  // While held, Disconnect and DisconnectKeepingBlock wait until ReleaseDisconnects.
  void HoldDisconnects();
  void ReleaseDisconnects();
  // From now on the engine's operations share one lock, as the real engine's do: each
  // teardown holds it for `down` (its privileged command), and SetKillSwitch and the
  // starts wait for it.
  void ShareOneLock(std::chrono::milliseconds down);
  // The threads SetKillSwitch ran on, in order.
  std::vector<std::thread::id> KillSwitchThreads() const;
  struct ConnectCall {
    std::string conf;
    std::vector<std::string> probes;
    bool killSwitch = false;
    std::thread::id thread;
  };
  std::vector<ConnectCall> ConnectCalls() const;

  void SetConnectCallbacks(std::function<void(bool)> on_slow,
                           std::function<void()> on_failed) override;
  void SetStuckCallback(std::function<void()> on_stuck) override;
  void SetNoTrafficCallback(std::function<void(bool)> on_no_traffic) override;
  void SetDataProbe(std::vector<std::string> urls) override;

  Status ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                     bool kill_switch) override;
  Status ConnectXray(const xray::Profile& profile, const std::string& tunnel_id,
                     const std::vector<std::string>& probes, bool kill_switch) override;
  Status Disconnect() override;
  Status DisconnectKeepingBlock() override;
  Status SetKillSwitch(bool on) override;

  void ArmStaleGuard(std::function<vpn::Duration()> window,
                     std::function<void()> on_stale) override;
  void ArmConsumerStaleGuard(std::function<vpn::Duration()> window,
                             std::function<void()> on_stale) override;
  void ArmStandby(std::function<vpn::Duration()> window, std::function<void(bool)> on_standby,
                  std::function<void()> on_stale) override;

  vpn::ExistingTunnel Existing() const override;
  // What engines made from now on find running at start; with `hold_drop` their
  // StartDropExisting waits (on its task) until ReleaseDrop.
  static void SetStartExisting(vpn::ExistingTunnel t, bool hold_drop = false);
  // What engines made from now on answer for the block, as SetKillSwitchResult.
  static void SetStartKillSwitchResult(Status st);
  void ReleaseDrop();
  void Adopt(const std::vector<std::string>& probes, bool kill_switch) override;
  Status DropExisting() override;
  void StartDropExisting(std::function<void(Status)> done) override;
  void WaitForDrop() const override {}

 private:
  void record(std::string call);
  std::thread::id onThread(std::function<void()> fn);
  // Calls the flag callback `cb` with `value` on a new thread.
  std::thread::id fireFlag(std::function<void(bool)> FakeEngine::*cb, bool value);
  std::thread::id fireVoid(std::function<void()> FakeEngine::*cb);
  // A start's Connecting: the state callback to call (outside the lock) when it changed.
  std::function<void(vpn::State)> enterConnectingLocked();
  // A teardown's end of the session: the state callback to call (outside the lock) when
  // the state changed.
  std::function<void(vpn::State)> enterDisconnectedLocked();
  // A start's wait while held, and its answer.
  Status finishStart(const Status& answer);
  // A teardown cancels the start running and waits until it has returned.
  void cancelStartLocked(std::unique_lock<std::mutex>& lock);

  // An operation's turn under ShareOneLock; empty when the operations do not share it.
  std::unique_lock<std::mutex> turn();

  std::mutex opLock_;                // what the operations share under ShareOneLock
  std::atomic<bool> shared_{false};  // set once by ShareOneLock
  std::atomic<int64_t> downMs_{0};   // how long a teardown holds the lock
  mutable std::mutex mu_;            // guards every field below
  vpn::State state_ = vpn::Disconnected;
  bool ever_ = false;
  bool noTraffic_ = false;
  vpn::ConnectFailure failure_ = vpn::FailureNone;
  std::vector<std::string> calls_;
  std::function<void(vpn::State)> onChange_;
  std::function<void(bool)> onSlow_;
  std::function<void()> onFailed_;
  std::function<void()> onStuck_;
  std::function<void(bool)> onNoTraffic_;
  bool available_ = true;
  Status connectResult_;
  Status disconnectResult_;
  bool held_ = false;
  bool handshake_ = false;
  int starts_ = 0;        // starts begun
  int cancelled_ = 0;     // starts up to this one were cancelled by a teardown
  bool running_ = false;  // a start has not returned yet
  std::vector<std::thread::id> xrayThreads_;
  bool downHeld_ = false;
  std::condition_variable released_;
  std::vector<ConnectCall> connectCalls_;
  vpn::ExistingTunnel existing_;
  bool dropHeld_ = false;
  bool held_ks_ = false;
  bool xray_ = false;
  Status ksResult_;
  Status xrayResult_;
  std::vector<std::string> xrayCalls_;
  std::vector<std::thread::id> ksThreads_;
  std::function<void(bool)> onStandby_;
  std::atomic<bool> standby_{false};
  std::function<void()> onStale_;
  std::function<vpn::Duration()> staleWindow_;
};

}  // namespace quarn::testkit
