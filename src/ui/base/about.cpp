/*
 * Builds a small dialog over the parent with the program's name, its version and a Close button,
 * and returns it already presented.
 */
#include "ui/base/about.hpp"

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "build_config.hpp"
#include "ui/base/modal.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {

std::string versionText() { return versionNumber(build::kVersion, build::kBuildLabel); }

Gtk::Window* showAbout(Gtk::Window& parent, const i18n::Translator& tr) {
  Gtk::Window* w = newDialogWindow(parent, tr.T("about.title"), 320, 180);
  Gtk::Box* box = dialogBox(16);
  auto* name = Gtk::make_managed<Gtk::Label>("Quarn");
  name->add_css_class("quarn-status");
  // The version is isolated as left-to-right text, so its digits and brackets keep their order
  // inside a right-to-left translation.
  auto* version = Gtk::make_managed<Gtk::Label>(
      fillPlaceholder(tr.T("about.version"), ltrIsolate(versionText())));
  version->add_css_class("quarn-muted");
  box->append(*name);
  box->append(*version);
  box->append(*closeButton(*w, tr.T("common.close")));
  w->set_child(*box);
  w->present();
  return w;
}

}  // namespace quarn::ui
