/*
 * Shows the languages as one group of radio buttons and hands the chosen tag to a callback. While
 * the rows are built, each tag is stored with its button in a shared list, and Apply walks that
 * list to find the active one. Nothing is saved here: languageToApply decides whether the choice
 * counts, and the caller's callback does the rest.
 */
#include "ui/window/language.hpp"

#include <memory>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/checkbutton.h>

#include "ui/base/modal.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {
namespace {

struct LanguageCheck {
  std::string tag;
  Gtk::CheckButton* check = nullptr;
};

}  // namespace

Gtk::Window* showLanguageDialog(Gtk::Window& parent, const i18n::Translator& tr,
                                const std::string& current,
                                std::function<void(const std::string&)> apply) {
  Gtk::Window* w = newDialogWindow(parent, tr.T("menu.language"), 320, -1);
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 6);
  box->add_css_class("quarn-root");
  box->set_margin_top(20);
  box->set_margin_bottom(20);
  box->set_margin_start(24);
  box->set_margin_end(24);

  auto options = std::make_shared<std::vector<LanguageCheck>>();
  Gtk::CheckButton* first = nullptr;
  for (const LanguageOption& o : languageOptions()) {
    // The option with the empty tag follows the system and is the one whose label is translated.
    auto* check =
        Gtk::make_managed<Gtk::CheckButton>(o.tag.empty() ? tr.T("language.system") : o.label);
    if (first == nullptr) {
      first = check;
    } else {
      // Joining the first button's group makes them exclude one another.
      check->set_group(*first);
    }
    check->set_active(o.tag == current);
    box->append(*check);
    options->push_back({o.tag, check});
  }

  auto* row = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  row->set_halign(Gtk::Align::END);
  row->set_margin_top(12);
  auto* cancel = Gtk::make_managed<Gtk::Button>(tr.T("common.cancel"));
  cancel->add_css_class("flat");
  cancel->add_css_class("quarn-signin");
  cancel->signal_clicked().connect([w] { w->close(); });
  auto* ok = Gtk::make_managed<Gtk::Button>(tr.T("language.apply"));
  ok->add_css_class("quarn-primary");
  // The handler shares ownership of the list, which therefore outlives this function; the buttons
  // in it belong to the window.
  ok->signal_clicked().connect([w, options, current, apply = std::move(apply)] {
    std::string chosen;
    for (const LanguageCheck& o : *options) {
      if (o.check->get_active()) {
        chosen = o.tag;
        break;
      }
    }
    // The choice was read above, while the buttons were sure to exist.
    w->close();
    if (auto tag = languageToApply(chosen, current); tag && apply) apply(*tag);
  });
  row->append(*cancel);
  row->append(*ok);
  box->append(*row);
  w->set_child(*box);
  w->present();
  return w;
}

}  // namespace quarn::ui
