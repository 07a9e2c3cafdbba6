/*
 * Puts up dialogs, either as a card laid over an existing window or as a small window of its own.
 * A card is two overlay children, a dimming layer and the card itself, shown while the host's
 * locked widgets are insensitive. Its buttons, the Escape key and the function handed to the
 * caller share one close closure, which takes both children away and unlocks the widgets at most
 * once. A choice's action runs after that close. Dialog windows delete themselves once hidden.
 */
#include "ui/base/modal.hpp"

#include <gdk/gdkkeysyms.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/label.h>

#include "ui/base/rules.hpp"

namespace quarn::ui {

std::function<void()> showModalOn(ModalHost& host, const std::string& title,
                                  const std::string& body, std::vector<DialogChoice> choices) {
  if (host.overlay == nullptr) return [] {};
  Gtk::Overlay* overlay = host.overlay;
  // The flag, the overlay pointer and the lock list are copied because the close function may be
  // called long after this call, when `host` may have changed.
  std::shared_ptr<bool> live = host.live;
  std::vector<Gtk::Widget*> lock = host.lock;

  auto* scrim = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 0);
  scrim->add_css_class("quarn-scrim");
  scrim->set_hexpand(true);
  scrim->set_vexpand(true);
  auto swallow = Gtk::GestureClick::create();
  // Claims presses on the dimmed area so they do not act on what lies below. The handler holds a
  // raw pointer because a reference to the gesture inside its own signal would keep it alive
  // forever.
  swallow->signal_pressed().connect(
      [g = swallow.get()](int, double, double) { g->set_state(Gtk::EventSequenceState::CLAIMED); });
  scrim->add_controller(swallow);

  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 14);
  card->add_css_class("quarn-root");
  card->add_css_class("quarn-modal");
  card->set_halign(Gtk::Align::CENTER);
  card->set_valign(Gtk::Align::CENTER);
  card->set_margin_start(20);
  card->set_margin_end(20);
  card->set_size_request(300, -1);
  auto* titleLbl = Gtk::make_managed<Gtk::Label>(title);
  titleLbl->add_css_class("quarn-dialog-title");
  titleLbl->set_wrap(true);
  titleLbl->set_max_width_chars(32);
  titleLbl->set_halign(Gtk::Align::START);
  titleLbl->set_xalign(0);
  card->append(*titleLbl);
  if (!body.empty()) {
    auto* bodyLbl = Gtk::make_managed<Gtk::Label>(body);
    bodyLbl->add_css_class("quarn-notice-body");
    bodyLbl->set_wrap(true);
    bodyLbl->set_max_width_chars(36);
    bodyLbl->set_halign(Gtk::Align::START);
    bodyLbl->set_xalign(0);
    card->append(*bodyLbl);
  }

  // Shared, because the closure is copied into the buttons, the key handler and the returned
  // function; a plain bool would give each copy its own state and let a second close run.
  auto closed = std::make_shared<bool>(false);
  auto close = [overlay, scrim, card, live, lock, closed] {
    if (*closed) return;
    *closed = true;
    // Once the view is dropped, the overlay, the card and the locked widgets may be gone, so none
    // of these pointers may be touched.
    if (!*live) return;
    overlay->remove_overlay(*scrim);
    overlay->remove_overlay(*card);
    for (Gtk::Widget* w : lock) w->set_sensitive(true);
  };

  std::vector<ChoiceTraits> traits;
  for (const DialogChoice& c : choices) traits.push_back({static_cast<bool>(c.run), c.cancel});
  const int escape = escapeChoice(traits);
  Gtk::Button* focus = nullptr;
  for (size_t i = 0; i < choices.size(); ++i) {
    auto* b = Gtk::make_managed<Gtk::Button>(choices[i].label);
    b->add_css_class(choices[i].primary ? "quarn-primary" : "quarn-surface");
    b->signal_clicked().connect([close, run = choices[i].run] {
      // Closing first means the action finds the controls unlocked and can show another card on
      // the same overlay.
      close();
      if (run) run();
    });
    card->append(*b);
    // The choice that Escape answers also gets the focus, so Enter pressed right after opening
    // takes the way out, not the primary action.
    if (static_cast<int>(i) == escape) focus = b;
  }

  auto keys = Gtk::EventControllerKey::create();
  // Without an escape choice the function stays empty, and Escape just closes the card.
  std::function<void()> onEscape =
      escape < 0 ? std::function<void()>() : choices[static_cast<size_t>(escape)].run;
  keys->signal_key_pressed().connect(
      [close, onEscape](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Escape) return false;
        close();
        if (onEscape) onEscape();
        return true;
      },
      false);
  card->add_controller(keys);

  for (Gtk::Widget* w : lock) w->set_sensitive(false);
  overlay->add_overlay(*scrim);
  overlay->add_overlay(*card);
  // A widget can take focus only once it is inside the window, hence after add_overlay. Focus
  // within the card is also what brings Escape to the card's key controller.
  if (focus != nullptr) focus->grab_focus();
  return close;
}

// The handler keeps a reference to `w`; the controller belongs to that window, so the two end
// together.
void closeOnEscape(Gtk::Window& w) {
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [&w](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Escape) return false;
        w.close();
        return true;
      },
      false);
  w.add_controller(keys);
}

// The caller gets a window that is not shown yet and must neither delete it nor use the pointer
// after it was hidden.
Gtk::Window* newDialogWindow(Gtk::Window& parent, const std::string& title, int width, int height) {
  auto* w = new Gtk::Window();
  w->set_title(title);
  w->set_transient_for(parent);
  w->set_modal(true);
  w->set_default_size(width, height);
  // Turns a close request into a hide, so that closing and hiding both reach the handler below
  // that frees the window.
  w->set_hide_on_close(true);
  w->signal_hide().connect([w] {
    // Deleted from the main loop, after the signal that hid it has returned.
    Glib::signal_idle().connect_once([w] { delete w; });
  });
  return w;
}

}  // namespace quarn::ui
