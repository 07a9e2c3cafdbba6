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
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/records.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/scoped_connection.hpp"
#include "ui/gateway/mfacontroller.hpp"
#include "ui/tray/traycontroller.hpp"
#include "ui/window/standbynotice.hpp"
#include "vpn/debounce.hpp"
#include "vpn/engine.hpp"

namespace Gtk {
class Box;
class Button;
class HeaderBar;
class Label;
class LinkButton;
class Overlay;
class Popover;
class Stack;
}  // namespace Gtk

namespace quarn::ui {

class AccountController;
class AccountDeletion;
class ContactForm;
class PasskeyOffer;
class ProfileImport;
class ProfileManager;
class SharedProfileGate;
class SignInPages;
class CardTransfer;
class StayController;
class HomeController;
class CardActivation;
class HomeBoxWatch;
class FirstConnectFlow;
class ConfigRefresh;
class ConnectFlow;
class ExitAddress;
class Drawer;
class ServerCard;
class KillSwitchSetting;
class ReclaimFlow;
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

  // Window controller (layout.cpp; Raise and showStayPref in connect.cpp).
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

  // Layout (layout.cpp).
  bool envVisible() const;
  void showEnvMenu(Gtk::Widget& anchor);
  void refreshEmptyText(bool signed_in) override;
  void openURL(const std::string& url) const override;
  std::string webURL(const std::string& page) const override;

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

  // The selected profile, or none.
  std::optional<tunnels::SavedTunnel> selected() const override;

  // Messages (messages.cpp).
  // A modal one-button message over the main window; `body` may be empty.
  void showMessage(const std::string& title, const std::string& body,
                   const std::string& button) override;
  // A desktop notification through the application.
  void notify(const std::string& id, const std::string& title, const std::string& body) override;

  // Start-up and shutdown (lifecycle.cpp).
  void adoptOrDropExisting();
  void maybeConnectOnLaunch();
  // The connect on launch itself: the selected profile, while nothing runs and no newer
  // word than `word`, the one it was decided under, came.
  void connectOnLaunchNow(const Liveness& word);
  void checkForUpdate();
  // The tunnel's teardown at shutdown, then the background tasks cancelled and waited
  // for (bounded). GTK thread; blocks.
  void shutdownTunnel();
  void drainAtShutdown();

  // The import of files given to the application (its "open" signal).
  ProfileImport& profileImport() { return *profileImport_; }

  // Modal host and small windows (modal.cpp).
  std::function<void()> showModal(const std::string& title, const std::string& body,
                                  std::vector<DialogChoice> choices);
  std::function<void()> confirmDialog(const std::string& title, const std::string& body,
                                      const std::string& confirm,
                                      std::function<void()> action) override;
  // Keeps a small window of this main window, closed quietly on a language change.
  void trackWindow(Gtk::Window* w) override;  // layout.cpp

  // The picker's selection.
  void selectTunnel(const std::string& id) override;
  void showInPicker(const std::string& id) override;

  // The owners.
  const i18n::Translator& tr() const { return tr_; }
  Liveness alive() const { return alive_.Token(); }
  const config::Config& cfg() const { return cfg_; }
  const config::EnvironmentStore& env() const { return env_; }
  const std::shared_ptr<session::Store>& sess() const { return sess_; }
  const std::shared_ptr<tunnels::Store>& store() const { return store_; }
  const std::shared_ptr<vpn::Engine>& engine() const { return tunnel_; }

  // The screen.
  std::vector<tunnels::SavedTunnel> items() const override { return items_; }
  std::string selectedID() const override { return selectedID_; }
  Gtk::Window& window() override { return *this; }
  const Gtk::Window& window() const override { return *this; }
  void setSelectedID(const std::string& id) override { selectedID_ = id; }
  void setStatusText(const std::string& text) override { status_->set_text(text); }
  void showNote(const std::string& text) override;

 private:
  friend struct ConnectWindowProbe;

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
  // The verbs that start and end a tunnel; made with the engine.
  std::unique_ptr<ConnectFlow> control_;
  vpn::Debounce netDebounce_;
  bool offline_ = false;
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

  std::unique_ptr<HomeController> homeController_;
  std::unique_ptr<PasskeyOffer> passkeyOffer_;
  std::unique_ptr<SignInPages> signInPages_;
  std::unique_ptr<AccountController> account_;
  std::unique_ptr<AccountDeletion> accountDeletion_;
  std::unique_ptr<ContactForm> contact_;
  std::unique_ptr<ProfileManager> profileManager_;
  std::unique_ptr<ProfileImport> profileImport_;
  std::unique_ptr<SharedProfileGate> sharedProfileGate_;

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
  // An arrival's note: on the status line where nothing else stands, while noteWord_
  // holds and the tunnel stays in notePhase_.
  std::string note_;
  Liveness noteWord_;
  vpn::State notePhase_ = vpn::Disconnected;
  Gtk::Label* substatus_ = nullptr;
  Gtk::Button* mfaAction_ = nullptr;
  Gtk::Popover* envPopover_ = nullptr;
  sigc::connection envPopoverClosed_;
  std::vector<Gtk::Popover*> envPopoversClosed_;  // deleted from the main loop
  ModalHost mainHost_;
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
// Destroys the windows on the GTK thread (after Shutdown, and between window tests).
void DropWindows();

}  // namespace quarn::ui
