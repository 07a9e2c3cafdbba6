#pragma once
// The About window. GTK thread.
#include <gtkmm/window.h>

#include "i18n/translator.hpp"

namespace quarn::ui {

// The version text: the program version and the build label in brackets.
std::string versionText();
// Opens the About window over `parent` and returns it (it deletes itself when closed).
Gtk::Window* showAbout(Gtk::Window& parent, const i18n::Translator& tr);

}  // namespace quarn::ui
