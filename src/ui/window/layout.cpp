// The main window's view: its header, drawer, empty and connected screens, the
// environment switch and the language change that rebuilds them.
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
#include <gtkmm/scrolledwindow.h>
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

// Null when no logo file is found. The empty screen then leaves the picture out, and the drawer
// accepts a null logo.
Gtk::Picture* logoPicture(int height) {
  auto path = assets::LogoFullPath();
  if (!path) return nullptr;
  auto* pic = Gtk::make_managed<Gtk::Picture>();
  pic->set_filename(*path);
  pic->set_content_fit(Gtk::ContentFit::CONTAIN);
  pic->set_can_shrink(true);
  // Only the height is asked for; -1 leaves the width to the picture, and CONTAIN keeps its
  // proportions.
  pic->set_size_request(-1, height);
  return pic;
}

}  // namespace

void ConnectWindow::installCSS() {
  // One provider per display, for the life of the process.
  static bool installed = false;
  if (installed) return;
  installed = true;
  auto css = Gtk::CssProvider::create();
  std::span<const std::byte> text = embedded::stylesheet();
  // The embedded text is a span of bytes that need not end in a zero, so its length goes along.
  css->load_from_data(std::string(reinterpret_cast<const char*>(text.data()), text.size()));
  Gtk::StyleContext::add_provider_for_display(get_display(), css,
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Runs again on a language change, not just once. Each run makes new widgets and points the
// members at them, and set_child near the end lets go of the old tree. A widget pointer taken from
// these members before a rebuild must not be used after it.
void ConnectWindow::buildView() {
  AssertGtkThread("buildView");
  // What belonged to the old view goes quietly: its cards, popover and small windows.
  *mainHost_.live = false;
  // The popover hangs on a widget of the old view and has to be unparented while that widget still
  // exists.
  dropEnvPopover();
  // Walks a copy, because hiding a window runs the handler from trackWindow, which erases it from
  // windows_ during the loop.
  for (Gtk::Window* w : std::vector<Gtk::Window*>(windows_)) w->hide();

  const Gtk::TextDirection dir =
      config::IsRTL(tr_.Lang()) ? Gtk::TextDirection::RTL : Gtk::TextDirection::LTR;
  // The default serves widgets without a direction of their own; the window and its header outlive
  // a rebuild and are set explicitly.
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

  // The header stays when the view is rebuilt, so the former button is taken out first; otherwise
  // each language change would add another.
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
  // Connected ahead of the default handler (the `false` below), and returning true ends the
  // emission there. GTK would otherwise try to open the button's own address, which is empty.
  update_->signal_activate_link().connect(
      [this] {
        if (!updateURL_.empty()) openURL(updateURL_);
        return true;
      },
      false);

  // The casts are unchecked: both builders must go on returning a Gtk::Box as their outermost
  // widget.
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

  // The screen scrolls rather than growing the fixed window or going under the Box card.
  auto* home = Gtk::make_managed<Gtk::ScrolledWindow>();
  // No sideways scrolling, so the content has to fit the width. That is why the long labels on
  // both screens wrap.
  home->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  home->set_child(*root);

  content_ = Gtk::make_managed<Gtk::Stack>();
  content_->set_transition_type(Gtk::StackTransitionType::CROSSFADE);
  content_->set_vexpand(true);
  content_->add(*home, "home");

  // The Box card takes its room below the page instead of lying over what the page shows.
  auto* page = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  page->append(*content_);
  Gtk::Widget* notice = profileImport_->buildNotice();
  if (Gtk::Widget* card = homeBoxWatch_->buildHomeBoxCard()) page->append(*card);

  overlay_ = Gtk::make_managed<Gtk::Overlay>();
  overlay_->set_child(*page);
  // Either notice may be null and is then left out. Both float over the page, while the card above
  // is part of it.
  for (Gtk::Widget* w : {notice, homeBoxWatch_->buildHomeReadyNotice()}) {
    if (w != nullptr) overlay_->add_overlay(*w);
  }

  drawer_ = buildDrawer();
  // Overlay children stack in the order they are added: the notices lowest, then the scrim, then
  // the drawer. Added the other way round, the scrim would cover the drawer and take its clicks.
  overlay_->add_overlay(drawer_->scrim());
  overlay_->add_overlay(*drawer_);

  set_child(*overlay_);
  // A new host for the new overlay and menu button; the one marked as no longer live at the top
  // belonged to the old view.
  mainHost_ = ModalHost{overlay_, {menuBtn_}};
}

void ConnectWindow::watchProperties() {
  // The signal fires on losing focus too, and only gaining it starts the watch and the sync.
  watches_.emplace_back(property_is_active().signal_changed().connect([this] {
    if (!is_active()) return;
    homeBoxWatch_->startHomeBoxWatch();
    configRefresh_->maybeForegroundSync();
  }));
  // Showing the window starts nothing here; the watch begins when the window becomes active.
  watches_.emplace_back(property_visible().signal_changed().connect([this] {
    if (!get_visible()) homeBoxWatch_->stopHomeBoxWatch();
  }));
  // "suspended" exists from GTK 4.12 on; gtkmm here has no wrapper, so it is looked up
  // at run time.
  GObject* obj = G_OBJECT(gobj());
  // The property is looked up as well as the version, since g_object_get in the handler depends on
  // it being there.
  if (gtk_get_minor_version() >= 12 &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(obj), "suspended") != nullptr) {
    // The C signal takes a plain function, so the lambda captures nothing and gets the window as
    // its user data. The handler sits on the window's own object.
    g_signal_connect(obj, "notify::suspended",
                     G_CALLBACK(+[](GObject* o, GParamSpec*, gpointer self) {
                       gboolean suspended = FALSE;
                       g_object_get(o, "suspended", &suspended, nullptr);
                       auto* w = static_cast<ConnectWindow*>(self);
                       if (suspended) {
                         w->homeBoxWatch_->stopHomeBoxWatch();
                       } else {
                         w->homeBoxWatch_->startHomeBoxWatch();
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
  // The null check covers a call that comes before buildView has made a drawer.
  if (drawer_ != nullptr) drawer_->Close();
}

void ConnectWindow::onLanguage() {
  // The dialog is given the saved tag, which may be empty for the system's language, not the
  // language now shown. It is tracked so that a rebuild of the view hides it.
  trackWindow(showLanguageDialog(*this, tr_, config::Lang().Current(),
                                 [this](const std::string& code) { applyLanguage(code); }));
}

// The order matters: the new translator has to be in place before buildView, which reads every
// text from it, and whatever is to be opened again is noted before the old dialogs close.
void ConnectWindow::applyLanguage(const std::string& code) {
  AssertGtkThread("applyLanguage");
  // A language that cannot be saved is logged and still applied to the running window.
  if (Status st = config::Lang().SetCurrent(code); !st)
    core::Logf("[quarn] language: {}", st.error().Text());
  std::string lang = code;
  // An empty code means the system's language. LANG goes to the translator whole, for example
  // "de_DE.UTF-8", and an unset one as an empty string.
  if (lang.empty()) {
    const char* env = std::getenv("LANG");
    lang = env != nullptr ? env : "";
  }
  tr_ = i18n::New(lang);
  // The gateway dialogs open again in the new language; the session goes on meanwhile.
  const bool mfaOpen = mfaController_->dialogOpen();
  const bool stayOpen = stay_->open();
  mfaController_->closeDialogs();
  // Taken before the rebuild, so that the enroll dialog can be shown again with the same offer;
  // without an offer it stays closed.
  std::optional<api::HomeAvailability> offer = homeController_->enrollOffer();
  buildView();
  reload();
  if (mfaOpen) mfaController_->showDialog();
  if (stayOpen) stay_->show(mfaController_->session());
  activation_->retranslateActivation();
  if (offer) homeController_->showHomeEnrollDialog(*offer);
  tray_->start();
}

// Keeps the small windows that buildView must hide. The pointers do not own anything: a window
// leaves the list as soon as it hides, so the list does not keep one that was closed. A null
// window is ignored, which lets callers pass a dialog's result straight in.
void ConnectWindow::trackWindow(Gtk::Window* w) {
  if (w == nullptr) return;
  windows_.push_back(w);
  w->signal_hide().connect([this, w] { std::erase(windows_, w); });
}

// The actions look up the controllers through `this` when pressed, so the drawer holds no state of
// theirs. It is built anew with each view, with its texts in the current language.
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
  a.support = [this] { contact_->show(); };
  a.checkUpdates = [this] { openURL(webURL("download")); };
  a.about = [this] { trackWindow(showAbout(*this, tr_)); };
  a.manage = [this] { profileManager_->open(); };
  a.remove = [this] { profileManager_->removeSelected(); };
  a.logout = [this] { account_->logout(); };
  a.deleteAccount = [this] { accountDeletion_->start(); };
  // Needs no window: the preference is set through a free function.
  a.stayChanged = [](bool on) { setStayPref(on); };
  a.envPressed = [this](Gtk::Widget& anchor) { showEnvMenu(anchor); };
  a.versionPressed = [this](int n, Gtk::Widget& anchor) { onVersionPressed(n, anchor); };
  // The switch starts from the flag as it is now, so a drawer rebuilt after a language change
  // shows the current position. The kill-switch row is made anew as well, as the old one went with
  // the old drawer.
  return Gtk::make_managed<Drawer>(tr_, std::move(a), logoPicture(40),
                                   killSwitch_->buildKillSwitchRow(), stayFlag().load());
}

void ConnectWindow::onVersionPressed(int press_count, Gtk::Widget& anchor) {
  // Each press is reported to dev_, including those that lead to nothing, because it decides from
  // the presses when the menu unlocks.
  switch (versionTapStep(dev_.OnVersionTap(env_.Current()), press_count)) {
    case VersionTapStep::Unlocked:
      drawer_->ShowDevNotice();
      refreshUi();
      // Comes last, after the notice and the refresh, so the popover opens over the updated
      // drawer. It is still subject to the check in showEnvMenu.
      showEnvMenu(anchor);
      break;
    case VersionTapStep::OpenEnv:
      showEnvMenu(anchor);
      break;
    case VersionTapStep::Nothing:
      break;
  }
}

// Builds every part the empty screen can have, whatever the account's state. refreshEmptyText
// later changes the explanation and shows or hides the choose button, the first-connect card and
// the purchase link, so those widgets are kept in members.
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
  // Opens the production address in either environment, unlike the links made by webURL, which
  // asks env_.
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
  // The dot is kept together with the purchase link: hidden with it, it does not trail behind the
  // import link. The assignment also replaces the pointers from an earlier view.
  emptyPurchase_ = {dot, start};
  box->append(*links);

  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 16);
  footer->set_halign(Gtk::Align::CENTER);
  auto* privacy = button(tr_.T("home.privacy"), {"flat", "quarn-muted"});
  privacy->signal_clicked().connect([this] { openURL(webURL("privacy")); });
  auto* terms = button(tr_.T("home.terms"), {"flat", "quarn-muted"});
  terms->signal_clicked().connect([this] { openURL(webURL("terms")); });
  for (Gtk::Button* b : {privacy, terms}) {
    // Two long names side by side wrap instead of widening the fixed window.
    if (auto* text = dynamic_cast<Gtk::Label*>(b->get_child())) {
      text->set_wrap(true);
      text->set_justify(Gtk::Justification::CENTER);
    }
    footer->append(*b);
  }
  box->append(*footer);
  return box;
}

// Lays out the screen with the connect button from top to bottom. The status lines and the verify
// button start empty and the latter hidden; they are filled from outside this method, through the
// members set here.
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
  // Inside the ring: words wrap onto a second line, a long single word keeps its own.
  connectLbl_->set_wrap(true);
  connectLbl_->set_justify(Gtk::Justification::CENTER);
  // Limits the natural width, in characters, so that a longer text wraps inside the ring.
  connectLbl_->set_max_width_chars(14);
  inner->append(*power);
  inner->append(*connectLbl_);
  connect_->set_child(*inner);
  connect_->signal_clicked().connect([this] { control_->onConnect(); });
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
  // A card or row that its controller does not provide is null and takes no space.
  for (Gtk::Widget* w : {configRefresh_->buildMoveCard(), homeController_->buildHomeRow()}) {
    if (w != nullptr) box->append(*w);
  }
  mfaAction_ = button("", {"quarn-surface"});
  mfaAction_->set_halign(Gtk::Align::CENTER);
  mfaAction_->set_visible(false);
  mfaAction_->signal_clicked().connect([this] { mfaController_->onVerifyNow(); });
  box->append(*mfaAction_);
  if (Gtk::Widget* banner = killSwitch_->buildKillSwitchBanner()) box->append(*banner);

  // The rows come from homeController_, and a change of the pick comes back through
  // onPickerChanged.
  serverCard_ = Gtk::make_managed<ServerCard>(tr_, homeController_->pickerRows(),
                                              ServerCard::Actions{[this] { onPickerChanged(); }});
  box->append(*serverCard_);
  return box;
}

// Attached whether or not the menu is allowed, since showEnvMenu checks that at each press. The
// widget is captured by reference, which holds because it owns the gesture and so outlives the
// handler.
void ConnectWindow::attachEnvSwitch(Gtk::Widget& w) {
  auto press = Gtk::GestureClick::create();
  // Zero listens to every mouse button, not just the first.
  press->set_button(0);
  press->signal_pressed().connect([this, &w](int n, double, double) {
    // A double click reports 1 and then 2, and opens the menu once.
    if (n == 1) showEnvMenu(w);
  });
  w.add_controller(press);
}

// Frees the open popover and those already closed but still waiting for the idle callback. The
// popovers are created with plain `new`, so they are deleted here or in that callback, each after
// being unparented.
void ConnectWindow::dropEnvPopover() {
  // Disconnected first: if taking the popover down emitted "closed", the handler would put it on
  // the list a second time, and it would be deleted twice.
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
  // Leaves at most one menu open, also when the press came from another anchor.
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
    // The name is captured as a string of its own, and `pop` stays valid through the handler
    // because closing it only queues the deletion.
    b->signal_clicked().connect([this, pop, name = std::string(name)] {
      // Compared before SetCurrent; afterwards the two names would match and the reload below
      // would be skipped.
      const bool changed = name != env_.Current();
      if (Status st = env_.SetCurrent(name); !st)
        core::Logf("[quarn] environment: {}", st.error().Text());
      pop->popdown();
      refreshUi();
      // Picking the environment already in use just closes the menu.
      if (!changed) return;
      // A wait before a start asked the other environment's service.
      road_.endWaits();
      applyConnectStyle(tunnel_->State());
      // The account windows end before the list is reloaded and the Box status is asked for again
      // under the new choice.
      account_->endAccountWindows();
      reload();
      homeController_->refreshHomeStatus(true);
      homeBoxWatch_->startHomeBoxWatch();
    });
    box->append(*b);
  }
  pop->set_child(*box);
  // Closed by the user: dropped from the main loop, after the signal has returned.
  envPopoverClosed_ = pop->signal_closed().connect([this, pop] {
    envPopoverClosed_.disconnect();
    // Cleared before the pointer joins the closed list, so dropEnvPopover cannot add it again.
    envPopover_ = nullptr;
    envPopoversClosed_.push_back(pop);
    // Walks the whole list rather than this one popover. If dropEnvPopover ran in between, the
    // list is empty and nothing is deleted twice.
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

// Does nothing until the empty screen has been built.
void ConnectWindow::refreshEmptyText(bool signed_in) {
  if (emptyExplain_ == nullptr) return;
  // Asked once and used for both the text and the card, so the explanation and the card cannot
  // disagree within one refresh.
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
  // The address is a single argument, so characters such as "&" in it stay literal. The strings
  // need to live only for this call. With a null error argument, a start that fails is not
  // reported.
  g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                nullptr, nullptr);
}

// The language is the translator's, so links follow a language change at once.
std::string ConnectWindow::webURL(const std::string& page) const {
  return env_.WebURL(page, tr_.Lang());
}

}  // namespace quarn::ui
