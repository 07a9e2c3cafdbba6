#pragma once
// The window's Xray fallback: the memory of which method worked on which network, the
// one Xray try of each connect, the service's Xray profile fetched ahead or on a failure,
// and the move of a stuck connect behind the kill switch. Lives as long as the window
// and reaches it only through what it paints. GTK thread.
#include <functional>
#include <memory>
#include <string>

#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/records.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "xray/memory.hpp"
#include "xray/profile.hpp"

namespace quarn::ui {

class KillSwitchSetting;
class ServerSwitch;
// The Xray fallback attempt of the window.
struct XrayState {
  std::shared_ptr<xray::Memory> mem;  // opened on first use
  xray::Attempt attempt;
  bool fetching = false;
  std::string fetchingFor;  // the profile the request in flight is for
  Generation gen;
};

class XrayFallback : public ConfigRefresh::Fallback {
 public:
  XrayFallback(ScreenPaint& host, WindowOwners own, ConnectRoad& road, ConfigRefresh& refresh,
               KillSwitchSetting& kill_switch, ServerSwitch& server_switch);
  XrayFallback(const XrayFallback&) = delete;
  XrayFallback& operator=(const XrayFallback&) = delete;

  const XrayState& state() const { return xr_; }

  // The engine found a connect behind the kill switch stuck.
  void onConnectStuck();
  // Opened on first use.
  xray::Memory& xrayMem();
  bool xrayEnabled() const;
  // Drops the Xray request in flight, if any.
  void xrayCancel();
  // A user's connect begins a new attempt on the current network.
  void xrayUserConnect();
  // A running Xray tunnel of an earlier run was taken over.
  void xrayAdopted();
  bool xrayAttemptActive() const override;
  // The tunnel now starting is not Xray's.
  void markAttemptInactive();
  // Whether the screen says the other connection method is being tried.
  bool altMethodShown() const;
  bool xrayStartsFirst(const tunnels::SavedTunnel& p);
  // Starts over Xray when the memory says so for this network, else fetches its profile
  // ahead and connects with the refreshed configuration.
  void refreshThenConnect(const tunnels::SavedTunnel& p);
  // Tries Xray once per attempt when it may be tried, else runs `next`.
  void xrayOrElse(const std::string& reason, std::function<void()> next,
                  const tunnels::SavedTunnel& p) override;
  void tryXray(const std::string& reason, bool awgFailed, std::function<void()> next,
               const tunnels::SavedTunnel& p);
  void connectXray(const tunnels::SavedTunnel& p, const xray::Profile& xp);
  void xrayOnConnected();
  void xrayFailedNext(const tunnels::SavedTunnel& p) override;
  void xrayPrefetch(const tunnels::SavedTunnel& p);

 private:
  ScreenPaint& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  ConfigRefresh& refresh_;
  KillSwitchSetting& killSwitch_;
  ServerSwitch& serverSwitch_;
  XrayState xr_;
};

}  // namespace quarn::ui
