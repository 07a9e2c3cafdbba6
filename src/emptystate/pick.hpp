#pragma once
// Which text the main window shows when no profile is listed.
#include <optional>

namespace quarn::emptystate {

enum class EmptyMode : int {
  EmptySignedOut = 0,        // "home.emptyExplain"
  EmptyNeverSubscribed = 1,  // "home.emptySignedIn" with the e-mail
  EmptySignedIn = 2,         // "home.emptySignedInNeutral"
};

EmptyMode Pick(bool signed_in, std::optional<bool> had_subscription);

}  // namespace quarn::emptystate
