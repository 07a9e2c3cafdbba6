/*
 * Builds the row of a question and its button for the sign-in pages, and holds the window's
 * account deletion handler, which does nothing yet.
 */
#include "ui/login.hpp"

#include <gtkmm/label.h>

#include "ui/connect.hpp"

namespace quarn::ui {

Gtk::Box* question(const std::string& text, Gtk::Widget& button) {
  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 4);
  row->set_halign(Gtk::Align::CENTER);
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->add_css_class("quarn-muted");
  row->append(*l);
  // The caller's button must not have a parent yet.
  row->append(button);
  return row;
}

// Account deletion comes with the account screens.
void ConnectWindow::onDeleteAccount() {}

}  // namespace quarn::ui
