#pragma once
// What a feature of the main window is given. The window (ConnectWindow) keeps the
// owners, the screen and the connect road; a feature (the Xray fallback, the home row, the
// server switch, ...) owns its own record and widgets and is handed, in its constructor,
// the owners it holds, the road, the peers it calls and the screen below. GTK thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tunnels/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/owners.hpp"
#include "vpn/state.hpp"

namespace Gtk {
class Window;
}  // namespace Gtk

namespace quarn::ui {

// The screen of the main window is reached through roles, each feature taking only those
// it calls; WindowHost joins them for the features that still take the whole screen.

// What the screen paints: the list read again, the connect button drawn for a state.
class ScreenPaint {
 public:
  virtual void reload() = 0;
  virtual void applyConnectStyle(vpn::State state) = 0;

 protected:
  ~ScreenPaint() = default;
};

// The profile the card shows and how its server is named.
class ScreenShown {
 public:
  // The hidden running profile, else the selected one.
  virtual std::optional<tunnels::SavedTunnel> shownEntry() const = 0;
  virtual std::string displayHost(const tunnels::SavedTunnel& t) const = 0;

 protected:
  ~ScreenShown() = default;
};

// The window itself, for the dialogs kept above it, and the links it opens.
class ScreenFrame {
 public:
  virtual Gtk::Window& window() = 0;
  virtual const Gtk::Window& window() const = 0;
  virtual void openURL(const std::string& url) const = 0;

 protected:
  ~ScreenFrame() = default;
};

// The whole screen of the main window: what it lists and shows, its messages and dialogs,
// and the window itself.
class WindowHost : public ScreenPaint, public ScreenShown, public ScreenFrame {
 public:
  virtual ~WindowHost() = default;

  // The screen state.
  virtual std::vector<tunnels::SavedTunnel> items() const = 0;
  virtual std::string selectedID() const = 0;
  // Sets the selection alone (selectTunnel also stores it and clears the home lines).
  virtual void setSelectedID(const std::string& id) = 0;
  // The selected profile, or none.
  virtual std::optional<tunnels::SavedTunnel> selected() const = 0;

  // The screen.
  virtual void refreshUi() = 0;
  virtual void refreshEmptyText(bool signed_in) = 0;
  // The status line under the connect button, until the next refresh.
  virtual void setStatusText(const std::string& text) = 0;
  // The status line's note beside the tunnel that runs: kept through refreshes until the
  // user acts or nothing runs any more.
  virtual void showNote(const std::string& text) = 0;
  // Selects and stores the profile `id`, clears the home lines and reloads.
  virtual void selectTunnel(const std::string& id) = 0;
  virtual void showInPicker(const std::string& id) = 0;
  virtual void showMessage(const std::string& title, const std::string& body,
                           const std::string& button) = 0;
  // Shows the main window and presents it.
  virtual void Raise() = 0;
  // The address of a page of the service's web site, in the window's language.
  virtual std::string webURL(const std::string& page) const = 0;
  virtual void notify(const std::string& id, const std::string& title, const std::string& body) = 0;
  virtual std::function<void()> confirmDialog(const std::string& title, const std::string& body,
                                              const std::string& confirm,
                                              std::function<void()> action) = 0;
  // Keeps a small window of the main window, closed quietly on a language change.
  virtual void trackWindow(Gtk::Window* w) = 0;
};

// The account's sync of its profiles and servers, for the features made before the
// account: bound by the window once it exists.
class AccountSync {
 public:
  // The account's profiles fetched and stored; `done` (may be empty) runs afterwards
  // whatever the answer. Quiet: no profile refresh and no home follow-ups.
  virtual void sync(bool quiet, std::function<void()> done) = 0;

 protected:
  ~AccountSync() = default;
};

// A profile that arrived on its own (a join, an import) takes the selection when no tunnel
// runs or starts; beside one it is only listed and named in the status line, so that the
// card goes on naming the tunnel that runs. So it is beside a newer word than `word` (the
// action the arrival follows, when there is one): the user chose since. Reloads the list.
void selectArrival(WindowHost& host, const WindowOwners& own, const tunnels::SavedTunnel& profile,
                   const Liveness* word = nullptr);

}  // namespace quarn::ui
