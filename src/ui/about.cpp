/*
 * Builds and presents a small window with the program's name, its version and a close button,
 * handing the caller a bare pointer to it; the version is formatted first, then put into a
 * translated line.
 */
#include "ui/about.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "build_config.hpp"
#include "ui/modal.hpp"
#include "ui/rules.hpp"

namespace quarn::ui {

std::string versionText() { return versionNumber(build::kVersion, build::kBuildLabel); }

Gtk::Window* showAbout(Gtk::Window& parent, const i18n::Translator& tr) {
  Gtk::Window* w = newDialogWindow(parent, tr.T("about.title"), 320, 180);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 16);
  box->add_css_class("quarn-root");
  box->set_margin(24);
  auto* name = Gtk::make_managed<Gtk::Label>("Quarn");
  name->add_css_class("quarn-status");
  // The isolate keeps the digits and dots in order when the translated text around them runs right
  // to left.
  auto* version = Gtk::make_managed<Gtk::Label>(
      fillPlaceholder(tr.T("about.version"), ltrIsolate(versionText())));
  version->add_css_class("quarn-muted");
  auto* close = Gtk::make_managed<Gtk::Button>(tr.T("common.close"));
  close->add_css_class("quarn-primary");
  close->signal_clicked().connect([w] { w->close(); });
  box->append(*name);
  box->append(*version);
  box->append(*close);
  w->set_child(*box);
  w->present();
  return w;
}

}  // namespace quarn::ui
