/*
 * Builds the side drawer, a revealer that slides in from the start edge, and the scrim that closes
 * it when pressed. The constructor lays out the menu, the setting rows and the footer once;
 * afterwards Show changes only texts and visibility from a UiView. Presses go out through the
 * stored actions, and a menu item closes the drawer before its action runs. Open and Close switch
 * the revealer and the scrim together, so neither should be shown or hidden alone.
 */
#include "ui/window/drawer.hpp"

#include <gtkmm/gestureclick.h>
#include <gtkmm/scrolledwindow.h>
#include <gtkmm/separator.h>

#include "ui/base/about.hpp"
#include "ui/base/widgets.hpp"

namespace quarn::ui {
namespace {

Gtk::Label* footerLine(const std::string& text, const char* css = nullptr) {
  auto* l = textLabel(text, css);
  l->set_halign(Gtk::Align::START);
  return l;
}

Gtk::Separator* separator() {
  return Gtk::make_managed<Gtk::Separator>(Gtk::Orientation::HORIZONTAL);
}

}  // namespace

// Both widget pointers may be null, and their rows are then left out. The parameter is moved into
// actions_ first, so the body has to read the member and not the emptied parameter.
Drawer::Drawer(const i18n::Translator& tr, Actions actions, Gtk::Widget* logo,
               Gtk::Widget* killSwitchRow, bool stayOn)
    : actions_(std::move(actions)) {
  scrim_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  scrim_->add_css_class("quarn-scrim");
  // Starts hidden to match the closed revealer, as a visible scrim would take presses meant for
  // the window.
  scrim_->set_visible(false);
  auto press = Gtk::GestureClick::create();
  press->signal_pressed().connect([this](int, double, double) { Close(); });
  scrim_->add_controller(press);

  set_transition_type(Gtk::RevealerTransitionType::SLIDE_RIGHT);
  set_halign(Gtk::Align::START);
  set_valign(Gtk::Align::FILL);

  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  box->add_css_class("quarn-drawer");
  // 280 is a minimum width; -1 leaves the height to the content.
  box->set_size_request(280, -1);
  box->set_vexpand(true);
  if (logo != nullptr) {
    logo->set_halign(Gtk::Align::START);
    logo->set_margin_top(18);
    logo->set_margin_bottom(6);
    logo->set_margin_start(16);
    logo->set_margin_end(16);
    box->append(*logo);
    box->append(*separator());
  }
  auto* col = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  col->set_margin(8);
  item(*col, tr, "home.importFile", actions_.importFile);
  // The buttons kept in members are the ones Show hides or reveals; those whose result is dropped
  // stay visible.
  menuSync_ = item(*col, tr, "home.sync", actions_.sync);
  menuPasskey_ = item(*col, tr, "menu.passkeyAdd", actions_.addPasskey);
  menuSignIn_ = item(*col, tr, "login.signin", actions_.signIn);
  menuSignUp_ = item(*col, tr, "signup.title", actions_.signUp);
  col->append(*separator());
  // The stay and kill-switch rows, each followed by its separator.
  for (Gtk::Widget* row : {buildStayRow(tr, stayOn), killSwitchRow}) {
    if (row == nullptr) continue;
    col->append(*row);
    col->append(*separator());
  }
  item(*col, tr, "menu.language", actions_.language);
  item(*col, tr, "home.privacy", actions_.privacy);
  item(*col, tr, "home.terms", actions_.terms);
  item(*col, tr, "home.license", actions_.license);
  item(*col, tr, "home.support", actions_.support);
  item(*col, tr, "settings.checkUpdates", actions_.checkUpdates);
  item(*col, tr, "about.title", actions_.about);
  menuManage_ = item(*col, tr, "home.manage", actions_.manage);
  menuRemove_ = item(*col, tr, "home.remove", actions_.remove);
  menuLogout_ = item(*col, tr, "home.logout", actions_.logout);
  item(*col, tr, "delete.account", actions_.deleteAccount);
  col->append(*separator());
  col->append(*buildFooter(tr));
  box->append(*col);

  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  // The width follows the content without sideways scrolling, and a menu taller than the window
  // scrolls vertically.
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_propagate_natural_width(true);
  scroll->set_child(*box);
  set_child(*scroll);
  set_reveal_child(false);
}

// The click handler keeps its own copy of the action, so replacing one in actions_ later would not
// reach the button. The action must be set: calling an empty std::function throws.
Gtk::Button* Drawer::item(Gtk::Box& column, const i18n::Translator& tr, const char* key,
                          const std::function<void()>& action) {
  auto* b = Gtk::make_managed<Gtk::Button>(tr.T(key));
  b->add_css_class("quarn-drawer-item");
  b->set_hexpand(true);
  // A button made from text holds a label centred by default; the cast reaches it to align it to
  // the start.
  if (auto* l = dynamic_cast<Gtk::Label*>(b->get_child())) {
    l->set_halign(Gtk::Align::START);
    l->set_xalign(0);
  }
  b->signal_clicked().connect([this, action] {
    // Closing first leaves the drawer out of the way of whatever the action shows.
    Close();
    action();
  });
  column.append(*b);
  return b;
}

Gtk::Widget* Drawer::buildStayRow(const i18n::Translator& tr, bool on) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 4);
  row->set_margin_top(6);
  row->set_margin_bottom(6);
  row->set_margin_start(12);
  row->set_margin_end(12);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* label = Gtk::make_managed<Gtk::Label>(tr.T("stay.setting"));
  label->add_css_class("quarn-notice-body");
  label->set_hexpand(true);
  label->set_halign(Gtk::Align::START);
  line->append(*label);
  staySwitch_ = Gtk::make_managed<Gtk::Switch>();
  // Set before the handler is connected, so the initial value is not reported as a change.
  staySwitch_->set_active(on);
  staySwitch_->set_valign(Gtk::Align::CENTER);
  // This watches the property and not the click, so a change made by SetStay reaches stayChanged
  // too.
  staySwitch_->property_active().signal_changed().connect(
      [this] { actions_.stayChanged(staySwitch_->get_active()); });
  line->append(*staySwitch_);
  row->append(*line);
  row->append(*drawerHint(tr.T("stay.settingHint")));
  return row;
}

// The account, environment and developer lines start hidden: Show reveals the first two and
// ShowDevNotice the third. The version line is always visible.
Gtk::Widget* Drawer::buildFooter(const i18n::Translator& tr) {
  auto* footer = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 2);
  footer->set_margin_top(8);
  footer->set_margin_start(12);
  footer->set_margin_end(12);
  footer->set_margin_bottom(4);
  accountLbl_ = footerLine("");
  accountLbl_->set_xalign(0);
  // An account text too long for the line loses its middle, so both ends stay readable.
  accountLbl_->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
  accountLbl_->set_visible(false);
  envLabel_ = footerLine("");
  envLabel_->set_visible(false);
  auto envPress = Gtk::GestureClick::create();
  // Button 0 accepts any mouse button. The count check below lets a double click call the action
  // once, as its second press arrives with n = 2.
  envPress->set_button(0);
  envPress->signal_pressed().connect([this](int n, double, double) {
    if (n == 1) actions_.envPressed(*envLabel_);
  });
  envLabel_->add_controller(envPress);
  devNotice_ = footerLine(tr.T("dev.modeOn"), "quarn-endpoint");
  devNotice_->set_visible(false);
  versionLbl_ =
      footerLine(fillPlaceholder(tr.T("about.version"), ltrIsolate(versionText())), "quarn-muted");
  auto tap = Gtk::GestureClick::create();
  // Primary button only, and the press count is passed on, so the action can tell repeated taps
  // apart.
  tap->set_button(GDK_BUTTON_PRIMARY);
  tap->signal_pressed().connect(
      [this](int n, double, double) { actions_.versionPressed(n, *versionLbl_); });
  versionLbl_->add_controller(tap);
  footer->append(*accountLbl_);
  footer->append(*envLabel_);
  footer->append(*devNotice_);
  footer->append(*versionLbl_);
  return footer;
}

void Drawer::Open() {
  scrim_->set_visible(true);
  set_reveal_child(true);
}

void Drawer::Close() {
  set_reveal_child(false);
  scrim_->set_visible(false);
  // The developer notice lasts until the drawer closes, so the next opening starts without it.
  devNotice_->set_visible(false);
}

// Leaves the developer notice and the open state alone, so a refresh while the drawer is open does
// not disturb them. Texts are set even for a line that stays hidden.
void Drawer::Show(const UiView& v, const std::string& envLine) {
  menuSync_->set_visible(v.menuSync);
  menuPasskey_->set_visible(v.menuPasskey);
  menuLogout_->set_visible(v.menuLogout);
  menuSignIn_->set_visible(v.menuSignIn);
  menuSignUp_->set_visible(v.menuSignUp);
  menuRemove_->set_visible(v.menuRemove);
  menuManage_->set_visible(v.menuManage);
  envLabel_->set_text(envLine);
  envLabel_->set_visible(v.envLineVisible);
  accountLbl_->set_text(v.accountLine);
  accountLbl_->set_visible(v.accountLineVisible);
}

void Drawer::ShowDevNotice() { devNotice_->set_visible(true); }

void Drawer::SetStay(bool on) {
  // The comparison keeps a value already shown from being set again; a real change still runs the
  // switch's handler.
  if (staySwitch_->get_active() != on) staySwitch_->set_active(on);
}

}  // namespace quarn::ui
