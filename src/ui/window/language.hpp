#pragma once
// The language chooser. GTK thread.
#include <functional>
#include <string>

#include <gtkmm/window.h>

#include "i18n/translator.hpp"

namespace quarn::ui {

// Opens the chooser over `parent` with `current` (the saved language, "" for the
// system's) active; Apply runs `apply` with the chosen tag when it differs.
Gtk::Window* showLanguageDialog(Gtk::Window& parent, const i18n::Translator& tr,
                                const std::string& current,
                                std::function<void(const std::string&)> apply);

}  // namespace quarn::ui
