/*
 * Builds the main window, creates and connects the controllers that do its work, and paints their
 * combined state. Launch makes the window, and OpenConfigFiles uses the live one or launches it;
 * the constructor makes the engine first, then the features in the order they need each other,
 * then the view. Engine callbacks are posted to the GTK thread, where their handlers call the
 * features and repaint through applyConnectStyle. Changes of the list go through reload, which
 * reads the store again, settles the selection and calls refreshUi. The handlers share items_,
 * selectedID_ and road_, which tells what is running or waiting.
 */
#include "ui/window/connect.hpp"

#include <glib.h>

#include <cstdlib>

#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/overlay.h>
#include <gtkmm/picture.h>
#include <gtkmm/popover.h>
#include <gtkmm/stack.h>
#include <gtkmm/stylecontext.h>

#include "assets/logo.hpp"
#include "config/language.hpp"
#include "core/log.hpp"
#include "embedded/stylesheet.hpp"
#include "emptystate/pick.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/account/accountcontroller.hpp"
#include "ui/account/accountdeletion.hpp"
#include "ui/account/contactform.hpp"
#include "ui/account/login.hpp"
#include "ui/account/passkeyoffer.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/base/about.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/rules.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/staycontroller.hpp"
#include "ui/gateway/transfer.hpp"
#include "ui/home/homeboxwatch.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/profiles/profileimport.hpp"
#include "ui/profiles/profilemanager.hpp"
#include "ui/profiles/sharedprofilegate.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/exitip.hpp"
#include "ui/tunnel/firstconnectflow.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/servercard.hpp"
#include "ui/tunnel/serverswitch.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "ui/window/connectflow.hpp"
#include "ui/window/drawer.hpp"
#include "ui/window/handlers.hpp"
#include "ui/window/language.hpp"
#include "ui/window/license.hpp"
#include "vpn/decide.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/screen.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

// The windows live until the process ends; held here so that they are destroyed on the
// GTK thread (DropWindows) rather than by a static destructor.
std::unique_ptr<ConnectWindow>& owned() {
  static std::unique_ptr<ConnectWindow> window;
  return window;
}
// Set only at the end of Launch, while newest is set as soon as a window exists. During the first
// steps of NewConnectWindow liveWindow() therefore still returns null, and code that uses it has
// to allow for that.
ConnectWindow* live = nullptr;
ConnectWindow* newest = nullptr;

constexpr int kNetworkTickMs = 2000;
// Reads the clock through the vpn system object, so the network debounce follows the clock of
// whichever system is in place.
vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

}  // namespace

// A function-local static: opened at the first call, after which every caller gets a reference to
// the same store.
const sharedprofile::UseStore& profileUseStore() {
  static const sharedprofile::UseStore store = sharedprofile::OpenUseStore();
  return store;
}

ConnectWindow* liveWindow() { return live; }
ConnectWindow* newestWindow() { return newest; }

ConnectWindow& Launch(const Glib::RefPtr<Gtk::Application>& app, config::Config cfg,
                      std::shared_ptr<session::Store> sess) {
  std::string lang = config::Lang().Current();
  // A saved choice wins over the environment. With none saved, LANG is handed on whole, so
  // LANG=de_DE.UTF-8 passes "de_DE.UTF-8"; with neither, the translator gets an empty string.
  if (lang.empty()) {
    const char* env = std::getenv("LANG");
    lang = env != nullptr ? env : "";
  }
  ConnectWindow* w = NewConnectWindow(app, i18n::New(lang), std::move(cfg), std::move(sess));
  live = w;
  w->Raise();
  return *w;
}

ConnectWindow* NewConnectWindow(const Glib::RefPtr<Gtk::Application>& app, i18n::Translator tr,
                                config::Config cfg, std::shared_ptr<session::Store> sess) {
  // Comes before the first AssertGtkThread, which has nothing to compare with until a thread is
  // marked.
  MarkGtkThread();
  (void)profileUseStore();  // opened before any window, for the reference it returns
  AssertGtkThread("NewConnectWindow");
  // One window per process: a language change rebuilds the view of this one instead.
  auto w = std::make_unique<ConnectWindow>(app, std::move(tr), std::move(cfg), std::move(sess));
  // Assigning destroys a window held before, so newest is set again straight after and does not
  // keep pointing at the old one.
  owned() = std::move(w);
  newest = owned().get();
  app->add_window(*newest);
  // Fills items_ and settles the selection before the steps below deal with a running tunnel, a
  // connect at launch and the homes.
  newest->reload();
  if (newest->sess_->IsLoggedIn()) {
    newest->configRefresh_->markSynced();
    newest->account_->sync(true, {});
  }
  newest->adoptOrDropExisting();
  newest->checkForUpdate();
  newest->tray_->start();
  newest->maybeConnectOnLaunch();
  newest->homeController_->checkHomeEnroll();
  newest->homeController_->refreshHomeStatus(false);
  newest->firstConnectFlow_->checkFirstConnect();
  return newest;
}

// The settings and the session store are used only when no window is live; otherwise the existing
// window keeps its own.
void OpenConfigFiles(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
                     std::shared_ptr<session::Store> store,
                     const std::vector<Glib::RefPtr<Gio::File>>& files) {
  AssertGtkThread("OpenConfigFiles");
  ConnectWindow* window = liveWindow();
  if (window == nullptr) {
    window = &Launch(app, std::move(settings), std::move(store));
  } else {
    window->Raise();
  }
  std::vector<std::string> paths = localPaths(files);
  // An empty request goes to importFiles as well; the notice is for files of which none gave a
  // path. Three files with one path among them import that one and show no notice from here.
  if (!paths.empty() || files.empty()) {
    window->profileImport().importFiles(paths);
  } else {
    window->profileImport().showNotice(window->tr().T("home.importReadFailed"));
  }
}

// The pointers are cleared before the window is destroyed, so a callback that runs during its
// destruction gets null from liveWindow() and not a half-destroyed object.
void DropWindows() {
  AssertGtkThread("DropWindows");
  live = nullptr;
  newest = nullptr;
  owned().reset();
}

ConnectWindow::ConnectWindow(const Glib::RefPtr<Gtk::Application>& app, i18n::Translator tr,
                             config::Config cfg, std::shared_ptr<session::Store> sess)
    : app_(app),
      tr_(std::move(tr)),
      cfg_(std::move(cfg)),
      sess_(std::move(sess)),
      store_(tunnels::Store::Open()),
      env_(config::Env()),
      dev_(config::NewDeveloperMode(config::DeveloperModePath(), config::kDevelopmentBuild)),
      road_([this] {
        // What a start sent ends with it: the Xray request (the fallback is made below).
        if (xray_) xray_->xrayCancel();
      }) {
  loadStayPref();
  setStayPrefShown([](bool on) {
    // Looks the window up at each call and does not capture this, because the callback is
    // registered outside the window and can be called when none is live.
    if (ConnectWindow* w = liveWindow()) w->showStayPref(on);
  });

  // Each engine callback only posts its handler to the GTK thread.
  Liveness a = alive();
  tunnel_ = GetDeps().newEngine(
      [this, a](vpn::State s) { PostIdle(a, [this, s] { onStateChanged(s); }); });
  tunnel_->SetConnectCallbacks(
      [this, a](bool slow) { PostIdle(a, [this, slow] { onConnectSlow(slow); }); },
      [this, a] { PostIdle(a, [this] { onConnectFailed(); }); });
  // xray_ and configRefresh_ are still null at this point. The posted handlers run from the main
  // loop, which gets its turn only after this constructor has made them.
  tunnel_->SetStuckCallback([this, a] { PostIdle(a, [this] { xray_->onConnectStuck(); }); });
  tunnel_->SetNoTrafficCallback([this, a](bool stuck) {
    PostIdle(a, [this, stuck] { configRefresh_->onNoTraffic(stuck); });
  });

  // The features, each after the peers it calls; every later step may reach them. The
  // connect flow calls most of them and is bound to them once they exist.
  control_ = std::make_unique<ConnectFlow>(*this, tr_, store_, tunnel_, road_, alive());
  // Dereferences control_, which must therefore exist already, although the flow is bound to its
  // features only further down.
  const WindowOwners own{tr_, cfg_, env_, sess_, store_, tunnel_, alive(), *control_};
  killSwitch_ = std::make_unique<KillSwitchSetting>(*this, own, road_);
  reclaim_ = std::make_unique<ReclaimFlow>(*this, own, road_);
  activation_ = std::make_unique<CardActivation>(*this, own, road_);
  // Takes activation_ by reference, so it has to follow it. The same holds for the lines below:
  // one moved above a peer it names would still compile, but dereference a null pointer.
  transfer_ = std::make_unique<CardTransfer>(*this, own, road_, *activation_);
  serverSwitch_ = std::make_unique<ServerSwitch>(*this, own, road_, *killSwitch_, *reclaim_);
  exitAddress_ = std::make_unique<ExitAddress>(*this, own, road_);
  configRefresh_ = std::make_unique<ConfigRefresh>(*this, own, road_);
  xray_ = std::make_unique<XrayFallback>(*this, own, road_, *configRefresh_, *killSwitch_,
                                         *serverSwitch_);
  // The refresh falls back to Xray, which calls the refresh: bound once both exist.
  configRefresh_->bindFallback(*xray_);
  firstConnectFlow_ = std::make_unique<FirstConnectFlow>(*this, own, road_, *reclaim_);
  homeController_ =
      std::make_unique<HomeController>(*this, own, road_, *killSwitch_, *exitAddress_);
  homeBoxWatch_ = std::make_unique<HomeBoxWatch>(*this, own);
  stay_ = std::make_unique<StayController>(*this, own);
  tray_ = std::make_unique<TrayController>(*this, own, road_);
  mfaController_ =
      std::make_unique<MfaController>(*this, own, road_, *activation_, *reclaim_, *stay_, *tray_);
  standby_ = std::make_unique<StandbyNotice>(*this, own, road_, *configRefresh_);

  set_title("Quarn");
  set_default_size(400, 720);
  set_size_request(400, 720);
  set_resizable(false);
  // Closing only hides the window; the application, the engine and a tunnel keep running.
  set_hide_on_close(true);

  header_ = Gtk::make_managed<Gtk::HeaderBar>();
  header_->add_css_class("quarn-headerbar");
  header_->set_show_title_buttons(true);
  header_->set_title_widget(*Gtk::make_managed<Gtk::Label>(""));
  set_titlebar(*header_);

  // The account and the profiles' windows, each after the peers it takes.
  passkeyOffer_ = std::make_unique<PasskeyOffer>(
      tr_, env_, sess_, a, [this]() -> ModalHost& { return profileManager_->cardsOr(mainHost_); },
      [this] { Raise(); });
  // The embedded sign-in pages are the "auth" page of the content stack.
  SignInPages::Place place;
  // Returns false while the content stack does not exist, which tells the caller that the page was
  // not shown.
  place.show = [this](Gtk::Widget& page) {
    if (content_ == nullptr) return false;
    closeDrawer();
    content_->add(page, "auth");
    content_->set_visible_child("auth");
    return true;
  };
  place.main = [this] {
    if (content_ != nullptr) content_->set_visible_child("home");
  };
  // The parent is checked because a page may never have been shown, and GTK reports an error when
  // a stack is asked to remove a widget that is not its child.
  place.remove = [this](Gtk::Widget& page) {
    if (content_ != nullptr && page.get_parent() == content_) content_->remove(page);
  };
  signInPages_ = std::make_unique<SignInPages>(tr_, cfg_, sess_, a, *this, std::move(place),
                                               *passkeyOffer_, [this] { Raise(); });
  account_ = std::make_unique<AccountController>(
      *this, own, road_,
      AccountController::Peers{*signInPages_, *configRefresh_, *firstConnectFlow_, *homeController_,
                               *homeBoxWatch_, *reclaim_});
  accountDeletion_ = std::make_unique<AccountDeletion>(
      *this, own, road_, AccountDeletion::Peers{*account_, *signInPages_, *reclaim_});
  contact_ = std::make_unique<ContactForm>(
      *this, own, [this](const std::string& url) { openURL(url); },
      ContactForm::Peers{*account_, *signInPages_});
  // The passkey offer's lambda above already names this member. It reads it when called, not when
  // made, so the manager only has to exist by the first offer.
  profileManager_ = std::make_unique<ProfileManager>(
      *this, own, [this] { return visibleTunnels(); },
      ProfileManager::Peers{*killSwitch_, *homeController_, *transfer_});
  profileImport_ = std::make_unique<ProfileImport>(*this, own);
  sharedProfileGate_ = std::make_unique<SharedProfileGate>(
      *this, own, road_, profileUseStore(),
      [this](const std::string& title, const std::string& body, std::vector<DialogChoice> choices) {
        showModal(title, body, std::move(choices));
      });
  // Made before the account, the profile list and the contact form, which they call.
  configRefresh_->bindAccount(*account_);
  firstConnectFlow_->bindAccount(*account_);
  // These actions reach profileManager_ and contact_, which are made after the home controller, so
  // they cannot be passed to its constructor.
  homeController_->bindLater(
      {[this](std::function<void()> action, const tunnels::SavedTunnel& p) {
         profileManager_->confirmDelete(std::move(action), p);
       },
       [this](const tunnels::SavedTunnel& p) { profileManager_->releaseHomeDevice(p); },
       [this] { contact_->show(); }});
  // Binds the flow last, as it needs references to features that were themselves given control_
  // through own.
  control_->bind({*configRefresh_, *xray_, *homeController_, *sharedProfileGate_, *killSwitch_,
                  *serverSwitch_, *reclaim_, *mfaController_, *standby_});
  // The server line is the card's, which the view makes (again on a language change).
  exitAddress_->bindCard([this] { return serverCard_; });

  // The callback returns true to keep the timer going.
  netTick_ = WindowTimers().Every(
      [this] {
        tickNetwork();
        return true;
      },
      kNetworkTickMs);

  // Code that can run before the view is built tests content_ or connect_ for null; keep those
  // checks if this call moves.
  buildView();
  profileImport_->acceptDrops(*this);
  watchProperties();
  // Posted, so that the watch starts from the main loop once the constructor has returned.
  PostIdle(a, [this] { homeBoxWatch_->startHomeBoxWatch(); });
}

ConnectWindow::~ConnectWindow() {
  *mainHost_.live = false;
  dropEnvPopover();
  // Walks a copy of the list, because hiding a window may take its entry out of windows_ and upset
  // a loop over the list itself.
  for (Gtk::Window* w : std::vector<Gtk::Window*>(windows_)) w->hide();
}

std::function<void()> ConnectWindow::showModal(const std::string& title, const std::string& body,
                                               std::vector<DialogChoice> choices) {
  AssertGtkThread("showModal");
  return showModalOn(profileManager_->cardsOr(mainHost_), title, body, std::move(choices));
}

// Only the confirming choice carries the action; the cancelling one has an empty function, so
// nothing of the caller's runs on it.
std::function<void()> ConnectWindow::confirmDialog(const std::string& title,
                                                   const std::string& body,
                                                   const std::string& confirm,
                                                   std::function<void()> action) {
  return showModal(
      title, body,
      {{confirm, true, std::move(action), false}, {tr_.T("action.cancel"), false, {}, false}});
}

// Also brings back a window the user closed, since closing merely hides it.
void ConnectWindow::Raise() {
  set_visible(true);
  present();
}

void ConnectWindow::showStayPref(bool on) {
  if (drawer_ != nullptr) drawer_->SetStay(on);
}

void ConnectWindow::reload() {
  AssertGtkThread("reload");
  items_ = visibleTunnels();
  // Needs the new items_, and everything after it needs the settled ID: the starts to end, the
  // selected row and the painting.
  selectedID_ = selectionAfterReload(items_, selectedID_, store_->LastSelected());
  // Every change of the list comes here: a removal, a sync, a wipe, a sign-out, another
  // environment. A start still waiting for a profile no longer listed ends with it.
  control_->endStartsOfGone();
  std::vector<Glib::ustring> rows;
  size_t selected = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    rows.emplace_back(items_[i].Label);
    if (items_[i].ID == selectedID_) selected = i;
  }
  // Join rows follow the profiles, and onPickerChanged counts on that order: with three profiles
  // and two homes, rows 0 to 2 are profiles and rows 3 and 4 are homes.
  for (const auto& h : homeController_->joinHomes()) rows.emplace_back(h.Name);
  // Without profiles no row is marked as selected, even when there are join rows, so that a home
  // does not look chosen.
  serverCard_->SetRows(rows, items_.empty() ? std::nullopt : std::optional<size_t>(selected));
  refreshUi();
}

// A running tunnel that is not in the list goes before the selection, so the card names what runs.
// A reclaim counts as running even while the tunnel itself is disconnected.
std::optional<tunnels::SavedTunnel> ConnectWindow::shownEntry() const {
  auto hidden = tunnels::RunningHidden(
      road_.running(), tunnel_->State() != vpn::Disconnected || reclaim_->reclaiming(), items_);
  if (hidden) return hidden;
  for (const auto& t : items_) {
    if (t.ID == selectedID_) return t;
  }
  return std::nullopt;
}

void ConnectWindow::refreshUi() {
  AssertGtkThread("refreshUi");
  // Uses the same arguments as shownEntry, so the two agree. It is worked out separately because
  // shown alone does not tell a hidden tunnel from a listed one.
  const bool hidden =
      tunnels::RunningHidden(
          road_.running(), tunnel_->State() != vpn::Disconnected || reclaim_->reclaiming(), items_)
          .has_value();
  const bool signedIn = sess_->IsLoggedIn();
  std::optional<tunnels::SavedTunnel> shown = shownEntry();
  // Looked up by the selection and not by shown: while a hidden tunnel runs, this still describes
  // the selected profile, and it stays false when nothing is selected.
  bool removable = false;
  for (const auto& t : items_) {
    if (t.ID == selectedID_) removable = t.IsUserRemovable();
  }
  UiView v = refreshUiView({items_.size(), hidden, homeController_->joinHomes().size(), signedIn,
                            removable, envVisible(), sess_->Email()});
  connBox_->set_visible(v.connectedShown);
  emptyBox_->set_visible(!v.connectedShown);
  menuBtn_->set_visible(true);
  serverCard_->SetPickerVisible(v.pickerVisible);
  std::optional<ServerCard::Server> line;
  if (shown) line = ServerCard::Server{shown->Label, sourceIconName(*shown), displayHost(*shown)};
  serverCard_->ShowServer(line);
  killSwitch_->refreshKillSwitchRow();

  emptySignIn_->set_visible(v.emptySignInVisible);
  emptySignUp_->set_visible(v.emptySignInVisible);
  refreshEmptyText(signedIn);

  drawer_->Show(v, tr_.T("env.title") + ": " + tr_.T(envNameKey(env_.Current())));
  account_->backfillProfileOnce();
  homeController_->refreshHomeRow();
  applyConnectStyle(tunnel_->State());
}

// The one place that paints the button, the status and the hint: it gathers the inputs, lets
// DeriveScreen and paintConnect decide, and applies the result. The state argument may come from a
// posted callback and so differ from tunnel_->State() by the time this runs. Does nothing until
// the button exists.
void ConnectWindow::applyConnectStyle(vpn::State state) {
  AssertGtkThread("applyConnectStyle");
  if (connect_ == nullptr) return;
  std::optional<tunnels::SavedTunnel> shown = shownEntry();
  vpn::ScreenInput in;
  in.State = state;
  in.Health = tunnel_->Health();
  // One of the three is enough: a block the tunnel holds, a block marked on the system, or the
  // setting of the selected profile.
  in.KillSwitch =
      tunnel_->KillSwitchHeld() || vpn::BlockMarked() || killSwitch_->selectedKillSwitch();
  in.Offline = offline_;
  in.PendingStart = road_.waiting();
  in.EverConnected = tunnel_->EverConnected();
  in.ConnectSlow = connectSlow_;
  in.Failure = tunnel_->Failure();
  in.Home = shown && tunnels::IsHome(shown->Conf, shown->HomeNodeID);
  in.Standby = tunnel_->Standby();
  in.NoTraffic = tunnel_->NoTraffic();
  in.Refreshing = configRefresh_->state().reconnecting;
  in.AltMethod = xray_->altMethodShown();
  vpn::Screen screen = vpn::DeriveScreen(in);
  killSwitch_->applyKillSwitchBanner(state, screen);
  ConnectOverride over;
  over.activation =
      (state == vpn::Connected || activation_->activating()) && activation_->activationDialogOpen();
  if ((state == vpn::Connected || reclaim_->reclaiming()) && mfaController_->session()) {
    // One snapshot serves both the test and the phase, so the two cannot come from different
    // moments.
    const gateway::Snapshot snap = mfaController_->session()->Snapshot();
    if (snap.BlocksConnected()) over.holding = snap.Phase;
  }
  over.dialogOpen = mfaController_->dialogOpen() || stay_->open();
  ConnectPaint p = paintConnect(state, screen, over);
  serverCard_->ShowStatus(tr_.T(p.cardStatusKey));
  // The class of the earlier state has to go before the new one is added, or the classes would
  // pile up with each change.
  for (const char* c : {"quarn-connected", "quarn-connecting", "quarn-disconnected"}) {
    connect_->remove_css_class(c);
  }
  status_->remove_css_class("quarn-waiting");
  if (p.waiting) status_->add_css_class("quarn-waiting");
  mfaAction_->set_visible(!p.actionKey.empty());
  if (!p.actionKey.empty()) mfaAction_->set_label(tr_.T(p.actionKey));
  // A note lapses when its word no longer holds, when the tunnel has left the state in which it
  // was written, or when the tunnel is down with no start on its way. One written while
  // connecting, for example, is gone once the tunnel is connected.
  if (!note_.empty() && (!ConnectRoad::holds(noteWord_) || tunnel_->State() != notePhase_ ||
                         (state == vpn::Disconnected && !control_->startOnItsWay()))) {
    note_.clear();
  }
  // The activation's and the gateway's lines come first; the note waits for them.
  const bool noteShown = !note_.empty() && p.statusKey.empty();
  // The note is shown only when there is no status line to show; with neither, the label is blank.
  status_->set_text(noteShown ? note_ : p.statusKey.empty() ? "" : tr_.T(p.statusKey));
  // A note beside the running tunnel is a sentence, not the tunnel's state.
  if (!noteShown) {
    status_->remove_css_class("quarn-note");
  } else {
    status_->add_css_class("quarn-note");
  }
  connectLbl_->set_text(tr_.T(p.buttonKey));
  connect_->add_css_class(p.stateClass);
  substatus_->set_text(p.hintKey.empty() ? "" : tr_.T(p.hintKey));
  configRefresh_->applyMoveCard();
  // The tray says what the screen says: a wait begun or ended, a tunnel without traffic.
  if (tray_) tray_->update(state);
}

// Stores the word and the tunnel state along with the text, as applyConnectStyle judges by them
// whether the note still applies. All three must be set before the repaint, which would otherwise
// test the new text against old values and might drop it.
void ConnectWindow::showNote(const std::string& text) {
  note_ = text;
  noteWord_ = road_.word();
  notePhase_ = tunnel_->State();
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::onStateChanged(vpn::State state) {
  AssertGtkThread("onStateChanged");
  // The slow mark belongs to a connect under way and must not carry over into the next one.
  if (state != vpn::Connecting) connectSlow_ = false;
  if (state == vpn::Connected) {
    control_->startMfa();
    exitAddress_->measureExitIP();
    configRefresh_->reconnectEnded();
    xray_->xrayOnConnected();
    // A tunnel that connects but passes no traffic keeps the offer, since a move may still be the
    // remedy.
    if (!tunnel_->NoTraffic()) configRefresh_->clearMove();
  }
  if (state != vpn::Connected) exitAddress_->clear();
  // During a reclaim or an activation the tunnel can be down while the gateway session is still
  // needed, so the session is not stopped then.
  if (state == vpn::Disconnected && !reclaim_->reclaiming() && !activation_->activating())
    control_->stopMfa();
  applyConnectStyle(state);
  tray_->update(state);
  // A running profile that is missing from the list appears on the card only because of the
  // tunnel's state. applyConnectStyle does not redraw that line, so the whole view is refreshed.
  if (std::optional<tunnels::SavedTunnel> run = road_.running()) {
    bool listed = false;
    for (const auto& t : items_) listed = listed || t.ID == run->ID;
    if (run->ID.empty() || !listed) refreshUi();
  }
}

void ConnectWindow::onConnectSlow(bool slow) {
  AssertGtkThread("onConnectSlow");
  connectSlow_ = slow;
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::onConnectFailed() {
  AssertGtkThread("onConnectFailed");
  connectSlow_ = false;
  // Comes before the recovery below, which may begin a reconnect of its own that must not be ended
  // here.
  configRefresh_->reconnectEnded();
  // The running profile is the one that failed; the selection stands in when nothing is recorded
  // as running.
  std::optional<tunnels::SavedTunnel> failed = road_.running() ? road_.running() : selected();
  // Only an unavailable server on an account profile starts the chain: a refreshed configuration,
  // then Xray, then the offer to move. A failed Xray attempt goes to xrayFailedNext without a
  // refresh. Other failures are just painted.
  if (tunnel_->Failure() == vpn::FailureServerUnavailable && failed &&
      failed->Source == tunnels::kSourceAccount) {
    if (xray_->xrayAttemptActive()) {
      xray_->xrayFailedNext(*failed);
    } else {
      configRefresh_->recoverConfig(
          "connect failed",
          [this, p = *failed] {
            xray_->xrayOrElse(
                "connect failed", [this, p] { configRefresh_->offerMove(p); }, p);
          },
          *failed);
    }
  }
  applyConnectStyle(tunnel_->State());
  // Read again, since the recovery above may have changed what is running. Unlike that chain, this
  // applies whatever the reason for the failure.
  if (auto p = road_.running() ? road_.running() : selected();
      p && tunnels::IsHome(p->Conf, p->HomeNodeID))
    homeController_->onHomeConnectFailed(*p);
}

void ConnectWindow::tickNetwork() {
  AssertGtkThread("tickNetwork");
  const bool route = vpn::HasNetwork();
  const vpn::TimePoint t = now();
  // The debounce gets each raw reading, and offline_ is what it makes of them, so the screen
  // follows its verdict and not a single reading.
  netDebounce_.ObserveOffline(!route, t);
  const bool was = offline_;
  offline_ = netDebounce_.Offline(t);
  // The way out may be a different one after a gap, so the exit address is measured again.
  if (was && !offline_ && tunnel_->State() == vpn::Connected) exitAddress_->measureExitIP();
  // Tests the raw reading and not offline_, so this failure is lifted at the first tick that finds
  // a route.
  if (route && tunnel_->Failure() == vpn::FailureNoInternet) {
    tunnel_->SetFailure(vpn::FailureNone);
    applyConnectStyle(tunnel_->State());
  } else if (offline_ != was) {
    // Repaints only on a change; otherwise the window would be painted anew every two seconds.
    applyConnectStyle(tunnel_->State());
  }
}

// Runs for the user's picks and also when the code itself sets the rows or the selection, so it
// has to tell a new choice from an echo before it ends any waits.
void ConnectWindow::onPickerChanged() {
  AssertGtkThread("onPickerChanged");
  configRefresh_->cancelRefresh();
  configRefresh_->clearMove();
  RowPick pick =
      pickFor(serverCard_->selectedRow(), items_.size(), homeController_->joinHomes().size());
  if (pick.kind == RowPick::Home) {
    // A join row is a pick like any other: what the user said before it is over.
    road_.userAction();
    homeController_->pickJoinRow(pick.index);
    return;
  }
  if (pick.kind != RowPick::Profile) return;
  // While a switch is in progress, even the row already selected counts as a new pick and does not
  // take the early return below.
  const bool switching = serverSwitch_->inProgress();
  // A reference into items_, which reload replaces as a whole, so it must not be used after a call
  // that reloads the list.
  const tunnels::SavedTunnel& t = items_[pick.index];
  // The row already chosen, or the list's echo of the selection a reload gave it: nothing
  // new to end, neither a join nor a wait that the last pick began.
  if (!switching && t.ID == selectedID_) {
    road_.pickAgain();
    return;
  }
  road_.userAction();
  // When a running tunnel is to be replaced, the ID is handed to the switch and this method leaves
  // selectedID_ and the stored selection as they are.
  if (serverSwitch_->replacesRunningTunnel(t.ID, switching)) {
    serverSwitch_->switchServer(t.ID, switching);
    return;
  }
  // A wait for the profile picked before ends with the pick.
  road_.endWaits();
  // Updates the parts one by one and does not call reload(): the list has not changed, and setting
  // the rows again from their own change handler would bring further echoes.
  selectedID_ = t.ID;
  store_->SetLastSelected(t.ID);
  serverCard_->ShowServer(ServerCard::Server{t.Label, sourceIconName(t), displayHost(t)});
  killSwitch_->refreshKillSwitchRow();
  homeController_->clearLines();
  homeController_->refreshHomeRow();
  homeController_->refreshHomeStatus(false);
  applyConnectStyle(tunnel_->State());
}

// Filters the store by environment, sign-in state and account address. A stored profile, even the
// running one, can therefore be missing from items_, which is why shownEntry asks for a hidden one
// first.
std::vector<tunnels::SavedTunnel> ConnectWindow::visibleTunnels() const {
  std::vector<tunnels::SavedTunnel> out;
  const std::string env = env_.Current();
  for (tunnels::SavedTunnel& t : store_->List()) {
    if (tunnels::VisibleIn(t, env, sess_->IsLoggedIn(), sess_->Email()))
      out.push_back(std::move(t));
  }
  return out;
}

// Searches the listed profiles only, so the result is empty when the selected ID is not among
// them; shownEntry is the one that also finds a hidden running tunnel.
std::optional<tunnels::SavedTunnel> ConnectWindow::selected() const {
  for (const auto& t : items_) {
    if (t.ID == selectedID_) return t;
  }
  return std::nullopt;
}

void ConnectWindow::selectTunnel(const std::string& id) {
  // This and the stored selection are written before reload, which passes both to
  // selectionAfterReload and would otherwise settle on the earlier profile.
  selectedID_ = id;
  store_->SetLastSelected(id);
  homeController_->clearLines();
  reload();
}

// The position in items_ can serve as the row number because reload puts the profiles before the
// join rows. An ID that is not listed leaves the picker unchanged.
void ConnectWindow::showInPicker(const std::string& id) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].ID != id) continue;
    serverCard_->SelectRow(i);
    return;
  }
}

}  // namespace quarn::ui
