/*
 * Builds a dialog window with the translated license text in a scrolling area above a close
 * button, presents it and returns it.
 */
#include "ui/license.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/scrolledwindow.h>

#include "ui/modal.hpp"

namespace quarn::ui {

Gtk::Window* showLicense(Gtk::Window& parent, const i18n::Translator& tr) {
  Gtk::Window* w = newDialogWindow(parent, tr.T("license.title"), 440, 360);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  box->add_css_class("quarn-root");
  box->set_margin(24);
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
  // With no horizontal scrolling the label has to wrap to the window's width, and long text
  // scrolls vertically while the title and button stay in view.
  scroll->set_policy(Gtk::PolicyType::NEVER, Gtk::PolicyType::AUTOMATIC);
  scroll->set_child(*text);
  auto* close = Gtk::make_managed<Gtk::Button>(tr.T("common.close"));
  close->add_css_class("quarn-primary");
  // The button lives inside w, so the captured pointer is valid whenever a click arrives.
  close->signal_clicked().connect([w] { w->close(); });
  box->append(*title);
  box->append(*scroll);
  box->append(*close);
  w->set_child(*box);
  w->present();
  return w;
}

}  // namespace quarn::ui
