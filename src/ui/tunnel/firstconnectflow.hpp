#pragma once
// The first-connect card's flow on the empty screen: the offer, the start, the wait for
// the new server and the connect to it. It owns the run's record, the card it built and
// the poll timer. GTK thread.
#include <chrono>
#include <functional>
#include <string>

#include "firstconnect/firstconnect.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/records.hpp"
#include "ui/base/scoped_connection.hpp"

namespace Gtk {
class Widget;
}

namespace quarn::ui {

class ReclaimFlow;
// The first-connect card's run (its widgets are FirstConnectCard's).
struct FirstConnectRun {
  firstconnect::UI ui = firstconnect::UI::UIHidden;
  bool running = false;
  bool checking = false;
  std::chrono::steady_clock::time_point started{};  // the service accepted the start
  Generation gen;
};

class FirstConnectCard;

class FirstConnectFlow {
 public:
  FirstConnectFlow(WindowHost& host, WindowOwners own, ConnectRoad& road, ReclaimFlow& reclaim);
  FirstConnectFlow(const FirstConnectFlow&) = delete;
  FirstConnectFlow& operator=(const FirstConnectFlow&) = delete;
  void bindAccount(AccountSync& account) { account_ = &account; }

  void checkFirstConnect();
  Gtk::Widget* buildFirstConnectBlock();
  bool firstConnectShown(bool signed_in) const;
  void applyFirstConnect(bool shown);
  void startFirstConnect();
  void pollFirstConnect(int gen, const std::string& token);
  // What a poll does once its account sync is done.
  void firstConnectPolled(int gen, const std::string& token);
  void resetFirstConnect();

  const FirstConnectRun& state() const { return fc_; }
  FirstConnectCard* card() const { return fcCard_; }
  // The delay before the next poll, as last set.
  std::chrono::milliseconds pollIn() const { return fcPollIn_; }

 private:
  // A hidden profile's tunnel runs (or starts, or is being reclaimed).
  bool runningHidden() const;
  // A tunnel runs, starts or ends: a connect now would toggle it.
  bool tunnelRunsOrStarts() const;

  WindowHost& host_;
  WindowOwners own_;
  AccountSync* account_ = nullptr;  // bound by the window once the account is made
  ConnectRoad& road_;
  ReclaimFlow& reclaim_;
  FirstConnectRun fc_;
  Liveness word_;  // the user's word when the run began
  FirstConnectCard* fcCard_ = nullptr;
  ScopedConnection fcPollTimer_;          // the next poll
  std::function<void()> fcPollNext_;      // what that timer runs
  std::chrono::milliseconds fcPollIn_{};  // and after how long
};

}  // namespace quarn::ui
