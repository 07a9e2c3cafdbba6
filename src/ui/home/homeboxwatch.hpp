#pragma once
// The Box watch: polls the account's Box list while the window is seen, shows the Box
// set-up card and its two presses, and adds the homes of ready Boxes on its own. It owns
// the list's record and the card and notice it built. GTK thread.
#include <string>

#include <sigc++/connection.h>

#include "core/error.hpp"
#include "homebox/homebox.hpp"
#include "ui/base/host.hpp"
#include "ui/home/homeboxwatch_record.hpp"

namespace Gtk {
class Widget;
}

namespace quarn::ui {

class HomeBoxCard;
class HomeReadyNotice;

class HomeBoxWatch {
  friend struct ConnectWindowProbe;

 public:
  HomeBoxWatch(WindowHost& host, WindowOwners own);
  HomeBoxWatch(const HomeBoxWatch&) = delete;
  HomeBoxWatch& operator=(const HomeBoxWatch&) = delete;

  Gtk::Widget* buildHomeBoxCard();
  Gtk::Widget* buildHomeReadyNotice();
  void startHomeBoxWatch();
  void stopHomeBoxWatch();
  void resetHomeBoxes();

  // The watch's own steps.
  bool homeBoxSeen() const;
  void pollHomeBoxes(int generation);
  void onHomeBoxes(Result<homebox::Boxes> list, const std::string& token);
  void onHomeBoxTimer(int generation);
  void addReadyHomes(const homebox::Boxes& list, const std::string& token);
  homebox::IDSet homesOnDevice() const;
  void refreshHomeBoxCard();
  void onAcceptHomeBox();
  void onDismissHomeBox();

  const HomeBoxState& state() const { return homeBox_; }
  // Whether the next poll is set.
  bool pollPending() const { return pollTimer_.connected(); }
  HomeBoxCard* card() const { return boxCard_; }
  HomeReadyNotice* readyNotice() const { return readyNotice_; }

 private:
  WindowHost& host_;
  WindowOwners own_;
  HomeBoxState homeBox_;
  sigc::connection pollTimer_;  // the next poll
  // The Box card and the home-ready notice of the current view.
  HomeBoxCard* boxCard_ = nullptr;
  HomeReadyNotice* readyNotice_ = nullptr;
};

}  // namespace quarn::ui
