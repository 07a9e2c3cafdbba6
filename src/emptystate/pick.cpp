#include "emptystate/pick.hpp"

namespace quarn::emptystate {

EmptyMode Pick(bool signed_in, std::optional<bool> had_subscription) {
  if (!signed_in) return EmptySignedOut;
  if (had_subscription == false) return EmptyNeverSubscribed;
  return EmptySignedIn;
}

}  // namespace quarn::emptystate
