/*
 * Builds the row hidden, then lets each Show turn a view into dot, sentence and button, or hide
 * the row again. The button hands back the profile and action kept from the last line shown.
 */
#include "ui/home/homerow.hpp"

#include "ui/home/home_rules.hpp"

namespace quarn::ui {

HomeRow::HomeRow(i18n::Translator tr, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 6), tr_(std::move(tr)), actions_(std::move(actions)) {
  set_halign(Gtk::Align::CENTER);
  set_visible(false);
  auto* line = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  line->set_halign(Gtk::Align::CENTER);
  dot_ = Gtk::make_managed<Gtk::Label>("\u25CF");
  dot_->set_valign(Gtk::Align::START);
  text_ = Gtk::make_managed<Gtk::Label>("");
  text_->set_wrap(true);
  text_->set_max_width_chars(40);
  text_->set_justify(Gtk::Justification::CENTER);
  text_->add_css_class("quarn-muted");
  line->append(*dot_);
  line->append(*text_);
  button_ = Gtk::make_managed<Gtk::Button>("");
  button_->add_css_class("quarn-surface");
  button_->set_halign(Gtk::Align::CENTER);
  button_->signal_clicked().connect([this] {
    // Both members are read at the press, not when the handler is connected, so one connection
    // serves each later line.
    if (actions_.run) actions_.run(action_, profileID_);
  });
  append(*line);
  append(*button_);
}

void HomeRow::Show(const View& v) {
  HomeRowView shown = homeRowView(v.line, v.signedIn, v.busy);
  // Must stay ahead of the lines below: they dereference v.line, which is empty when there is
  // nothing to show.
  if (!shown.shown) {
    set_visible(false);
    return;
  }
  profileID_ = v.profileID;
  action_ = v.line->Action;
  // The previous tone isn't remembered, so each possible class goes first; otherwise two tones
  // would pile up on the dot.
  for (homestatus::Tone t : {homestatus::Tone::ToneGood, homestatus::Tone::ToneWorking,
                             homestatus::Tone::ToneAttention, homestatus::Tone::ToneBad}) {
    dot_->remove_css_class(homeToneClass(t));
  }
  dot_->add_css_class(shown.toneClass);
  text_->set_text(homeSentence(tr_.T(v.line->SentenceKey), *v.line));
  button_->set_visible(shown.actionShown);
  if (shown.actionShown) button_->set_label(tr_.T(shown.actionKey));
  button_->set_sensitive(shown.actionSensitive);
  set_visible(true);
}

}  // namespace quarn::ui
