// The window's messages: a one-button dialog over it and a desktop notification. GTK
// thread.
#include <giomm/notification.h>
#include <gtkmm/box.h>
#include <gtkmm/label.h>

#include "ui/base/modal.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {

// The id is the key the notification goes out under: sending again with the same id replaces the
// earlier notification instead of adding a second one.
void ConnectWindow::notify(const std::string& id, const std::string& title,
                           const std::string& body) {
  auto n = Gio::Notification::create(title);
  n->set_body(body);
  app_->send_notification(id, n);
}

void ConnectWindow::showMessage(const std::string& title, const std::string& body,
                                const std::string& button) {
  AssertGtkThread("showMessage");
  // The height of -1 leaves it to the content, so a longer wrapped body makes a taller dialog at
  // the same 340 width.
  Gtk::Window* w = newDialogWindow(*this, title, 340, -1);
  w->set_resizable(false);
  appTitlebar(*w);
  Gtk::Box* box = dialogRoot(14);
  auto* head = Gtk::make_managed<Gtk::Label>(title);
  head->add_css_class("quarn-dialog-title");
  head->set_wrap(true);
  head->set_halign(Gtk::Align::START);
  head->set_xalign(0);
  auto* text = Gtk::make_managed<Gtk::Label>(body);
  text->add_css_class("quarn-notice-body");
  text->set_wrap(true);
  text->set_max_width_chars(44);
  text->set_halign(Gtk::Align::START);
  text->set_xalign(0);
  // A hidden child takes no room or spacing in a box, so a message without a body leaves no gap
  // between title and button.
  text->set_visible(!body.empty());
  box->append(*head);
  box->append(*text);
  box->append(*closeButton(*w, button));
  w->set_child(*box);
  trackWindow(w);
  Raise();
  w->present();
}

}  // namespace quarn::ui
