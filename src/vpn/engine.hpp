#pragma once
// The tunnel engine as the window holds it, so that window tests can run against a fake.
// `Manager` is the real one; see tunnel.hpp for its locks, threads and callbacks.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "vpn/hooks.hpp"
#include "vpn/state.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

// A tunnel found running, which this engine may not have started.
struct ExistingTunnel {
  std::string conf;      // its runtime configuration ("" when unreadable)
  bool running = false;  // the interface exists
};

class Engine {
 public:
  virtual ~Engine() = default;

  virtual vpn::State State() const = 0;
  virtual vpn::Health Health() const = 0;
  virtual bool EverConnected() const = 0;
  virtual bool Standby() const = 0;
  virtual bool NoTraffic() const = 0;
  virtual bool KillSwitchHeld() const = 0;
  virtual bool XrayActive() const = 0;
  virtual ConnectFailure Failure() const = 0;
  virtual void SetFailure(ConnectFailure f) = 0;
  virtual bool EngineAvailable() const = 0;

  virtual void SetConnectCallbacks(std::function<void(bool)> on_slow,
                                   std::function<void()> on_failed) = 0;
  virtual void SetStuckCallback(std::function<void()> on_stuck) = 0;
  virtual void SetNoTrafficCallback(std::function<void(bool)> on_no_traffic) = 0;
  virtual void SetDataProbe(std::vector<std::string> urls) = 0;

  virtual Status ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                             bool kill_switch) = 0;
  // `ConnectWith` for a task that may be cancelled: a start whose `ctx` ends before it
  // is done counts as overtaken (`Manager`). This default only refuses an ended `ctx`.
  virtual Status ConnectWithin(const Context& ctx, std::string_view conf,
                               const std::vector<std::string>& probes, bool kill_switch) {
    if (auto err = ctx.Err()) return Fail(*err);
    return ConnectWith(conf, probes, kill_switch);
  }
  virtual Status ConnectXray(const xray::Profile& profile, const std::string& tunnel_id,
                             const std::vector<std::string>& probes, bool kill_switch) = 0;
  virtual Status Disconnect() = 0;
  virtual Status DisconnectKeepingBlock() = 0;
  virtual Status SetKillSwitch(bool on) = 0;

  virtual void ArmStaleGuard(std::function<Duration()> window, std::function<void()> on_stale) = 0;
  virtual void ArmConsumerStaleGuard(std::function<Duration()> window,
                                     std::function<void()> on_stale) = 0;
  virtual void ArmStandby(std::function<Duration()> window, std::function<void(bool)> on_standby,
                          std::function<void()> on_stale) = 0;

  // A tunnel left running by an earlier run: take it over, or take it down.
  virtual ExistingTunnel Existing() const = 0;
  virtual void Adopt(const std::vector<std::string>& probes, bool kill_switch) = 0;
  virtual Status DropExisting() = 0;
  // `DropExisting` on a task of its own; `done` gets its result on that task. A connect
  // asked meanwhile waits until the teardown has finished.
  virtual void StartDropExisting(std::function<void(Status)> done) = 0;
  // Blocks until no teardown started by `StartDropExisting` runs. Not from an engine
  // callback.
  virtual void WaitForDrop() const = 0;
};

}  // namespace quarn::vpn
