#pragma once
// The server switch's record. No GTK here: the window's rules read it.
#include <string>

namespace quarn::ui {

// The server switch's own fields (the generation of the user's actions is the road's).
struct SwitchState {
  bool switchHeldBlock = false;
  int switchActive = 0;
  std::string switchTarget;
  bool switchDownInFlight = false;
};

}  // namespace quarn::ui
