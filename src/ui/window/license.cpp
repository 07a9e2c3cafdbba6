/*
 * Builds the licence window from translated strings: a heading, the notices in a scroller and a
 * close button, stacked in one box and presented before the pointer goes back to the caller.
 */
#include "ui/window/license.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "ui/base/modal.hpp"

namespace quarn::ui {

Gtk::Window* showLicense(Gtk::Window& parent, const i18n::Translator& tr) {
  Gtk::Window* w = newDialogWindow(parent, tr.T("license.title"), 440, 360);
  Gtk::Box* box = dialogBox(16);
  auto* title = Gtk::make_managed<Gtk::Label>(tr.T("license.title"));
  title->add_css_class("quarn-status");
  title->set_halign(Gtk::Align::START);
  auto* text = Gtk::make_managed<Gtk::Label>(tr.T("license.body"));
  text->set_wrap(true);
  text->set_halign(Gtk::Align::START);
  text->set_xalign(0);
  text->add_css_class("quarn-muted");
  auto* scroll = Gtk::make_managed<Gtk::ScrolledWindow>();
  scroll->set_vexpand(true);
  // With horizontal scrolling off, the label is held to the window's width and wraps there, so
  // long notices only grow downward and bring up the vertical bar.
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_child(*text);
  box->append(*title);
  box->append(*scroll);
  box->append(*closeButton(*w, tr.T("common.close")));
  w->set_child(*box);
  w->present();
  return w;
}

}  // namespace quarn::ui
