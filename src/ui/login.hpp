#pragma once
// Pieces of the sign-in pages that the main window shares. GTK thread.
#include <string>

#include <gtkmm/box.h>

namespace quarn::ui {

// A centred row of a muted question and its button ("No account? Sign up").
Gtk::Box* question(const std::string& text, Gtk::Widget& button);

}  // namespace quarn::ui
