#pragma once
// The window's connect flow: the one TunnelControl. It holds the engine's connect and
// teardown, the press's gates and waits, and calls the features a start or an end
// touches. GTK thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "i18n/translator.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/tunnelcontrol.hpp"
#include "vpn/engine.hpp"

namespace quarn::ui {

class WindowHost;
class ConfigRefresh;
class HomeController;
class KillSwitchSetting;
class MfaController;
class ReclaimFlow;
class ServerSwitch;
class SharedProfileGate;
class StandbyNotice;
class XrayFallback;

class ConnectFlow final : public TunnelControl {
 public:
  // The features the flow calls, which call it in turn: bound once all exist, before the
  // window shows.
  struct Peers {
    ConfigRefresh& configRefresh;
    XrayFallback& xray;
    HomeController& home;
    SharedProfileGate& sharedProfileGate;
    KillSwitchSetting& killSwitch;
    ServerSwitch& serverSwitch;
    ReclaimFlow& reclaim;
    MfaController& mfa;
    StandbyNotice& standby;
  };

  ConnectFlow(WindowHost& host, const i18n::Translator& tr, std::shared_ptr<tunnels::Store> store,
              std::shared_ptr<vpn::Engine> engine, ConnectRoad& road, Liveness alive);
  ConnectFlow(const ConnectFlow&) = delete;
  ConnectFlow& operator=(const ConnectFlow&) = delete;
  void bind(const Peers& peers);

  void onConnect() override;
  void connectFlow() override;
  void connectSelected(const tunnels::SavedTunnel& profile) override;
  bool connectTunnel(const tunnels::SavedTunnel& profile,
                     std::function<void(Status)> done) override;
  void runStart(std::function<Status(vpn::Engine&)> start,
                std::function<void(Status)> done) override;
  bool startOnItsWay() const override;
  ProbePlan probesFor(const tunnels::SavedTunnel& profile) const override;
  void disconnect(bool user, std::function<void()> done, std::function<void()> failed) override;
  void endForSwitch(bool keep, std::function<void(Status)> done) override;
  void releaseBlock(std::function<void(Status)> done) override;
  void endWithMessage(const std::string& title, const std::string& body, const std::string& button,
                      bool user) override;
  void startMfa() override;
  void stopMfa() override;
  std::shared_ptr<gateway::Session> mfaSession() const override;
  std::shared_ptr<gateway::HTTPClient> mfaClient() const override;
  void armConsumerStaleGuard() override;
  void armStaleGuard() override;

  // Ends a start that has not reached the engine when its profile is no longer listed:
  // removed, wiped, signed out or in another environment now.
  void endStartsOfGone();

 private:
  // The engine's teardown on a worker, the road's teardown held meanwhile; true on
  // success. A start in flight is cancelled by it; a switching task still running is
  // waited for, and a tunnel it brought back is taken down again.
  void tunnelDown(std::function<void(bool)> done);
  // connectTunnel; a failure shows as FailureGeneric.
  void startTunnel(const tunnels::SavedTunnel& profile);
  void tunnelDownStep(bool again, std::function<void(bool)> done);
  Peers& peers() const { return *peers_; }

  WindowHost& host_;
  const i18n::Translator& tr_;
  std::shared_ptr<tunnels::Store> store_;
  std::shared_ptr<vpn::Engine> engine_;
  ConnectRoad& road_;
  Liveness alive_;
  std::unique_ptr<Peers> peers_;
};

}  // namespace quarn::ui
