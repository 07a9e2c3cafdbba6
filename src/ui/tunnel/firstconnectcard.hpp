#pragma once
// The first-connect card of the empty screen: the offer line, its Connect button and the
// progress bar that pulses while the new server is prepared. The window runs the start
// and the polls and tells the card which stage to show.
#include <functional>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>

#include "firstconnect/firstconnect.hpp"
#include "i18n/translator.hpp"
#include "ui/base/scoped_connection.hpp"

namespace quarn::ui {

class FirstConnectCard : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> start;  // the Connect button
  };

  // `tr` outlives the card (the window's translator).
  FirstConnectCard(const i18n::Translator& tr, Actions actions);
  FirstConnectCard(const FirstConnectCard&) = delete;
  FirstConnectCard& operator=(const FirstConnectCard&) = delete;

  // Shows the card at stage `ui`, or hides it and stops the pulse.
  void Show(bool shown, firstconnect::UI ui);
  // Stops the pulse without touching what the card shows.
  void StopPulse();

  Gtk::Label& line() const { return *line_; }
  Gtk::Button& button() const { return *button_; }
  Gtk::ProgressBar& progress() const { return *progress_; }

 private:
  const i18n::Translator& tr_;
  Actions actions_;
  Gtk::Label* line_ = nullptr;
  Gtk::Button* button_ = nullptr;
  Gtk::ProgressBar* progress_ = nullptr;
  firstconnect::UI ui_ = firstconnect::UI::UIHidden;  // the stage last shown
  bool pulsing_ = false;
  ScopedConnection pulse_;
};

}  // namespace quarn::ui
