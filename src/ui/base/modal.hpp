#pragma once
// In-window cards: a dimming layer over a window's overlay and a card with a title, an
// optional body and its buttons; the window's locked controls stay insensitive until the
// card closes. GTK thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/window.h>

#include "ui/base/widgets.hpp"

namespace quarn::ui {

// Where cards are shown: a window's overlay, and the widgets a card locks.
struct ModalHost {
  Gtk::Overlay* overlay = nullptr;
  std::vector<Gtk::Widget*> lock;
  // Goes false when the overlay is dropped (a rebuilt view), so a late close does nothing.
  std::shared_ptr<bool> live = std::make_shared<bool>(true);
};

// One button of a card, in display order.
struct DialogChoice {
  std::string label;
  bool primary = false;
  std::function<void()> run;  // runs after the card closed; may be empty
  bool cancel = false;        // answers Escape
};

// Shows a card on `host` and returns its close function (idempotent). Without a host
// overlay nothing is shown and the close function does nothing.
std::function<void()> showModalOn(ModalHost& host, const std::string& title,
                                  const std::string& body, std::vector<DialogChoice> choices);

// A small top-level window of the application: transient for `parent`, modal, titled,
// hidden on close and deleted afterwards.
Gtk::Window* newDialogWindow(Gtk::Window& parent, const std::string& title, int width, int height);

// Makes Escape close `w` (the key is consumed; others pass on).
void closeOnEscape(Gtk::Window& w);

}  // namespace quarn::ui
