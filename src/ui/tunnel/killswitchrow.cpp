/*
 * Draws the kill-switch row and the banner from views worked out elsewhere, and passes presses on
 * through callbacks given at construction. Neither widget stores the setting: a press only
 * reports, and the display follows when the owner calls Show with a new view. The row has to tell
 * its own changes of the switch from the user's, which sync_ does for Show, HoldOff and onToggled.
 */
#include "ui/tunnel/killswitchrow.hpp"

#include <utility>

#include "ui/base/widgets.hpp"

namespace quarn::ui {

KillSwitchRow::KillSwitchRow(const i18n::Translator& tr, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 4), tr_(tr), actions_(std::move(actions)) {
  set_margin_top(6);
  set_margin_bottom(6);
  set_margin_start(12);
  set_margin_end(12);
  auto* head = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  auto* title = Gtk::make_managed<Gtk::Label>(tr_.T("ks.title"));
  title->add_css_class("quarn-notice-body");
  title->set_hexpand(true);
  title->set_halign(Gtk::Align::START);
  title->set_xalign(0);
  title->set_wrap(true);
  switch_ = Gtk::make_managed<Gtk::Switch>();
  switch_->set_valign(Gtk::Align::CENTER);
  // The property's change signal also fires when code sets the switch, so onToggled needs sync_ to
  // know who moved it.
  switch_->property_active().signal_changed().connect([this] { onToggled(); });
  head->append(*title);
  head->append(*switch_);
  append(*head);
  summary_ = drawerHint("");
  explain_ = drawerHint(tr_.T("ks.explain"));
  escape_ = drawerHint(tr_.T("ks.escape"));
  append(*summary_);
  append(*explain_);
  append(*escape_);
}

void KillSwitchRow::Show(const KsRowView& v) {
  set_visible(v.visible);
  // A hidden row keeps its old contents; the next visible view sets them all.
  if (!v.visible) return;
  // Without the flag, drawing a stored "on" would be reported as a press and start a change of the
  // setting.
  sync_ = true;
  switch_->set_active(v.on);
  sync_ = false;
  switch_->set_sensitive(v.sensitive);
  explain_->set_visible(v.hintsVisible);
  escape_->set_visible(v.hintsVisible);
  summary_->set_text(tr_.T(v.summaryKey));
}

void KillSwitchRow::HoldOff() {
  sync_ = true;
  switch_->set_active(false);
  // The token ties the idle call to this row's life, so it does not run on a destroyed row.
  PostIdle(alive_.Token(), [this] { sync_ = false; });
}

void KillSwitchRow::onToggled() {
  if (sync_) return;
  // Calling an empty std::function throws, so a row made without the callback ignores presses.
  if (actions_.toggled) actions_.toggled(switch_->get_active());
}

KillSwitchBanner::KillSwitchBanner(const i18n::Translator& tr, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8), tr_(tr), actions_(std::move(actions)) {
  add_css_class("quarn-notice");
  add_css_class("quarn-ks-banner");
  // Hidden until the first Show, as no view is known yet.
  set_visible(false);
  body_ = Gtk::make_managed<Gtk::Label>(tr_.T("ks.blocked.banner"));
  body_->add_css_class("quarn-notice-body");
  body_->set_wrap(true);
  body_->set_max_width_chars(40);
  body_->set_xalign(0);
  auto* buttons = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  buttons->set_homogeneous(true);
  Gtk::Button* off = wrappingButton(tr_.T("ks.blocked.turnoff"), "quarn-primary");
  off->signal_clicked().connect([this] {
    if (actions_.turnOff) actions_.turnOff();
  });
  Gtk::Button* again = wrappingButton(tr_.T("ks.blocked.reconnect"), "quarn-surface");
  again->signal_clicked().connect([this] {
    if (actions_.reconnect) actions_.reconnect();
  });
  buttons->append(*off);
  buttons->append(*again);
  append(*body_);
  append(*buttons);
}

void KillSwitchBanner::Show(const KsBannerView& v) {
  // The text is set first, so a banner that appears already carries the right message.
  body_->set_text(tr_.T(v.bodyKey));
  set_visible(v.visible);
}

}  // namespace quarn::ui
