#pragma once
// The small widget factories of the window and its dialogs, in one place so that a style
// is spelled once. Each returns a managed widget for its parent to own. GTK thread.
#include <functional>
#include <initializer_list>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/entry.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

namespace quarn::ui {

// A label with the style class when one is given.
Gtk::Label* textLabel(const std::string& text, const char* css = nullptr);
// A label of plain text (never markup: it may hold the service's or the user's texts),
// aligned to the start, with the style class when one is given.
Gtk::Label* plainLabel(const std::string& text, const char* css = nullptr);
// A start-aligned label that wraps at 48 characters (dialog bodies).
Gtk::Label* wrappedLabel(const std::string& text, const char* css = nullptr);
// A button labelled `text` with the style classes.
Gtk::Button* button(const std::string& text, std::initializer_list<const char*> classes);
// A flat, centred link of the sign-in pages.
Gtk::Button* linkButton(const std::string& text);
// A flat, start-aligned link that runs `run` (the management window's row actions).
Gtk::Button* actionLink(const std::string& text, std::function<void()> run);
// A text entry of the window's style.
Gtk::Entry* entry(const std::string& placeholder,
                  Gtk::InputPurpose purpose = Gtk::InputPurpose::FREE_FORM);

// A drawer hint line: muted, wrapping, 34 characters wide.
Gtk::Label* drawerHint(const std::string& text);
// A start-aligned label, wrapping when asked (the Box card's lines).
Gtk::Label* boxLabel(const std::string& text, const char* css, bool wrap);
// A form field's label; a wrapped one fills the width (the contact form).
Gtk::Label* formLabel(const std::string& text, bool wrap);
// A button whose wrapping, centred label holds `text` (the kill-switch and move cards).
Gtk::Button* wrappingButton(const std::string& text, const char* css);

// The box a small window holds: vertical, class "quarn-root", 24 pixels of margin.
Gtk::Box* dialogBox(int spacing);
// The box of a message or question window: the same, with 20 pixels below.
Gtk::Box* dialogRoot(int spacing);
// A primary button labelled `label` that closes `w`.
Gtk::Button* closeButton(Gtk::Window& w, const std::string& label);
// Gives a dialog window the application's title bar.
void appTitlebar(Gtk::Window& window);

}  // namespace quarn::ui
