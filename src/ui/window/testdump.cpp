/*
 * Polls from the GLib main loop until the main window is mapped, then walks its widget tree once
 * and writes the title and label texts out.
 */
#include "ui/window/testdump.hpp"

#ifdef QUARN_TESTING
#include <cstdio>
#include <fstream>

#include <glibmm/main.h>
#include <gtkmm/label.h>

#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

// A label keeps its own visible flag under a hidden parent, so the ancestors are checked too.
bool shown(const Gtk::Widget& w) {
  for (const Gtk::Widget* p = &w; p != nullptr; p = p->get_parent()) {
    if (!p->get_visible()) return false;
  }
  return true;
}

void collect(Gtk::Widget& w, std::ostream& out) {
  if (auto* l = dynamic_cast<Gtk::Label*>(&w);
      l != nullptr && shown(*l) && !l->get_text().empty()) {
    out << l->get_text().raw() << "\n";
  }
  for (Gtk::Widget* c = w.get_first_child(); c != nullptr; c = c->get_next_sibling()) {
    collect(*c, out);
  }
}

}  // namespace

void DumpWindowTextsWhenShown(const std::string& path) {
  Glib::signal_timeout().connect(
      [path] {
        ConnectWindow* w = liveWindow();
        if (w == nullptr || !w->get_mapped()) return true;
        const std::string tmp = path + ".tmp";
        {
          std::ofstream out(tmp);
          out << "title: " << w->get_title().raw() << "\n";
          collect(*w, out);
        }
        // The inner scope has closed the stream by now, so the renamed file holds the whole text.
        std::rename(tmp.c_str(), path.c_str());
        return false;
      },
      100);
}

}  // namespace quarn::ui
#endif
