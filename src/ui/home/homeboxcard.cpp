/*
 * Builds the widgets of the Box card and the ready notice and switches them on and off. The card
 * makes its rows once, in the constructor; Show then changes only text, visibility and sensitivity
 * from the view it gets, and presses leave through the two callbacks. The notice keeps one timer
 * connection: Show starts it anew, and a press, Hide or destruction ends it.
 */
#include "ui/home/homeboxcard.hpp"

#include <chrono>
#include <utility>

#include <gtkmm/gestureclick.h>
#include <gtkmm/spinner.h>

#include "ui/base/deps.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/widgets.hpp"

namespace quarn::ui {

namespace {

using namespace std::chrono_literals;

}  // namespace

HomeBoxCard::HomeBoxCard(const i18n::Translator& tr, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 8),
      actions_(std::move(actions)),
      tailText_(tr.T("home.box.tail")) {
  add_css_class("quarn-box-card");
  set_valign(Gtk::Align::END);
  set_halign(Gtk::Align::FILL);
  set_margin_start(24);
  set_margin_end(24);
  set_margin_bottom(24);
  set_visible(false);

  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
  bar->add_css_class("quarn-box-bar");
  bar->set_halign(Gtk::Align::START);
  bar->set_size_request(36, 4);
  append(*bar);
  append(*boxLabel(tr.T("home.box.offer.title"), "quarn-box-title", true));
  tail_ = boxLabel("", "quarn-muted", false);
  append(*tail_);
  body_ = boxLabel(tr.T("home.box.offer.body"), "quarn-muted", true);
  append(*body_);
  error_ = boxLabel(tr.T("home.box.failed"), "quarn-error", true);
  append(*error_);
  adding_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  adding_->append(*spinner);
  auto* adding = boxLabel(tr.T("home.box.adding"), "quarn-muted", true);
  adding->set_hexpand(true);
  adding_->append(*adding);
  append(*adding_);
  late_ = boxLabel(tr.T("home.box.notOnline"), "quarn-muted", true);
  append(*late_);
  accept_ = Gtk::make_managed<Gtk::Button>(tr.T("home.box.offer.accept"));
  accept_->add_css_class("quarn-primary");
  accept_->signal_clicked().connect([this] {
    if (actions_.accept) actions_.accept();
  });
  later_ = Gtk::make_managed<Gtk::Button>(tr.T("home.box.offer.later"));
  later_->add_css_class("quarn-surface");
  later_->signal_clicked().connect([this] {
    if (actions_.later) actions_.later();
  });
  // Side by side, so that the card leaves the screen above it room for its content.
  choices_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 8);
  choices_->set_margin_top(4);
  for (Gtk::Button* b : {accept_, later_}) {
    b->set_hexpand(true);
    // The button makes its own label from the text, so it has to be fetched to be changed. It
    // wraps because each button gets only part of the row, which a long translation could overrun.
    if (auto* text = dynamic_cast<Gtk::Label*>(b->get_child())) {
      text->set_wrap(true);
      text->set_justify(Gtk::Justification::CENTER);
    }
    choices_->append(*b);
  }
  append(*choices_);
}

void HomeBoxCard::Show(const HomeBoxCardView& v) {
  if (!v.shown) {
    set_visible(false);
    return;
  }
  // The template in tailText_ stays untouched, so each view fills the placeholder afresh. With an
  // empty tail the line is hidden.
  tail_->set_text(fillPlaceholder(tailText_, v.tail));
  tail_->set_visible(!v.tail.empty());
  body_->set_visible(v.offer);
  choices_->set_visible(v.offer);
  accept_->set_visible(v.offer);
  later_->set_visible(v.offer);
  // Ends the wait set by SetBusy. A view that is not shown returns before this, so the button is
  // freed by the next shown one.
  accept_->set_sensitive(true);
  error_->set_visible(v.error);
  adding_->set_visible(v.adding);
  late_->set_visible(v.late);
  set_visible(true);
}

void HomeBoxCard::SetBusy(bool busy) { accept_->set_sensitive(!busy); }

HomeReadyNotice::HomeReadyNotice(const i18n::Translator& tr) : Gtk::Label(tr.T("home.box.ready")) {
  add_css_class("quarn-box-ready");
  set_wrap(true);
  set_justify(Gtk::Justification::CENTER);
  set_valign(Gtk::Align::START);
  set_halign(Gtk::Align::CENTER);
  set_margin_top(12);
  set_margin_start(24);
  set_margin_end(24);
  set_visible(false);
  auto click = Gtk::GestureClick::create();
  click->signal_pressed().connect([this](int, double, double) { Hide(); });
  add_controller(click);
}

HomeReadyNotice::~HomeReadyNotice() { timer_.disconnect(); }

void HomeReadyNotice::Show() {
  // Drops a hide still pending from an earlier Show, which would otherwise cut the new nine
  // seconds short.
  timer_.disconnect();
  set_visible(true);
  timer_ = WindowTimers().After(9s, alive_.Token(), [this] {
    // The timer has fired, so its connection is let go before the label is hidden.
    timer_ = {};
    set_visible(false);
  });
}

void HomeReadyNotice::Hide() {
  timer_.disconnect();
  set_visible(false);
}

}  // namespace quarn::ui
