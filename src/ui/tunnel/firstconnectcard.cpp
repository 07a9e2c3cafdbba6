/*
 * Builds the card's widgets once and switches them between a line with a Connect button and a line
 * with a pulsing bar. Show keeps the stage in `ui_`, which the timer reads on each tick, so the
 * pulse ends by itself once the stage no longer waits. The card starts hidden until Show asks for
 * it.
 */
#include "ui/tunnel/firstconnectcard.hpp"

#include <glibmm/main.h>

#include <utility>

namespace quarn::ui {
namespace {

using firstconnect::UI;

// With a pulse step of 0.08 the block crosses the bar in about 12.5 ticks, or 1.5 seconds.
constexpr int kPulseMs = 120;

}  // namespace

FirstConnectCard::FirstConnectCard(const i18n::Translator& tr, Actions actions)
    : Gtk::Box(Gtk::Orientation::VERTICAL, 20), tr_(tr), actions_(std::move(actions)) {
  set_margin_top(16);
  line_ = Gtk::make_managed<Gtk::Label>(tr_.T("firstConnect.offer"));
  line_->set_wrap(true);
  line_->set_justify(Gtk::Justification::CENTER);
  line_->set_halign(Gtk::Align::CENTER);
  line_->add_css_class("quarn-first-connect");
  button_ = Gtk::make_managed<Gtk::Button>(tr_.T("conn.connect"));
  button_->add_css_class("suggested-action");
  button_->add_css_class("quarn-primary");
  button_->signal_clicked().connect([this] {
    if (actions_.start) actions_.start();
  });
  progress_ = Gtk::make_managed<Gtk::ProgressBar>();
  progress_->add_css_class("quarn-progress");
  progress_->set_pulse_step(0.08);
  progress_->set_valign(Gtk::Align::CENTER);
  progress_->set_visible(false);
  append(*line_);
  append(*button_);
  append(*progress_);
  set_visible(false);
}

void FirstConnectCard::StopPulse() {
  // Left set, it would make the next Show believe a timer runs and start none.
  pulsing_ = false;
  pulse_ = {};
}

void FirstConnectCard::Show(bool shown, UI ui) {
  ui_ = ui;
  set_visible(shown);
  if (!shown) {
    StopPulse();
    return;
  }
  const char* key = "firstConnect.offer";
  if (ui == UI::UIPreparing) key = "firstConnect.preparing";
  if (ui == UI::UIPreparingLonger) key = "firstConnect.preparingLonger";
  if (ui == UI::UIRetryLater) key = "firstConnect.retryLater";
  line_->set_text(tr_.T(key));
  const bool waiting = firstconnect::Waiting(ui);
  button_->set_visible(!waiting);
  progress_->set_visible(waiting);
  // Going from one waiting stage to another keeps the running timer instead of adding a second.
  if (waiting && !pulsing_) {
    pulsing_ = true;
    pulse_ = Glib::signal_timeout().connect(
        [this] {
          if (pulsing_ && firstconnect::Waiting(ui_)) {
            progress_->pulse();
            return true;
          }
          pulsing_ = false;
          // Returning false removes the timeout.
          return false;
        },
        kPulseMs);
  }
}

}  // namespace quarn::ui
