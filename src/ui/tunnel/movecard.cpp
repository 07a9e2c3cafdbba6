/*
 * Builds a hidden box with a wrapped text and a button, and repaints both from the view passed to
 * Show(); a click is only handed on to the caller's callback.
 */
#include "ui/tunnel/movecard.hpp"

#include <string>
#include <utility>

#include "ui/base/widgets.hpp"

namespace quarn::ui {

MoveCard::MoveCard(const i18n::Translator& tr, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), tr_(tr), actions_(std::move(actions)) {
  add_css_class("quarn-notice");
  add_css_class("quarn-ks-banner");
  set_visible(false);
  text_ = Gtk::make_managed<Gtk::Label>(tr_.T("move.explain"));
  text_->add_css_class("quarn-notice-body");
  text_->set_wrap(true);
  text_->set_max_width_chars(40);
  text_->set_xalign(0);
  append(*text_);
  button_ = wrappingButton(tr_.T("move.tryOther"), "quarn-primary");
  button_->signal_clicked().connect([this] {
    // Calling an empty std::function throws, so a card built without the callback ignores the
    // click.
    if (actions_.move) actions_.move();
  });
  append(*button_);
}

void MoveCard::Show(const MoveCardView& v) {
  set_visible(v.visible);
  if (!v.visible) return;
  // Filled even when empty: a text with a placeholder never shows it raw.
  text_->set_text(fillPlaceholder(tr_.T(v.textKey), v.text));
  button_->set_visible(v.buttonVisible);
  button_->set_sensitive(v.buttonSensitive);
}

}  // namespace quarn::ui
