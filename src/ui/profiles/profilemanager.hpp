#pragma once
// The management window of the saved profiles, their removal, the delete confirmation
// and the rename dialog. Lives as long as the main window. GTK thread.
#include <functional>
#include <memory>
#include <vector>

#include "config/environment.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/modal.hpp"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace quarn::ui {

class WindowHost;
class CardTransfer;
class HomeController;
class KillSwitchSetting;

class ProfileManager {
 public:
  struct Peers {
    KillSwitchSetting& killSwitch;
    HomeController& home;
    CardTransfer& transfer;
  };

  // `visible` lists the profiles shown in this environment and session.
  ProfileManager(WindowHost& screen, WindowOwners own,
                 std::function<std::vector<tunnels::SavedTunnel>()> visible, Peers peers);
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  // The management window.
  void open();
  // The drawer's removal of the selected profile.
  void removeSelected();
  // Remembers the removal of a home profile and tells the service in the background that
  // this device left the node; nothing for other profiles.
  void releaseHomeDevice(const tunnels::SavedTunnel& profile);
  // Removes a user-removable profile: home release, store, kill switch, selections, reload.
  void drop(const tunnels::SavedTunnel& profile);
  // An in-window card; `action` runs only when the user confirms.
  void confirmDelete(std::function<void()> action, const tunnels::SavedTunnel& profile);
  // The rename dialog of an imported profile; `after` (may be empty) runs after a rename.
  void showRename(std::function<void()> after, const tunnels::SavedTunnel& profile);

  // The open management window, or nullptr.
  Gtk::Window* window() const { return win_; }
  // Where cards show: the management window while it is open, else `main`.
  ModalHost& cardsOr(ModalHost& main) { return host_.overlay != nullptr ? host_ : main; }

 private:
  WindowHost& screen_;
  WindowOwners own_;
  std::function<std::vector<tunnels::SavedTunnel>()> visible_;
  Peers peers_;
  ModalHost host_;              // set while the management window is open
  Gtk::Window* win_ = nullptr;  // the open management window
};

}  // namespace quarn::ui
