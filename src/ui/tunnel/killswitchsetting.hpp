#pragma once
// The kill-switch setting of the main window: the drawer's row, the connected home's
// banner, the confirmation, and the engine's side of a change. GTK thread.
#include <functional>
#include <string>

#include "tunnels/killswitches.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "vpn/screen.hpp"
#include "vpn/state.hpp"

namespace Gtk {
class Widget;
}

namespace quarn::ui {

class KillSwitchRow;
class KillSwitchBanner;

class KillSwitchSetting {
 public:
  KillSwitchSetting(WindowHost& host, WindowOwners own, ConnectRoad& road);
  KillSwitchSetting(const KillSwitchSetting&) = delete;
  KillSwitchSetting& operator=(const KillSwitchSetting&) = delete;

  Gtk::Widget* buildKillSwitchRow();
  Gtk::Widget* buildKillSwitchBanner();
  void refreshKillSwitchRow();
  void applyKillSwitchBanner(vpn::State state, const vpn::Screen& screen);
  bool selectedKillSwitch() const;
  bool killSwitchFor(const tunnels::SavedTunnel& p) const;
  void forgetKillSwitch(const std::string& id);
  void onKillSwitchToggled(bool on);
  void confirmKillSwitch(std::function<void()> onConfirm);
  void setKillSwitch(bool on, const tunnels::SavedTunnel& profile);
  // The engine's side of a kill-switch change of `id`, as its setting now stands.
  void applyKillSwitch(const std::string& id);
  // `on_worker`: the engine's part runs on a worker, as an operation of the road.
  void applyKillSwitchChange(bool on, const tunnels::SavedTunnel& profile, bool on_worker);
  // The banner's turn-off with no profile, held until the road was clear.
  void removeBlockWhenDown();
  void onKillSwitchTurnOff();
  void onKillSwitchReconnect();

  // The current view's row and banner (owned by their parents), or nullptr.
  KillSwitchRow* row() const { return ksRow_; }
  KillSwitchBanner* banner() const { return ksBanner_; }

 private:
  WindowHost& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  KillSwitchRow* ksRow_ = nullptr;
  KillSwitchBanner* ksBanner_ = nullptr;
};

// The kill-switch settings as the profile store carries them over renamed ids.
struct SettingsKillSwitches : tunnels::KillSwitches {
  bool IsOn(const std::string& id) override;
  void Set(const std::string& id, bool on) override;
};

}  // namespace quarn::ui
