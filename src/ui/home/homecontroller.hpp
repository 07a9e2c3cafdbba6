#pragma once
// The home feature of the main window: the diagnoses of the stored homes and the status
// row shown from them, the connect gate while a home prepares or refuses, the failure
// report, the row's actions, and the homes the account may join (join rows, silent joins,
// the offer). Lives as long as the window; GTK thread.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <glibmm/refptr.h>

#include "api/client.hpp"
#include "api/home.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "homestatus/homestatus.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/records.hpp"

namespace Gtk {
class SignalListItemFactory;
class Widget;
class Window;
}  // namespace Gtk

namespace quarn::ui {

class KillSwitchSetting;
class ExitAddress;
// The home diagnoses the window holds and what its status row (HomeRow) is shown from.
struct HomeState {
  std::map<std::string, homestatus::Entry> entries;  // by profile id
  std::set<std::string> preparing;                   // homes still setting this device up
  std::set<std::string> endpointTried;               // endpoint try keys already followed
  std::optional<homestatus::Line> failure;           // after a failed home connect
  std::optional<homestatus::Line> blocked;           // a connect refused by the home's state
  bool busy = false;                                 // a home action runs
};

// What a home diagnosis fetch came back with.
enum class HomeFetch {
  None,   // no answer: signed out, no key, failed, or the session changed
  Fresh,  // a diagnosis is at hand, fresh or cached
  Gone,   // the service knows neither this device nor the home (404)
};

class HomeRow;

class HomeController {
 public:
  HomeController(WindowHost& host, WindowOwners own, ConnectRoad& road,
                 KillSwitchSetting& kill_switch, ExitAddress& exit_address);
  HomeController(const HomeController&) = delete;
  HomeController& operator=(const HomeController&) = delete;
  // The profile list's and the contact form's verbs, made after the home: bound by the
  // window once they exist.
  struct Later {
    std::function<void(std::function<void()> action, const tunnels::SavedTunnel& profile)>
        confirmDelete;
    std::function<void(const tunnels::SavedTunnel& profile)> releaseDevice;
    std::function<void()> showContact;
  };
  void bindLater(Later later) { later_ = std::move(later); }

  const HomeState& state() const { return home_; }
  // Forgets the failure and block lines, which spoke of the profile picked before.
  void clearLines() {
    home_.failure.reset();
    home_.blocked.reset();
  }
  HomeRow* row() const { return homeRow_; }
  // The join rows, after the profiles in the picker.
  const std::vector<api::HomeAvailability>& joinHomes() const { return joinHomes_; }
  // The home-join offer on screen, shown again after a language switch.
  const std::optional<api::HomeAvailability>& enrollOffer() const { return enrollOffer_; }

  // Status row (homestatus.cpp).
  void refreshHomeStatus(bool force);
  // The caller reloads the picker, whose join rows then go with the homes.
  void clearHomeStatus();
  void refreshHomeRow();
  Gtk::Widget* buildHomeRow();
  std::string homeIPFor(const tunnels::SavedTunnel& p) const;
  void fetchHome(std::chrono::milliseconds max_age, bool force, std::function<void(HomeFetch)> done,
                 const tunnels::SavedTunnel& p);
  std::optional<homestatus::Line> homeLineFor(const tunnels::SavedTunnel& p) const;
  std::string homeKeyOf(const tunnels::SavedTunnel& p) const;
  std::string homeNodeIDOf(const tunnels::SavedTunnel& p) const;
  std::string homeRole(const tunnels::SavedTunnel& p) const;
  void markEndpointTried(const tunnels::SavedTunnel& p);
  bool mayFollowEndpoint(const tunnels::SavedTunnel& p) const;
  bool followHomeEndpoint(const std::string& endpoint, const std::string& patched,
                          const std::string& token, const std::string& base,
                          const tunnels::SavedTunnel& p, const std::string& key,
                          std::function<void(HomeFetch)> after);
  void rememberHome(const homestatus::Result& answer, const tunnels::SavedTunnel& p);
  void homeChanged();
  void setHomeBusy(bool busy);
  std::string formatHomeTime(homestatus::Time t) const;

  // Connect gate, failure report and actions (homeactions.cpp).
  // Lets the connect of home `p` go on (calls `proceed`) once the home allows it.
  void homeAllowsConnect(const tunnels::SavedTunnel& p, std::function<void()> proceed);
  void onHomeConnectFailed(const tunnels::SavedTunnel& p);
  void runHomeAction(homestatus::Action action, const tunnels::SavedTunnel& p);
  bool canRemoveHome(const tunnels::SavedTunnel& p) const;
  void confirmRemoveHome(std::function<void()> after, const tunnels::SavedTunnel& p);
  void removeProfile(const tunnels::SavedTunnel& p);
  void forgetDeletedHome(const tunnels::SavedTunnel& p);
  // A removal whose store write failed: logged, the list reloaded, the failure shown.
  void removeFailed(const Error& err);
  void homeActionFailed();
  void approveHomeNetwork(const tunnels::SavedTunnel& p);
  // Enrols the device at the home again, in the name of `token`'s account.
  void reconnectHomeDevice(const tunnels::SavedTunnel& p, const std::string& token);
  void waitUntilHomeReady(std::chrono::steady_clock::time_point started,
                          const tunnels::SavedTunnel& p);
  std::string networkKind() const;
  // What a removed home profile leaves behind: its kill-switch setting, cache entry,
  // selection and lines go; the list reloads.
  void forgetHomeProfile(const std::string& id);
  // A call about the profile's home node on a task, sent with `token`, the row busy
  // meanwhile; `then` runs on success, a missing node id or a failed call shows the action
  // failure.
  using HomeNodeStep =
      std::function<Status(const api::Client&, const Context&, const std::string& node)>;
  void homeNodeCall(const tunnels::SavedTunnel& p, const std::string& token, HomeNodeStep call,
                    std::function<void()> then);

  // Join rows and enrolment (homejoin.cpp).
  void checkHomeEnroll();
  // Keeps the homes no stored profile carries and no join runs for as join rows; reloads.
  void refreshJoinRows(const std::vector<api::HomeAvailability>& homes);
  // The profile picker's rows: the profiles, then the join rows.
  Glib::RefPtr<Gtk::SignalListItemFactory> pickerRows();
  // The picker chose the join row at `index` of joinHomes_.
  void pickJoinRow(size_t index);
  // Joins `home` in the background; `done` (may be empty) gets, on the GTK thread, whether
  // a profile for the home is stored afterwards. A join the user asked for carries the word
  // of that action: the home takes the selection only while it holds. Nothing comes back
  // once the account ended.
  void enrollHome(std::function<void(bool)> done, const api::HomeAvailability& home,
                  std::optional<Liveness> word = std::nullopt);
  // The offer window for a home never seen before.
  void showHomeEnrollDialog(const api::HomeAvailability& home);

 private:
  WindowHost& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  KillSwitchSetting& killSwitch_;
  ExitAddress& exitAddress_;
  Later later_;
  HomeState home_;
  HomeRow* homeRow_ = nullptr;  // owned by its GTK parent; rebuilt per language
  std::map<std::string, bool> enrolling_;
  std::map<std::string, Liveness> joinWords_;  // by node: the word of the join's latest pick
  std::vector<api::HomeAvailability> joinHomes_;
  std::optional<api::HomeAvailability> enrollOffer_;
  Gtk::Window* enrollWin_ = nullptr;
  Generation account_;  // the account the availability answers and the offer belong to
  std::vector<std::function<void()>> accountCards_;  // closers of the account's confirm cards
};

}  // namespace quarn::ui
