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
#include "ui/window/about.hpp"
#include "ui/window/cfgrefresh.hpp"
#include "ui/window/deps.hpp"
#include "ui/window/drawer.hpp"
#include "ui/window/exitip.hpp"
#include "ui/window/firstconnectflow.hpp"
#include "ui/window/handlers.hpp"
#include "ui/window/killswitchsetting.hpp"
#include "ui/window/language.hpp"
#include "ui/window/license.hpp"
#include "ui/window/rules.hpp"
#include "ui/window/servercard.hpp"
#include "ui/window/serverswitch.hpp"
#include "ui/window/xrayfallback.hpp"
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
ConnectWindow* live = nullptr;
ConnectWindow* newest = nullptr;

constexpr int kNetworkTickMs = 2000;
constexpr int kStartWaitTickMs = 250;
constexpr auto kStartWaitLimit = std::chrono::seconds(6);

vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

Gtk::Picture* logoPicture(int height) {
  auto path = assets::LogoFullPath();
  if (!path) return nullptr;
  auto* pic = Gtk::make_managed<Gtk::Picture>();
  pic->set_filename(*path);
  pic->set_content_fit(Gtk::ContentFit::CONTAIN);
  pic->set_can_shrink(true);
  pic->set_size_request(-1, height);
  return pic;
}

}  // namespace

const sharedprofile::UseStore& profileUseStore() {
  static const sharedprofile::UseStore store = sharedprofile::OpenUseStore();
  return store;
}

ConnectWindow* liveWindow() { return live; }
ConnectWindow* newestWindow() { return newest; }

ConnectWindow& Launch(const Glib::RefPtr<Gtk::Application>& app, config::Config cfg,
                      std::shared_ptr<session::Store> sess) {
  std::string lang = config::Lang().Current();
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
  MarkGtkThread();
  (void)profileUseStore();  // opened before any window, for the reference it returns
  AssertGtkThread("NewConnectWindow");
  // One window per process: a language change rebuilds the view of this one instead.
  auto w = std::make_unique<ConnectWindow>(app, std::move(tr), std::move(cfg), std::move(sess));
  owned() = std::move(w);
  newest = owned().get();
  app->add_window(*newest);
  newest->reload();
  if (newest->sess_->IsLoggedIn()) {
    newest->configRefresh_->markSynced();
    newest->syncAccountWith(true, {});
  }
  newest->adoptOrDropExisting();
  newest->checkForUpdate();
  newest->tray_->start();
  newest->maybeConnectOnLaunch();
  newest->home().checkHomeEnroll();
  newest->home().refreshHomeStatus(false);
  newest->firstConnectFlow().checkFirstConnect();
  return newest;
}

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
  if (!paths.empty() || files.empty()) {
    window->profileImport().importFiles(paths);
  } else {
    window->profileImport().showNotice(window->tr().T("home.importReadFailed"));
  }
}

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
  StayController::loadPref();

  // Each engine callback only posts its handler to the GTK thread.
  Liveness a = alive();
  tunnel_ = GetDeps().newEngine(
      [this, a](vpn::State s) { PostIdle(a, [this, s] { onStateChanged(s); }); });
  tunnel_->SetConnectCallbacks(
      [this, a](bool slow) { PostIdle(a, [this, slow] { onConnectSlow(slow); }); },
      [this, a] { PostIdle(a, [this] { onConnectFailed(); }); });
  tunnel_->SetStuckCallback([this, a] { PostIdle(a, [this] { xray_->onConnectStuck(); }); });
  tunnel_->SetNoTrafficCallback([this, a](bool stuck) {
    PostIdle(a, [this, stuck] { configRefresh_->onNoTraffic(stuck); });
  });

  // The features, each after the peers it calls; every later step may reach them.
  const WindowOwners own{tr_, cfg_, env_, sess_, store_, tunnel_, alive()};
  killSwitch_ = std::make_unique<KillSwitchSetting>(*this, own, road_);
  reclaim_ = std::make_unique<ReclaimFlow>(*this, own, road_);
  activation_ = std::make_unique<CardActivation>(*this, own, road_);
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
  tray_ = std::make_unique<TrayController>(*this, own);
  mfaController_ =
      std::make_unique<MfaController>(*this, own, road_, *activation_, *reclaim_, *stay_);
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
      *this, own, road_,
      AccountDeletion::Peers{*account_, *signInPages_, *firstConnectFlow_, *homeBoxWatch_,
                             *reclaim_});
  contact_ = std::make_unique<ContactForm>(
      *this, own, [this](const std::string& url) { openURL(url); },
      ContactForm::Peers{*account_, *signInPages_});
  profileManager_ = std::make_unique<ProfileManager>(
      *this, own, [this] { return visibleTunnels(); },
      ProfileManager::Peers{*killSwitch_, *homeController_, *transfer_});
  profileImport_ = std::make_unique<ProfileImport>(*this, own);
  sharedProfileGate_ = std::make_unique<SharedProfileGate>(
      *this, own, road_, profileUseStore(),
      [this](const std::string& title, const std::string& body, std::vector<DialogChoice> choices) {
        showModal(title, body, std::move(choices));
      });

  netTick_ = WindowTimers().Every(
      [this] {
        tickNetwork();
        return true;
      },
      kNetworkTickMs);

  buildView();
  profileImport_->acceptDrops(*this);
  watchProperties();
  PostIdle(a, [this] { homeBoxWatch_->startHomeBoxWatch(); });
}

ConnectWindow::~ConnectWindow() {
  *mainHost_.live = false;
  dropEnvPopover();
  for (Gtk::Window* w : std::vector<Gtk::Window*>(windows_)) w->hide();
}

void ConnectWindow::Raise() {
  set_visible(true);
  present();
}

void ConnectWindow::showStayPref(bool on) {
  if (drawer_ != nullptr) drawer_->SetStay(on);
}

void ConnectWindow::installCSS() {
  // One provider per display, for the life of the process.
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = Gtk::CssProvider::create();
  std::span<const std::byte> text = embedded::stylesheet();
  css->load_from_data(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
  Gtk::StyleContext::add_provider_for_display(get_display(), css,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

void ConnectWindow::buildView() {
  AssertGtkThread("buildView");
  // What belonged to the old view goes quietly: its cards, popover and small windows.
  *mainHost_.live = false;
  dropEnvPopover();
  for (Gtk::Window* w : std::vector<Gtk::Window*>(windows_)) w->hide();

  const Gtk::TextDirection dir =
      config::IsRTL(tr_.Lang()) ? Gtk::TextDirection::RTL : Gtk::TextDirection::LTR;
  Gtk::Widget::set_default_direction(dir);
  set_direction(dir);
  header_->set_direction(dir);
  installCSS();

  title_ = Gtk::make_managed<Gtk::Label>("Quarn");
  title_->add_css_class("title-1");
  title_->add_css_class("quarn-title");
  title_->set_hexpand(true);
  title_->set_halign(Gtk::Align::CENTER);
  attachEnvSwitch(*title_);

  if (menuBtn_ != nullptr) header_->remove(*menuBtn_);
  menuBtn_ = Gtk::make_managed<Gtk::Button>();
  menuBtn_->set_icon_name("open-menu-symbolic");
  menuBtn_->add_css_class("flat");
  menuBtn_->add_css_class("quarn-menu-btn");
  menuBtn_->signal_clicked().connect([this] { openDrawer(); });
  menuBtn_->set_visible(false);
  header_->pack_start(*menuBtn_);

  auto* titleRow = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  titleRow->append(*title_);

  update_ = Gtk::make_managed<Gtk::LinkButton>("", tr_.T("home.updateAvailable"));
  update_->set_visible(!updateURL_.empty());
  update_->signal_activate_link().connect(
      [this] {
        if (!updateURL_.empty()) openURL(updateURL_);
        return true;
      },
      false);

  emptyBox_ = static_cast<Gtk::Box*>(buildEmptyState());
  connBox_ = static_cast<Gtk::Box*>(buildConnectedHome());

  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 12);
  root->add_css_class("quarn-root");
  root->set_margin_top(16);
  root->set_margin_bottom(16);
  root->set_margin_start(24);
  root->set_margin_end(24);
  root->append(*titleRow);
  root->append(*update_);
  root->append(*emptyBox_);
  root->append(*connBox_);

  content_ = Gtk::make_managed<Gtk::Stack>();
  content_->set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  content_->add(*root, "home");

  overlay_ = Gtk::make_managed<Gtk::Overlay>();
  overlay_->set_child(*content_);
  for (Gtk::Widget* w : {profileImport_->buildNotice(), homeBoxWatch_->buildHomeBoxCard(),
                         homeBoxWatch_->buildHomeReadyNotice()}) {
    if (w != nullptr) overlay_->add_overlay(*w);
  }

  drawer_ = buildDrawer();
  overlay_->add_overlay(drawer_->scrim());
  overlay_->add_overlay(*drawer_);

  set_child(*overlay_);
  mainHost_ = ModalHost{overlay_, {menuBtn_}};
}

void ConnectWindow::watchProperties() {
  watches_.emplace_back(property_is_active().signal_changed().connect([this] {
    if (!is_active()) return;
    homeBoxWatch_->startHomeBoxWatch();
    configRefresh_->maybeForegroundSync();
  }));
  watches_.emplace_back(property_visible().signal_changed().connect([this] {
    if (!get_visible()) homeBoxWatch_->stopHomeBoxWatch();
  }));
  // "suspended" exists from GTK 4.12 on; gtkmm here has no wrapper, so it is looked up
  // at run time.
  GObject* obj = G_OBJECT(gobj());
  if (gtk_get_minor_version() >= 12 &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(obj), "suspended") != nullptr) {
    g_signal_connect(obj, "notify::suspended",
                     G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                       gboolean suspended = FALSE;
                       g_object_get(o, "suspended", &suspended, nullptr);
                       auto* w = static_cast<ConnectWindow*>(self);
                       if (suspended) {
                         w->homeBoxWatch().stopHomeBoxWatch();
                       } else {
                         w->homeBoxWatch().startHomeBoxWatch();
                       }
                     }),
                     this);
  }
}

void ConnectWindow::openDrawer() {
  AssertGtkThread("openDrawer");
  drawer_->Open();
}

void ConnectWindow::closeDrawer() {
  AssertGtkThread("closeDrawer");
  if (drawer_ != nullptr) drawer_->Close();
}

void ConnectWindow::onLanguage() {
  trackWindow(showLanguageDialog(*this, tr_, config::Lang().Current(),
                                 [this](const std::string& code) { applyLanguage(code); }));
}

void ConnectWindow::applyLanguage(const std::string& code) {
  AssertGtkThread("applyLanguage");
  if (Status st = config::Lang().SetCurrent(code); !st)
    core::Logf("[quarn] language: {}", st.error().Text());
  std::string lang = code;
  if (lang.empty()) {
    const char* env = std::getenv("LANG");
    lang = env != nullptr ? env : "";
  }
  tr_ = i18n::New(lang);
  // The gateway dialogs open again in the new language; the session goes on meanwhile.
  const bool mfaOpen = mfaController_->dialogOpen();
  const bool stayOpen = stay_->open();
  mfaController_->closeDialogs();
  std::optional<api::HomeAvailability> offer = home().enrollOffer();
  buildView();
  reload();
  if (mfaOpen) mfaController_->showDialog();
  if (stayOpen) stay_->show(mfaController_->session());
  activation_->retranslateActivation();
  if (offer) home().showHomeEnrollDialog(*offer);
  tray_->start();
}

void ConnectWindow::trackWindow(Gtk::Window* w) {
  if (w == nullptr) return;
  windows_.push_back(w);
  w->signal_hide().connect([this, w] { std::erase(windows_, w); });
}

Drawer* ConnectWindow::buildDrawer() {
  Drawer::Actions a;
  a.importFile = [this] { profileImport_->chooseFile(); };
  a.sync = [this] { account_->signIn(); };
  a.addPasskey = [this] { passkeyOffer_->add(); };
  a.signIn = [this] { account_->signIn(); };
  a.signUp = [this] { account_->signUp(); };
  a.language = [this] { onLanguage(); };
  a.privacy = [this] { openURL(webURL("privacy")); };
  a.terms = [this] { openURL(webURL("terms")); };
  a.license = [this] { trackWindow(showLicense(*this, tr_)); };
  a.support = [this] { showContact(); };
  a.checkUpdates = [this] { openURL(webURL("download")); };
  a.about = [this] { trackWindow(showAbout(*this, tr_)); };
  a.manage = [this] { profileManager_->open(); };
  a.remove = [this] { profileManager_->removeSelected(); };
  a.logout = [this] { account_->logout(); };
  a.deleteAccount = [this] { accountDeletion_->start(); };
  a.stayChanged = [](bool on) { setStayPref(on); };
  a.envPressed = [this](Gtk::Widget& anchor) { showEnvMenu(anchor); };
  a.versionPressed = [this](int n, Gtk::Widget& anchor) { onVersionPressed(n, anchor); };
  return Gtk::make_managed<Drawer>(tr_, std::move(a), logoPicture(40),
                                   killSwitch_->buildKillSwitchRow(), stayFlag().load());
}

void ConnectWindow::onVersionPressed(int press_count, Gtk::Widget& anchor) {
  switch (versionTapStep(dev_.OnVersionTap(env_.Current()), press_count)) {
    case VersionTapStep::Unlocked:
      drawer_->ShowDevNotice();
      refreshUi();
      showEnvMenu(anchor);
      break;
    case VersionTapStep::OpenEnv:
      showEnvMenu(anchor);
      break;
    case VersionTapStep::Nothing:
      break;
  }
}

Gtk::Widget* ConnectWindow::buildEmptyState() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  box->set_valign(Gtk::Align::CENTER);
  box->set_vexpand(true);
  if (Gtk::Picture* logo = logoPicture(120)) {
    logo->set_halign(Gtk::Align::CENTER);
    logo->set_margin_bottom(8);
    box->append(*logo);
  }
  emptyTitle_ = textLabel(tr_.T("home.noServerYet"), "quarn-status");
  emptyTitle_->set_halign(Gtk::Align::CENTER);
  attachEnvSwitch(*emptyTitle_);
  box->append(*emptyTitle_);
  emptyExplain_ = textLabel(tr_.T("home.emptyExplain"), "quarn-muted");
  emptyExplain_->set_wrap(true);
  emptyExplain_->set_justify(Gtk::Justification::CENTER);
  box->append(*emptyExplain_);
  if (Gtk::Widget* fc = firstConnectFlow_->buildFirstConnectBlock()) box->append(*fc);
  emptyChoose_ = button(tr_.T("home.chooseSubscription"), {"flat", "quarn-signin"});
  emptyChoose_->set_halign(Gtk::Align::CENTER);
  emptyChoose_->set_visible(false);
  emptyChoose_->signal_clicked().connect(
      [this] { openURL(config::ActiveBases().production.client + "choose"); });
  box->append(*emptyChoose_);
  emptySignIn_ = button(tr_.T("login.signin"), {"suggested-action", "quarn-primary"});
  emptySignIn_->signal_clicked().connect([this] { account_->signIn(); });
  box->append(*emptySignIn_);
  auto* signUp = button(tr_.T("signup.submit"), {"flat", "quarn-signin"});
  signUp->signal_clicked().connect([this] { account_->signUp(); });
  emptySignUp_ = question(tr_.T("signin.noAccount"), *signUp);
  box->append(*emptySignUp_);

  auto* links = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 2);
  links->set_halign(Gtk::Align::CENTER);
  auto* importFile = button(tr_.T("home.importFile"), {"flat", "quarn-link-small"});
  importFile->signal_clicked().connect([this] { profileImport_->chooseFile(); });
  auto* dot = textLabel("·", "quarn-muted");
  auto* start = button(tr_.T("home.getStarted"), {"flat", "quarn-link-small"});
  start->signal_clicked().connect([this] { openURL(webURL("pricing")); });
  links->append(*importFile);
  links->append(*dot);
  links->append(*start);
  emptyPurchase_ = {dot, start};
  box->append(*links);

  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  footer->set_halign(Gtk::Align::CENTER);
  auto* privacy = button(tr_.T("home.privacy"), {"flat", "quarn-muted"});
  privacy->signal_clicked().connect([this] { openURL(webURL("privacy")); });
  auto* terms = button(tr_.T("home.terms"), {"flat", "quarn-muted"});
  terms->signal_clicked().connect([this] { openURL(webURL("terms")); });
  footer->append(*privacy);
  footer->append(*terms);
  box->append(*footer);
  return box;
}

Gtk::Widget* ConnectWindow::buildConnectedHome() {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  box->set_valign(Gtk::Align::CENTER);
  box->set_vexpand(true);

  connect_ = Gtk::make_managed<Gtk::Button>();
  connect_->add_css_class("quarn-connect");
  connect_->set_halign(Gtk::Align::CENTER);
  auto* inner = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  inner->set_halign(Gtk::Align::CENTER);
  inner->set_valign(Gtk::Align::CENTER);
  auto* power = Gtk::make_managed<Gtk::Image>();
  power->set_from_icon_name("system-shutdown-symbolic");
  power->set_pixel_size(44);
  power->add_css_class("quarn-power-icon");
  connectLbl_ = textLabel(tr_.T("conn.connect"));
  inner->append(*power);
  inner->append(*connectLbl_);
  connect_->set_child(*inner);
  connect_->signal_clicked().connect([this] { onConnect(); });
  box->append(*connect_);

  status_ = textLabel("", "quarn-status");
  // The longer lines ("Checking access ...") wrap instead of widening the fixed window.
  status_->set_wrap(true);
  status_->set_justify(Gtk::Justification::CENTER);
  status_->set_max_width_chars(26);
  box->append(*status_);
  substatus_ = textLabel("", "quarn-muted");
  substatus_->set_wrap(true);
  substatus_->set_justify(Gtk::Justification::CENTER);
  substatus_->set_max_width_chars(40);
  box->append(*substatus_);
  for (Gtk::Widget* w : {configRefresh_->buildMoveCard(), home().buildHomeRow()}) {
    if (w != nullptr) box->append(*w);
  }
  mfaAction_ = button("", {"quarn-surface"});
  mfaAction_->set_halign(Gtk::Align::CENTER);
  mfaAction_->set_visible(false);
  mfaAction_->signal_clicked().connect([this] { mfaController_->onVerifyNow(); });
  box->append(*mfaAction_);
  if (Gtk::Widget* banner = killSwitch_->buildKillSwitchBanner()) box->append(*banner);

  serverCard_ = Gtk::make_managed<ServerCard>(tr_, home().pickerRows(),
                                              ServerCard::Actions{[this] { onPickerChanged(); }});
  box->append(*serverCard_);
  return box;
}

void ConnectWindow::attachEnvSwitch(Gtk::Widget& w) {
  auto press = Gtk::GestureClick::create();
  press->set_button(0);
  press->signal_pressed().connect([this, &w](int n, double, double) {
    if (n == 1) showEnvMenu(w);
  });
  w.add_controller(press);
}

void ConnectWindow::dropEnvPopover() {
  envPopoverClosed_.disconnect();
  if (envPopover_ != nullptr) envPopoversClosed_.push_back(envPopover_);
  envPopover_ = nullptr;
  for (Gtk::Popover* p : envPopoversClosed_) {
    p->unparent();
    delete p;
  }
  envPopoversClosed_.clear();
}

bool ConnectWindow::envVisible() const { return dev_.ShowsEnvironment(env_.Current()); }

void ConnectWindow::showEnvMenu(Gtk::Widget& anchor) {
  AssertGtkThread("showEnvMenu");
  if (!envVisible()) return;
  dropEnvPopover();
  auto* pop = new Gtk::Popover();
  pop->add_css_class("quarn-env");
  pop->set_position(Gtk::PositionType::TOP);
  pop->set_parent(anchor);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  box->set_margin(8);
  const std::string current = env_.Current();
  for (std::string_view name : {config::kProduction, config::kQA}) {
    std::string text = tr_.T(envNameKey(name));
    if (name == current) text = "✓ " + text;
    auto* b = button(text, {"flat"});
    b->set_hexpand(true);
    b->signal_clicked().connect([this, pop, name = std::string(name)] {
      const bool changed = name != env_.Current();
      if (Status st = env_.SetCurrent(name); !st)
        core::Logf("[quarn] environment: {}", st.error().Text());
      pop->popdown();
      refreshUi();
      if (!changed) return;
      // A wait before a start asked the other environment's service.
      road_.endWaits();
      applyConnectStyle(tunnel_->State());
      home().clearHomeStatus();
      reload();
      home().refreshHomeStatus(true);
      homeBoxWatch_->resetHomeBoxes();
      homeBoxWatch_->startHomeBoxWatch();
    });
    box->append(*b);
  }
  pop->set_child(*box);
  // Closed by the user: dropped from the main loop, after the signal has returned.
  envPopoverClosed_ = pop->signal_closed().connect([this, pop] {
    envPopoverClosed_.disconnect();
    envPopover_ = nullptr;
    envPopoversClosed_.push_back(pop);
    PostIdle(alive(), [this] {
      for (Gtk::Popover* p : envPopoversClosed_) {
        p->unparent();
        delete p;
      }
      envPopoversClosed_.clear();
    });
  });
  envPopover_ = pop;
  pop->popup();
}

void ConnectWindow::refreshEmptyText(bool signed_in) {
  if (emptyExplain_ == nullptr) return;
  const bool fc = firstConnectFlow_->firstConnectShown(signed_in);
  EmptyText t = emptyTextFor(emptystate::Pick(signed_in, sess_->HadSubscription()), sess_->Email(),
                             fc, signed_in);
  emptyExplain_->set_text(fillPlaceholder(tr_.T(t.explainKey), t.explainArg));
  emptyExplain_->set_visible(t.explainVisible);
  firstConnectFlow_->applyFirstConnect(fc);
  emptyChoose_->set_visible(t.chooseVisible);
  for (Gtk::Widget* w : emptyPurchase_) w->set_visible(t.purchaseVisible);
}

void ConnectWindow::openURL(const std::string& url) const {
  // No shell and no wait; GLib reaps the child. Every address is built in or checked.
  const char* argv[] = {"xdg-open", url.c_str(), nullptr};
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                nullptr, nullptr);
}

std::string ConnectWindow::webURL(const std::string& page) const {
  return env_.WebURL(page, tr_.Lang());
}

void ConnectWindow::reload() {
  AssertGtkThread("reload");
  items_ = visibleTunnels();
  selectedID_ = selectionAfterReload(items_, selectedID_, store_->LastSelected());
  // Every change of the list comes here: a removal, a sync, a wipe, a sign-out, another
  // environment. A start still waiting for a profile no longer listed ends with it.
  endStartsOfGone();
  std::vector<Glib::ustring> rows;
  size_t selected = 0;
  for (size_t i = 0; i < items_.size(); ++i) {
    rows.emplace_back(items_[i].Label);
    if (items_[i].ID == selectedID_) selected = i;
  }
  for (const auto& h : home().joinHomes()) rows.emplace_back(h.Name);
  serverCard_->SetRows(rows, items_.empty() ? std::nullopt : std::optional<size_t>(selected));
  refreshUi();
}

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
  const bool hidden =
      tunnels::RunningHidden(
          road_.running(), tunnel_->State() != vpn::Disconnected || reclaim_->reclaiming(), items_)
          .has_value();
  const bool signedIn = sess_->IsLoggedIn();
  std::optional<tunnels::SavedTunnel> shown = shownEntry();
  bool removable = false;
  for (const auto& t : items_) {
    if (t.ID == selectedID_) removable = t.IsUserRemovable();
  }
  UiView v = refreshUiView({items_.size(), hidden, home().joinHomes().size(), signedIn, removable,
                            envVisible(), sess_->Email()});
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
  home().refreshHomeRow();
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::applyConnectStyle(vpn::State state) {
  AssertGtkThread("applyConnectStyle");
  if (connect_ == nullptr) return;
  std::optional<tunnels::SavedTunnel> shown = shownEntry();
  vpn::ScreenInput in;
  in.State = state;
  in.Health = tunnel_->Health();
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
    const gateway::Snapshot snap = mfaController_->session()->Snapshot();
    if (snap.BlocksConnected()) over.holding = snap.Phase;
  }
  over.dialogOpen = mfaController_->dialogOpen() || stay_->open();
  ConnectPaint p = paintConnect(state, screen, over);
  serverCard_->ShowStatus(tr_.T(p.cardStatusKey));
  for (const char* c : {"quarn-connected", "quarn-connecting", "quarn-disconnected"}) {
    connect_->remove_css_class(c);
  }
  status_->remove_css_class("quarn-waiting");
  if (p.waiting) status_->add_css_class("quarn-waiting");
  mfaAction_->set_visible(!p.actionKey.empty());
  if (!p.actionKey.empty()) mfaAction_->set_label(tr_.T(p.actionKey));
  status_->set_text(p.statusKey.empty() ? "" : tr_.T(p.statusKey));
  connectLbl_->set_text(tr_.T(p.buttonKey));
  connect_->add_css_class(p.stateClass);
  substatus_->set_text(p.hintKey.empty() ? "" : tr_.T(p.hintKey));
  configRefresh_->applyMoveCard();
}

void ConnectWindow::onStateChanged(vpn::State state) {
  AssertGtkThread("onStateChanged");
  if (state != vpn::Connecting) connectSlow_ = false;
  if (state == vpn::Connected) {
    startMfa();
    exitAddress_->measureExitIP();
    configRefresh_->reconnectEnded();
    xray_->xrayOnConnected();
    if (!tunnel_->NoTraffic()) configRefresh_->clearMove();
  }
  if (state != vpn::Connected) exitAddress_->clear();
  if (state == vpn::Disconnected && !reclaim_->reclaiming() && !activation_->activating())
    stopMfa();
  applyConnectStyle(state);
  updateTray(state);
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
  configRefresh_->reconnectEnded();
  std::optional<tunnels::SavedTunnel> failed = road_.running() ? road_.running() : selected();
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
  if (auto p = road_.running() ? road_.running() : selected();
      p && tunnels::IsHome(p->Conf, p->HomeNodeID))
    home().onHomeConnectFailed(*p);
}

void ConnectWindow::tickNetwork() {
  AssertGtkThread("tickNetwork");
  const bool route = vpn::HasNetwork();
  const vpn::TimePoint t = now();
  netDebounce_.ObserveOffline(!route, t);
  const bool was = offline_;
  offline_ = netDebounce_.Offline(t);
  if (was && !offline_ && tunnel_->State() == vpn::Connected) exitAddress_->measureExitIP();
  if (route && tunnel_->Failure() == vpn::FailureNoInternet) {
    tunnel_->SetFailure(vpn::FailureNone);
    applyConnectStyle(tunnel_->State());
  } else if (offline_ != was) {
    applyConnectStyle(tunnel_->State());
  }
}

void ConnectWindow::onPickerChanged() {
  AssertGtkThread("onPickerChanged");
  configRefresh_->cancelRefresh();
  configRefresh_->clearMove();
  RowPick pick = pickFor(serverCard_->selectedRow(), items_.size(), home().joinHomes().size());
  if (pick.kind == RowPick::Home) {
    home().pickJoinRow(pick.index);
    return;
  }
  if (pick.kind != RowPick::Profile) return;
  const bool switching = serverSwitch_->inProgress();
  road_.userAction();
  const tunnels::SavedTunnel& t = items_[pick.index];
  if (serverSwitch_->replacesRunningTunnel(t.ID, switching)) {
    serverSwitch_->switchServer(t.ID, switching);
    return;
  }
  // A wait for the profile picked before ends with the pick.
  road_.endWaits();
  selectedID_ = t.ID;
  store_->SetLastSelected(t.ID);
  serverCard_->ShowServer(ServerCard::Server{t.Label, sourceIconName(t), displayHost(t)});
  killSwitch_->refreshKillSwitchRow();
  homeController_->clearLines();
  home().refreshHomeRow();
  home().refreshHomeStatus(false);
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::onConnect() {
  AssertGtkThread("onConnect");
  road_.userAction();
  connectFlow();
}

std::optional<tunnels::SavedTunnel> ConnectWindow::selected() const {
  for (const auto& t : items_) {
    if (t.ID == selectedID_) return t;
  }
  return std::nullopt;
}

void ConnectWindow::connectFlow() {
  AssertGtkThread("connectFlow");
  std::optional<tunnels::SavedTunnel> sel = selected();
  switch (connectFlowStep({.ending = road_.ending(),
                           .pendingStart = road_.waiting(),
                           .state = tunnel_->State(),
                           .reclaiming = reclaim_->reclaiming(),
                           .connectRunning = road_.inFlight(),
                           .engineAvailable = tunnel_->EngineAvailable(),
                           .hasSelected = sel.has_value()})) {
    case ConnectStep::Nothing:
    case ConnectStep::NoProfile:
      return;
    case ConnectStep::CancelWait:
      road_.abandon();
      applyConnectStyle(tunnel_->State());
      return;
    case ConnectStep::Disconnect:
      configRefresh_->cancelRefresh();
      configRefresh_->clearMove();
      tunnel_->SetFailure(vpn::FailureNone);
      // A start still running is cancelled by the engine's teardown.
      userDisconnect({});
      return;
    case ConnectStep::EngineMissing:
      status_->set_text(tr_.T("conn.engineMissing"));
      return;
    case ConnectStep::Start:
      break;
  }
  road_.begin(sel->ID);
  store_->SetLastSelected(sel->ID);
  tunnel_->SetFailure(vpn::FailureNone);
  configRefresh_->startUserConnect();
  xray_->xrayUserConnect();
  if (tunnels::IsHome(sel->Conf, sel->HomeNodeID)) {
    home().homeAllowsConnect(*sel, [this, copy = *sel] {
      std::optional<tunnels::SavedTunnel> fresh = store_->Get(copy.ID);
      connectSelected(fresh ? *fresh : copy);
    });
    return;
  }
  if (vpn::HasNetwork()) {
    sharedProfileGate_->allowsConnect(*sel,
                                      [this, copy = *sel] { xray_->refreshThenConnect(copy); });
    return;
  }
  connectSelected(*sel);
}

void ConnectWindow::connectSelected(const tunnels::SavedTunnel& profile) {
  AssertGtkThread("connectSelected");
  switch (vpn::OnTap({killSwitch_->killSwitchFor(profile), vpn::HasNetwork()})) {
    case vpn::TapConnect:
    case vpn::TapConnectBlocked:
      startTunnel(profile);
      return;
    case vpn::TapWaitForNetwork:
      break;
  }
  road_.beginWait();
  applyConnectStyle(tunnel_->State());
  const int gen = road_.generation();
  const vpn::TimePoint deadline = now() + kStartWaitLimit;
  road_.holdTimer(WindowTimers().Every(
      [this, gen, deadline, profile] {
        switch (offlineWaitStep(road_.current(gen) && road_.waiting(), vpn::HasNetwork(),
                                now() >= deadline)) {
          case WaitStep::Stop:
            return false;
          case WaitStep::Again:
            return true;
          case WaitStep::Start:
            road_.endWait();
            startTunnel(profile);
            return false;
          case WaitStep::Fail:
            road_.endWait();
            tunnel_->SetFailure(vpn::FailureNoInternet);
            applyConnectStyle(tunnel_->State());
            return false;
        }
        return false;
      },
      kStartWaitTickMs));
}

void ConnectWindow::startTunnel(const tunnels::SavedTunnel& profile) {
  // A closed gate refuses it: the press that closed it has its own outcome.
  (void)connectTunnel(profile, [this](Status st) {
    if (st) return;
    tunnel_->SetFailure(vpn::FailureGeneric);
    applyConnectStyle(tunnel_->State());
  });
}

bool ConnectWindow::startOnItsWay() const {
  return road_.waiting() || xray_->state().fetching || road_.inFlight();
}

void ConnectWindow::endStartsOfGone() {
  auto gone = [this](const std::string& id) {
    for (const auto& t : items_) {
      if (t.ID == id) return false;
    }
    return true;
  };
  bool ended = road_.endStartsOf(gone);
  if (!ended && xray_->state().fetching && gone(xray_->state().fetchingFor)) {
    road_.abandon();
    ended = true;
  }
  if (!ended) return;
  core::Logf("[quarn] the profile a start waited for is gone: not starting it");
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::runStart(std::function<Status(vpn::Engine&)> start,
                             std::function<void(Status)> done) {
  AssertGtkThread("runStart");
  road_.opBegun();
  const int gen = road_.generation();
  RunTask<void>(
      alive(), [engine = tunnel_, start = std::move(start)] { return start(*engine); },
      [this, gen, done = std::move(done)](Status st) {
        // A teardown or a newer press ended this start: what it answers is nobody's.
        if (road_.current(gen) && done) done(st);
        road_.opEnded();
        applyConnectStyle(tunnel_->State());
      });
}

ProbePlan ConnectWindow::probesFor(const tunnels::SavedTunnel& profile) const {
  return probePlanFor(profile.Conf, vpn::productionAPIHost());
}

bool ConnectWindow::connectTunnel(const tunnels::SavedTunnel& profile,
                                  std::function<void(Status)> done) {
  AssertGtkThread("connectTunnel");
  if (!road_.gateOpen()) {
    core::Logf("[quarn] a tunnel operation is under way: not starting {}", profile.ID);
    return false;
  }
  tunnels::SavedTunnel copy = profile;
  stopMfa();
  ProbePlan plan = probesFor(copy);
  road_.setRunning(copy, plan.portal);
  sharedProfileGate_->noteUsed(copy.ID);
  serverSwitch_->targetStarts();
  xray_->markAttemptInactive();
  tunnel_->SetDataProbe(configRefresh_->dataProbeURLsFor(plan.portal, copy));
  const bool killSwitch = killSwitch_->killSwitchFor(copy);
  // The privileged start waits for the polkit prompt and "up": on a worker, so the
  // window keeps drawing; the engine reports Connecting meanwhile.
  runStart([conf = copy.Conf, probes = std::move(plan.probes), killSwitch](
               vpn::Engine& engine) { return engine.ConnectWith(conf, probes, killSwitch); },
           [this, done = std::move(done)](Status st) {
             if (st) armConsumerStaleGuard();
             if (done) done(st);
           });
  return true;
}

void ConnectWindow::selectTunnel(const std::string& id) {
  selectedID_ = id;
  store_->SetLastSelected(id);
  homeController_->clearLines();
  reload();
}

void ConnectWindow::showInPicker(const std::string& id) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].ID != id) continue;
    serverCard_->SelectRow(i);
    return;
  }
}

void ConnectWindow::syncAccountWith(bool quiet, std::function<void()> done) {
  account_->sync(quiet, std::move(done));
}

void ConnectWindow::releaseHomeDevice(const tunnels::SavedTunnel& profile) {
  profileManager_->releaseHomeDevice(profile);
}

void ConnectWindow::confirmDeleteProfile(std::function<void()> action,
                                         const tunnels::SavedTunnel& profile) {
  profileManager_->confirmDelete(std::move(action), profile);
}

void ConnectWindow::showContact() { contact_->show(); }

std::vector<tunnels::SavedTunnel> ConnectWindow::visibleTunnels() const {
  std::vector<tunnels::SavedTunnel> out;
  const std::string env = env_.Current();
  for (tunnels::SavedTunnel& t : store_->List()) {
    if (tunnels::VisibleIn(t, env, sess_->IsLoggedIn(), sess_->Email()))
      out.push_back(std::move(t));
  }
  return out;
}

}  // namespace quarn::ui
