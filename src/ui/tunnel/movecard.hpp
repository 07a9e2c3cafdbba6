#pragma once
// The card that offers a move to another server while the tunnel carries no traffic.
// The window keeps the offer and runs the move order; the card shows what it is told.
#include <functional>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>

#include "i18n/translator.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {

class MoveCard : public Gtk::Box {
 public:
  struct Actions {
    std::function<void()> move;  // "try another server"
  };

  // `tr` outlives the card (the window's translator).
  MoveCard(const i18n::Translator& tr, Actions actions);

  void Show(const MoveCardView& v);

  Gtk::Label& text() const { return *text_; }
  Gtk::Button& button() const { return *button_; }

 private:
  const i18n::Translator& tr_;
  Actions actions_;
  Gtk::Label* text_ = nullptr;
  Gtk::Button* button_ = nullptr;
};

}  // namespace quarn::ui
