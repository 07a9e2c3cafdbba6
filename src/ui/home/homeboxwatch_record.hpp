#pragma once
// The Box watch's record. No GTK here: the window's rules read it.
#include <chrono>
#include <map>
#include <optional>
#include <string>

#include "homebox/homebox.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {

// The Box list, the acceptances and the polling watch (its widgets are HomeBoxCard's).
struct HomeBoxState {
  homebox::Boxes boxes;
  homebox::IDSet accepting;
  std::string failedID;
  homebox::AutoAdd autoAdd;
  std::optional<homebox::Time> fastUntil;
  homebox::Time fastPhaseUntil{};
  std::map<std::string, homebox::Time> acceptedAt;
  homebox::IDSet late;
  bool unsupported = false;  // the service has no Box list: no polling until a reset
  Generation gen;            // every stop raises it
  bool inFlight = false;
  std::chrono::seconds timerAfter{0};
  std::string cardBoxID;
};

}  // namespace quarn::ui
