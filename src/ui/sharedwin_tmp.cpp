/*
 * Dresses secondary windows with a plain header bar and shows a modal notice with a title, a text
 * and one button.
 */
#include <glibmm/main.h>
#include <gtkmm/headerbar.h>

#include "ui/activate.hpp"
#include "ui/connect.hpp"

namespace quarn::ui {

// Stand-ins until the gateway session's message window and title bar arrive.
void ConnectWindow::appTitlebar(Gtk::Window& w) {
  auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->add_css_class("quarn-headerbar");
  bar->set_show_title_buttons(true);
  bar->set_title_widget(*Gtk::make_managed<Gtk::Label>(""));
  w.set_titlebar(*bar);
}

void ConnectWindow::showMessage(const std::string& title, const std::string& body,
                                const std::string& button) {
  auto* win = new Gtk::Window();
  win->set_title(title);
  win->set_transient_for(*this);
  win->set_modal(true);
  win->set_resizable(false);
  // The width is fixed and -1 leaves the height to the content, so longer texts wrap and make the
  // window taller.
  win->set_default_size(340, -1);
  appTitlebar(*win);
  auto* box = dialogRoot(14);
  box->append(*label(title, "quarn-dialog-title"));
  Gtk::Label* text = label(body, "quarn-notice-body");
  text->set_max_width_chars(44);
  text->set_visible(!body.empty());
  box->append(*text);
  auto* ok = Gtk::make_managed<Gtk::Button>(button);
  ok->add_css_class("quarn-primary");
  ok->signal_clicked().connect([win] { win->close(); });
  box->append(*ok);
  win->set_child(*box);
  // No one else owns the window, so hiding it frees it. The delete waits for an idle callback
  // because the hide signal is still being emitted on the object.
  win->signal_hide().connect([win] { Glib::signal_idle().connect_once([win] { delete win; }); });
  set_visible(true);
  win->present();
}

}  // namespace quarn::ui
