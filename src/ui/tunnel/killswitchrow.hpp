#pragma once
// The kill-switch row of the drawer and the internet-blocked banner of the connected
// home. KillSwitchSetting decides what they show (ksRowView, ksBannerView) and answers
// their presses; they own only their widgets.
#include <functional>

#include <gtkmm/box.h>
#include <gtkmm/label.h>
#include <gtkmm/switch.h>

#include "i18n/translator.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {

class KillSwitchRow : public Gtk::Box {
 public:
  struct Actions {
    std::function<void(bool on)> toggled;  // the user moved the switch to `on`
  };
  KillSwitchRow(const i18n::Translator& tr, Actions actions);

  void Show(const KsRowView& v);
  // Puts the switch back off while a turn-on waits for its confirmation. Called from
  // inside the switch's own notification, whose change is announced only after it
  // returns: the handler keeps ignoring the switch until then.
  void HoldOff();

  Gtk::Switch& switchWidget() { return *switch_; }
  const Gtk::Label& summary() const { return *summary_; }

 private:
  void onToggled();

  i18n::Translator tr_;
  Actions actions_;
  Lifeline alive_;
  Gtk::Switch* switch_ = nullptr;
  Gtk::Label* summary_ = nullptr;
  Gtk::Label* explain_ = nullptr;
  Gtk::Label* escape_ = nullptr;
  bool sync_ = false;  // the row sets the switch itself: its handler ignores it
};

class KillSwitchBanner : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> turnOff;
    std::function<void()> reconnect;
  };
  KillSwitchBanner(const i18n::Translator& tr, Actions actions);

  void Show(const KsBannerView& v);

  const Gtk::Label& body() const { return *body_; }

 private:
  i18n::Translator tr_;
  Actions actions_;
  Gtk::Label* body_ = nullptr;
};

}  // namespace quarn::ui
