#pragma once
// The licence-notices window. GTK thread.
#include <gtkmm/window.h>

#include "i18n/translator.hpp"

namespace quarn::ui {

Gtk::Window* showLicense(Gtk::Window& parent, const i18n::Translator& tr);

}  // namespace quarn::ui
