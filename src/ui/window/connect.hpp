#pragma once
// The main window and the controller behind it. One per process: it owns the translator,
// the profile store, the tunnel engine and every screen's state, and it lives until the
// process ends (closing only hides it). Every method and field belongs to the GTK thread;
// engine callbacks and task results come back through PostIdle (idle.hpp).
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtkmm/applicationwindow.h>

#include "api/client.hpp"
#include "config/devmode.hpp"
#include "config/environment.hpp"
#include "config/service_config.hpp"
#include "core/context.hpp"
#include "gateway/mfa.hpp"
#include "gateway/portal.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "sharedprofile/use.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/store.hpp"
#include "ui/gateway/mfacontroller.hpp"
#include "ui/tray/traycontroller.hpp"
#include "ui/window/connectroad.hpp"
#include "ui/window/host.hpp"
#include "ui/window/idle.hpp"
#include "ui/window/modal.hpp"
#include "ui/window/records.hpp"
#include "ui/window/rules.hpp"
#include "ui/window/scoped_connection.hpp"
#include "ui/window/standbynotice.hpp"
#include "vpn/debounce.hpp"
#include "vpn/engine.hpp"

namespace Gtk {
class Box;
class Button;
class FileChooserNative;
class HeaderBar;
class Label;
class LinkButton;
class Overlay;
class Popover;
class Stack;
}  // namespace Gtk

namespace quarn::ui {

struct LoginWindow;
enum class AuthStep;
class CardTransfer;
class StayController;
class HomeController;
class HomeBoxWatch;
class FirstConnectFlow;
class ConfigRefresh;
class ExitAddress;
class Drawer;
class ServerCard;
class KillSwitchSetting;
class ServerSwitch;
class XrayFallback;

class ConnectWindow : public Gtk::ApplicationWindow, public WindowHost {
 public:
  // Use NewConnectWindow.
  ConnectWindow(const Glib::RefPtr<Gtk::Application>& app, i18n::Translator tr, config::Config cfg,
                std::shared_ptr<session::Store> sess);
  ~ConnectWindow() override;
  ConnectWindow(const ConnectWindow&) = delete;
  ConnectWindow& operator=(const ConnectWindow&) = delete;

  // Window controller (connect.cpp).
  void openDrawer();
  void closeDrawer();
  void onLanguage();
  // Saves the language and rebuilds this window's view in it: a new translator, new
  // widget trees, open dialogs and cards closed quietly. The engine, the stores and any
  // running tunnel stay exactly as they are.
  void applyLanguage(const std::string& code);
  // Shows the window and presents it.
  void Raise() override;
  // Sets the drawer's stay-connected switch.
  void showStayPref(bool on);

  // Layout (connect.cpp).
  bool envVisible() const;
  void showEnvMenu(Gtk::Widget& anchor);
  void refreshEmptyText(bool signed_in) override;
  void openURL(const std::string& url) const override;
  std::string webURL(const std::string& page) const override;
  void onSignIn();  // account.cpp
  void onSync();    // account.cpp
  void onSignUp();  // account.cpp

  // Screen state (connect.cpp).
  void reload() override;
  void refreshUi() override;
  void applyConnectStyle(vpn::State state) override;
  void onStateChanged(vpn::State state);
  void onConnectSlow(bool slow);
  void onConnectFailed();
  void tickNetwork();
  void onPickerChanged();
  // The hidden running profile, else the selected one.
  std::optional<tunnels::SavedTunnel> shownEntry() const override;
  std::string displayHost(const tunnels::SavedTunnel& t) const override;  // parity.cpp
  std::vector<tunnels::SavedTunnel> visibleTunnels() const;

  // Connect flow (connect.cpp).
  void onConnect() override;
  void connectFlow() override;
  // Starts now with a default route or the kill switch on, else waits up to 6 s for one.
  void connectSelected(const tunnels::SavedTunnel& profile) override;
  // connectTunnel; a failure shows as FailureGeneric.
  void startTunnel(const tunnels::SavedTunnel& profile);
  // The engine's connect of one profile, run on a worker; `done` gets its answer on the
  // GTK thread (not when the window went first, nor when a teardown or a newer press
  // ended the start meanwhile). Refused while the gate is closed.
  bool connectTunnel(const tunnels::SavedTunnel& profile,
                     std::function<void(Status)> done) override;

  // Whether the start the window is after still waits for a step before the engine's.
  bool startOnItsWay() const override;
  // An engine start on a worker under the gate; `done` as for connectTunnel.
  void runStart(std::function<Status(vpn::Engine&)> start,
                std::function<void(Status)> done) override;
  // Ends a start that has not reached the engine when its profile is no longer listed:
  // removed, wiped, signed out or in another environment now.
  void endStartsOfGone();
  ProbePlan probesFor(const tunnels::SavedTunnel& profile) const override;
  // The selected profile, or none.
  std::optional<tunnels::SavedTunnel> selected() const override;

  // Gateway session (MfaController) and disconnect (teardown.cpp).
  void startMfa() override { mfaController_->start(); }
  void stopMfa() override { mfaController_->stop(); }
  void disconnect(bool user, std::function<void()> done, std::function<void()> failed) override;
  void userDisconnect(std::function<void()> done);
  void userDisconnectOr(std::function<void()> done, std::function<void()> failed) override;
  void autoDisconnect(std::function<void()> done);
  // The engine's teardown on a worker, `ending` held meanwhile; true on success. A start
  // in flight is cancelled by it; a switching task still running is waited for, and a
  // tunnel it brought back is taken down again.
  void tunnelDown(std::function<void(bool)> done);
  void tunnelDownStep(bool again, std::function<void(bool)> done);
  // A modal one-button message over the main window; `body` may be empty.
  void showMessage(const std::string& title, const std::string& body,
                   const std::string& button) override;
  // A desktop notification through the application.
  void notify(const std::string& id, const std::string& title, const std::string& body) override;
  // Disconnects, then shows the message (translated texts), notifying first when the
  // window is hidden or not active.
  void endWithMessage(const std::string& title, const std::string& body, const std::string& button,
                      bool user) override;

  // Start-up and shutdown (lifecycle.cpp).
  void adoptOrDropExisting();
  void maybeConnectOnLaunch();
  // The connect on launch itself: the selected profile, while nothing runs.
  void connectOnLaunchNow();
  void checkForUpdate();
  // The tunnel's teardown at shutdown, then the background tasks cancelled and waited
  // for (bounded). GTK thread; blocks.
  void shutdownTunnel();
  void drainAtShutdown();
  // The gateway tunnel's stale guard: its window follows the stay-connected preference.
  void armStaleGuard() override { standby_->armStaleGuard(); }

  // Account (account.cpp).
  void syncAccountWith(bool quiet, std::function<void()> done) override;
  void onLogout();
  void refreshProfile();
  void showLoginThenSync();
  // Points the road's running tunnel at the profile that now stands for the running tunnel.
  void followRunning(const tunnels::RenameMap& renamed);
  // Forgets the account now, leaving the tunnel alone.
  void signOut();

  // Profiles (manage.cpp, import.cpp).
  void onManage();
  void onRemove();
  // Remembers the removal of a home profile and tells the service in the background that
  // this device left the node; nothing for other profiles.
  void releaseHomeDevice(const tunnels::SavedTunnel& profile) override;
  // Removes a user-removable profile: home release, store, kill switch, selections, reload.
  void dropProfile(const tunnels::SavedTunnel& profile);
  // An in-window card; `action` runs only when the user confirms.
  void confirmDeleteProfile(std::function<void()> action,
                            const tunnels::SavedTunnel& profile) override;
  // The rename dialog of an imported profile; `after` (may be empty) runs after a rename.
  void showRenameDialog(std::function<void()> after, const tunnels::SavedTunnel& profile);

  void onImportFile();
  Gtk::Widget* buildImportNotice();
  void attachFileDrop();
  void importFiles(const std::vector<std::string>& paths);
  // An open-file dialog with one filter of `patterns`; `then` gets the chosen local path.
  void pickFile(const std::string& title, const std::vector<std::string>& patterns,
                std::function<void(std::string)> then);
  void showImportNotice(const std::string& text);
  void hideImportNotice();

  // Modal host and small windows (modal.cpp).
  std::function<void()> showModal(const std::string& title, const std::string& body,
                                  std::vector<DialogChoice> choices);
  std::function<void()> confirmDialog(const std::string& title, const std::string& body,
                                      const std::string& confirm,
                                      std::function<void()> action) override;
  // Keeps a small window of this main window, closed quietly on a language change.
  void trackWindow(Gtk::Window* w) override;  // connect.cpp

  // Later screens' layers (their own files).
  void updateTray(vpn::State state) override { tray_->update(state); }
  void addPasskey();                            // passkey.cpp
  void showContact() override;                  // contact.cpp
  void showContact(const ContactDraft& draft);  // contact.cpp
  void offerPasskey(const std::string& email);  // passkey.cpp
  void onDeleteAccount();                       // accountdelete.cpp
  void confirmDeleteAccount();                  // accountdelete.cpp
  void deleteAccount();                         // accountdelete.cpp
  void wipeAccount();                           // accountdelete.cpp

  // The gates and per-connect steps of the connect road that later screens own; each
  // calls `proceed` (or connectSelected) when it lets the connect go on.
  void sharedProfileAllowsConnect(const tunnels::SavedTunnel& p,
                                  std::function<void()> proceed);  // sharedprofile.cpp
  void noteProfileUsed(const std::string& id);                     // sharedprofile.cpp
  void showSharedPrompt(const sharedprofile::Prompt& prompt);      // sharedprofile.cpp
  // A service call that gives a profile's new text for its public key.
  using SharedReplacement = Result<std::string> (api::Client::*)(const Context&,
                                                                 std::string_view) const;
  void replaceSharedAndConnect(const std::string& id,
                               SharedReplacement action);  // sharedprofile.cpp

  // The picker's selection (connect.cpp).
  void selectTunnel(const std::string& id) override;
  void showInPicker(const std::string& id) override;

  void armConsumerStaleGuard() override { standby_->armConsumerStaleGuard(); }
  // Xray fallback (xrayfallback.cpp).
  XrayFallback& xray() override { return *xray_; }

  const i18n::Translator& tr() const override { return tr_; }
  Liveness alive() const override { return alive_.Token(); }
  const config::Config& cfg() const override { return cfg_; }
  const config::EnvironmentStore& env() const override { return env_; }
  const std::shared_ptr<session::Store>& sess() const override { return sess_; }
  const std::shared_ptr<tunnels::Store>& store() const override { return store_; }
  const std::shared_ptr<vpn::Engine>& engine() const override { return tunnel_; }
  const std::vector<tunnels::SavedTunnel>& items() const override { return items_; }
  const std::string& selectedID() const override { return selectedID_; }
  ConnectRoad& road() override { return road_; }
  const ConnectRoad& road() const override { return road_; }
  Gtk::Window& window() override { return *this; }
  KillSwitchSetting& killSwitchSetting() override { return *killSwitch_; }
  ServerSwitch& serverSwitch() override { return *serverSwitch_; }
  const Gtk::Window& window() const override { return *this; }
  void setSelectedID(const std::string& id) override { selectedID_ = id; }
  HomeBoxWatch& homeBoxWatch() override { return *homeBoxWatch_; }
  FirstConnectFlow& firstConnectFlow() override { return *firstConnectFlow_; }
  ConfigRefresh& configRefresh() override { return *configRefresh_; }
  ExitAddress& exitAddress() override { return *exitAddress_; }
  ServerCard* serverCard() const override { return serverCard_; }
  HomeController& home() override { return *homeController_; }
  const std::shared_ptr<gateway::Session>& mfaSession() const override {
    return mfaController_->session();
  }
  const std::shared_ptr<gateway::HTTPClient>& mfaClient() const override {
    return mfaController_->client();
  }
  CardActivation& activation() override { return *activation_; }
  ReclaimFlow& reclaim() override { return *reclaim_; }
  void setStatusText(const std::string& text) override { status_->set_text(text); }

 private:
  friend struct ConnectWindowProbe;
  friend struct LoginWindow;
  friend struct ContactWindow;
  friend void showAuth(Gtk::ApplicationWindow& parent, const i18n::Translator& tr,
                       const config::Config& cfg, std::shared_ptr<session::Store> sess,
                       AuthStep step, bool offerPasskey, std::function<void()> onDone);
  friend ConnectWindow* NewConnectWindow(const Glib::RefPtr<Gtk::Application>& app,
                                         i18n::Translator tr, config::Config cfg,
                                         std::shared_ptr<session::Store> sess);

  // Builds the header bar and every widget tree of the window (once per language).
  void buildView();
  void installCSS();
  Drawer* buildDrawer();
  Gtk::Widget* buildEmptyState();
  Gtk::Widget* buildConnectedHome();
  void attachEnvSwitch(Gtk::Widget& label);
  void onVersionPressed(int press_count, Gtk::Widget& anchor);
  // Unparents and deletes the environment popovers, open or closed, at once (their
  // anchors are going).
  void dropEnvPopover();
  void watchProperties();

  // Owner and seams.
  Glib::RefPtr<Gtk::Application> app_;
  i18n::Translator tr_;
  config::Config cfg_;
  std::shared_ptr<session::Store> sess_;
  std::shared_ptr<tunnels::Store> store_;
  const config::EnvironmentStore& env_;
  config::DeveloperMode dev_;
  std::shared_ptr<vpn::Engine> tunnel_;
  Lifeline alive_;  // results for this window; renewed by nothing: the window outlives them

  // Screen state.
  std::vector<tunnels::SavedTunnel> items_;
  std::string selectedID_;
  bool connectSlow_ = false;
  // The start, its waits, the operations in flight, the teardown, the running tunnel.
  ConnectRoad road_;
  vpn::Debounce netDebounce_;
  bool offline_ = false;
  bool profileBackfillTried_ = false;
  std::unique_ptr<ReclaimFlow> reclaim_;
  std::unique_ptr<CardActivation> activation_;
  std::unique_ptr<CardTransfer> transfer_;
  std::string updateURL_;
  std::unique_ptr<ServerSwitch> serverSwitch_;
  std::unique_ptr<ConfigRefresh> configRefresh_;
  std::unique_ptr<XrayFallback> xray_;
  std::unique_ptr<ExitAddress> exitAddress_;
  std::unique_ptr<FirstConnectFlow> firstConnectFlow_;
  std::unique_ptr<HomeBoxWatch> homeBoxWatch_;

  bool passkeyBusy_ = false;  // a passkey is being added
  std::unique_ptr<HomeController> homeController_;
  // The embedded sign-in pages ("auth" of the content stack) and their record.
  Gtk::Widget* authPage_ = nullptr;
  std::shared_ptr<LoginWindow> authLogin_;

  // The gateway session of the profile last started, and its verification dialog.
  std::unique_ptr<MfaController> mfaController_;
  std::unique_ptr<StayController> stay_;  // the stay prompt
  std::unique_ptr<TrayController> tray_;
  std::unique_ptr<StandbyNotice> standby_;  // standby's notice and the stale guards

  // Widgets of the current view; rebuilt by buildView, owned by their parents.
  Gtk::HeaderBar* header_ = nullptr;
  Gtk::Label* title_ = nullptr;
  Gtk::Button* menuBtn_ = nullptr;
  Gtk::LinkButton* update_ = nullptr;
  Gtk::Stack* content_ = nullptr;
  Gtk::Overlay* overlay_ = nullptr;
  Drawer* drawer_ = nullptr;
  Gtk::Box* emptyBox_ = nullptr;
  Gtk::Box* connBox_ = nullptr;
  ServerCard* serverCard_ = nullptr;
  Gtk::Label* emptyTitle_ = nullptr;
  Gtk::Label* emptyExplain_ = nullptr;
  Gtk::Button* emptyChoose_ = nullptr;
  Gtk::Button* emptySignIn_ = nullptr;
  Gtk::Box* emptySignUp_ = nullptr;
  std::vector<Gtk::Widget*> emptyPurchase_;
  Gtk::Button* connect_ = nullptr;
  Gtk::Label* connectLbl_ = nullptr;
  Gtk::Label* status_ = nullptr;
  Gtk::Label* substatus_ = nullptr;
  Gtk::Button* mfaAction_ = nullptr;
  Gtk::Popover* envPopover_ = nullptr;
  sigc::connection envPopoverClosed_;
  std::vector<Gtk::Popover*> envPopoversClosed_;  // deleted from the main loop
  Gtk::Widget* importNotice_ = nullptr;
  Gtk::Label* importNoticeBody_ = nullptr;
  Glib::RefPtr<Gtk::FileChooserNative> fileDialog_;  // kept until it answers
  ModalHost mainHost_;
  ModalHost manageHost_;               // set while the manage window is open
  Gtk::Window* manageWin_ = nullptr;   // the open manage window
  std::vector<Gtk::Window*> windows_;  // small windows open over this one

  ScopedConnection netTick_;
  std::vector<ScopedConnection> watches_;

  std::unique_ptr<KillSwitchSetting> killSwitch_;
};

// The profile-use memory, opened before any window exists; any thread.
const sharedprofile::UseStore& profileUseStore();
// The window made by the most recent Launch, or nullptr.
ConnectWindow* liveWindow();
// The window made by the most recent NewConnectWindow, or nullptr.
ConnectWindow* newestWindow();

// Chooses the language (language.txt, else LANG as set), builds the window, records it
// as the live one and presents it.
ConnectWindow& Launch(const Glib::RefPtr<Gtk::Application>& app, config::Config cfg,
                      std::shared_ptr<session::Store> sess);
// Builds a main window; only Launch calls it.
ConnectWindow* NewConnectWindow(const Glib::RefPtr<Gtk::Application>& app, i18n::Translator tr,
                                config::Config cfg, std::shared_ptr<session::Store> sess);
// Makes Escape close `w` (the key is consumed; others pass on).
void closeOnEscape(Gtk::Window& w);

// Destroys the windows on the GTK thread (after Shutdown, and between window tests).
void DropWindows();

}  // namespace quarn::ui
