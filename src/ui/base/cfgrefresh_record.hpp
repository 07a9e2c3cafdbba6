#pragma once
// The configuration refresh's record. No GTK here: the window's rules read it.
#include <chrono>
#include <optional>
#include <string>

#include "cfgrefresh/refresh.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {

// Configuration refresh, automatic reconnect budget and the move offer.
struct MoveOffer {
  std::string forID;
  std::string orderID;
  std::string token;  // the account's the offer was made for: its order goes with it
  bool busy = false;
  std::string result;     // the key of the card's text once an order came back
  std::string resultArg;  // what fills the result's %s (the new country)
  bool buttonGone = false;
  Generation gen;
};
struct RefreshState {
  cfgrefresh::Budget budget;
  bool fetching = false;
  bool reconnecting = false;
  Generation gen;
  bool moving = false;
  // When the last account sync this window started began.
  std::optional<std::chrono::steady_clock::time_point> lastSync;
  MoveOffer move;
};

}  // namespace quarn::ui
