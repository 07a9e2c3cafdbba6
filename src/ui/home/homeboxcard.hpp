#pragma once
// The Box set-up card below the home screen and the home-ready notice over it. The window's Box
// watch keeps the list and the acceptances; the card only shows the view it is given and
// hands its two presses back.
#include <functional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <sigc++/connection.h>

#include "i18n/translator.hpp"
#include "ui/base/idle.hpp"
#include "ui/home/home_rules.hpp"

namespace quarn::ui {

class HomeBoxCard : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> accept;  // "Set up"
    std::function<void()> later;   // "Not now"
  };
  // Hidden until the first Show.
  HomeBoxCard(const i18n::Translator& tr, Actions actions);

  void Show(const HomeBoxCardView& v);
  // The acceptance is on its way: the accept button waits (the next Show frees it).
  void SetBusy(bool busy);

  // For tests.
  Gtk::Label& tail() { return *tail_; }
  Gtk::Label& body() { return *body_; }
  Gtk::Label& error() { return *error_; }
  Gtk::Label& late() { return *late_; }
  Gtk::Box& adding() { return *adding_; }
  Gtk::Button& accept() { return *accept_; }
  Gtk::Button& later() { return *later_; }

 private:
  Actions actions_;
  std::string tailText_;  // the translated line with the tail's placeholder
  Gtk::Label *tail_ = nullptr, *body_ = nullptr, *error_ = nullptr, *late_ = nullptr;
  Gtk::Box* adding_ = nullptr;
  Gtk::Box* choices_ = nullptr;  // the two buttons' row
  Gtk::Button *accept_ = nullptr, *later_ = nullptr;
};

// "Your home is ready", shown for a few seconds after a ready Box was added; a press
// hides it at once.
class HomeReadyNotice : public Gtk::Label {
 public:
  explicit HomeReadyNotice(const i18n::Translator& tr);
  ~HomeReadyNotice() override;
  HomeReadyNotice(const HomeReadyNotice&) = delete;
  HomeReadyNotice& operator=(const HomeReadyNotice&) = delete;

  void Show();
  void Hide();

 private:
  Lifeline alive_;
  sigc::connection timer_;  // the pending hide
};

}  // namespace quarn::ui
