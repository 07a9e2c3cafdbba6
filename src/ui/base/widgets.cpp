/*
 * Builds the GTK widgets that the window and its dialogs share, each set up with its style
 * classes, alignment and wrapping before it is handed back. The plain and wrapped labels start
 * from the basic label, and the links and the close button from the basic button, so a change to
 * either basic one reaches them. The drawer, box and form labels and the wrapping button build
 * their own and must be changed separately.
 */
#include "ui/base/widgets.hpp"

#include <gtkmm/headerbar.h>

namespace quarn::ui {

Gtk::Label* textLabel(const std::string& text, const char* css) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  if (css != nullptr) l->add_css_class(css);
  return l;
}

Gtk::Label* plainLabel(const std::string& text, const char* css) {
  auto* l = textLabel(text, css);
  l->set_use_markup(false);
  // The alignment places the label within its parent, and xalign below places the text within the
  // label; a label wider than its text needs the second.
  l->set_halign(Gtk::Align::START);
  l->set_xalign(0);
  return l;
}

Gtk::Label* wrappedLabel(const std::string& text, const char* css) {
  auto* l = textLabel(text, css);
  l->set_wrap(true);
  l->set_xalign(0);
  // Caps the natural width: without it a wrapping label asks for room for its whole text on one
  // line and widens the dialog.
  l->set_max_width_chars(48);
  return l;
}

Gtk::Button* button(const std::string& text, std::initializer_list<const char*> classes) {
  auto* b = Gtk::make_managed<Gtk::Button>(text);
  for (const char* c : classes) b->add_css_class(c);
  return b;
}

Gtk::Button* linkButton(const std::string& text) {
  auto* b = button(text, {"flat", "quarn-signin"});
  b->set_halign(Gtk::Align::CENTER);
  return b;
}

Gtk::Button* actionLink(const std::string& text, std::function<void()> run) {
  auto* b = button(text, {"flat", "quarn-mfa-link"});
  b->set_halign(Gtk::Align::START);
  b->signal_clicked().connect(std::move(run));
  return b;
}

Gtk::Entry* entry(const std::string& placeholder, Gtk::InputPurpose purpose) {
  auto* e = Gtk::make_managed<Gtk::Entry>();
  e->set_placeholder_text(placeholder);
  e->add_css_class("quarn-input");
  e->set_input_purpose(purpose);
  return e;
}

Gtk::Box* dialogBox(int spacing) {
  auto* box = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, spacing);
  box->add_css_class("quarn-root");
  box->set_margin(24);
  return box;
}

Gtk::Box* dialogRoot(int spacing) {
  auto* root = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, spacing);
  root->add_css_class("quarn-root");
  root->set_margin_top(24);
  root->set_margin_bottom(20);
  root->set_margin_start(24);
  root->set_margin_end(24);
  return root;
}

Gtk::Button* closeButton(Gtk::Window& w, const std::string& label) {
  auto* b = button(label, {"quarn-primary"});
  // The handler holds a reference to the window, so the window must outlive the button, as it does
  // when the button sits inside it.
  b->signal_clicked().connect([&w] { w.close(); });
  return b;
}

Gtk::Label* drawerHint(const std::string& text) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->add_css_class("quarn-muted");
  l->set_wrap(true);
  l->set_max_width_chars(34);
  l->set_xalign(0);
  l->set_halign(Gtk::Align::START);
  return l;
}

Gtk::Button* wrappingButton(const std::string& text, const char* css) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  // Wrapping is set on a label of its own, which then becomes the button's child. Unlike in
  // textLabel, `css` is added without a null test, so a class must be given.
  l->set_wrap(true);
  l->set_justify(Gtk::Justification::CENTER);
  auto* b = Gtk::make_managed<Gtk::Button>();
  b->set_child(*l);
  b->add_css_class(css);
  b->add_css_class("quarn-ks-btn");
  return b;
}

Gtk::Label* boxLabel(const std::string& text, const char* css, bool wrap) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  if (css != nullptr) l->add_css_class(css);
  l->set_wrap(wrap);
  l->set_xalign(0);
  return l;
}

Gtk::Label* formLabel(const std::string& text, bool wrap) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  l->add_css_class("quarn-subtitle");
  // A wrapped line fills the width, so that it breaks only where it must.
  l->set_halign(wrap ? Gtk::Align::FILL : Gtk::Align::START);
  l->set_xalign(0);
  l->set_wrap(wrap);
  return l;
}

void appTitlebar(Gtk::Window& window) {
  auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->add_css_class("quarn-headerbar");
  bar->set_show_title_buttons(true);
  // An empty label takes the place of the window's title, which the header bar would otherwise
  // show.
  bar->set_title_widget(*Gtk::make_managed<Gtk::Label>(""));
  window.set_titlebar(*bar);
}

}  // namespace quarn::ui
