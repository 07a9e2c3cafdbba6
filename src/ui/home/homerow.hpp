#pragma once
// The home status row under the connect button: a toned dot, the sentence of the selected
// home's line and the one action the line offers. The window decides which line stands;
// the row shows it and hands a press of its button back. Built once per language.
#include <functional>
#include <optional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "homestatus/homestatus.hpp"
#include "i18n/translator.hpp"

namespace quarn::ui {

class HomeRow : public Gtk::Box {
 public:
  struct Actions {
    // The button was pressed: the action of the line last shown, for its profile.
    std::function<void(homestatus::Action action, const std::string& profileID)> run;
  };
  // What the row is told to show.
  struct View {
    std::optional<homestatus::Line> line;  // none hides the row
    std::string profileID;                 // the profile the line is of
    bool signedIn = false;                 // signed out hides the row too
    bool busy = false;                     // a home action runs: the button waits for it
  };

  HomeRow(i18n::Translator tr, Actions actions);

  void Show(const View& v);

  // For tests.
  const Gtk::Label& dot() const { return *dot_; }
  const Gtk::Label& text() const { return *text_; }
  Gtk::Button& button() const { return *button_; }

 private:
  i18n::Translator tr_;
  Actions actions_;
  Gtk::Label* dot_ = nullptr;
  Gtk::Label* text_ = nullptr;
  Gtk::Button* button_ = nullptr;
  // The line on screen: its profile and action, for a press of the button.
  std::string profileID_;
  homestatus::Action action_ = homestatus::Action::ActionNone;
};

}  // namespace quarn::ui
