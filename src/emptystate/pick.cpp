/*
 * Sign-in decides first; after that only a definite false means never subscribed, and an unknown
 * history gets the neutral text.
 */
#include "emptystate/pick.hpp"

namespace quarn::emptystate {

EmptyMode Pick(bool signed_in, std::optional<bool> had_subscription) {
  if (!signed_in) return EmptyMode::EmptySignedOut;
  if (had_subscription == false) return EmptyMode::EmptyNeverSubscribed;
  return EmptyMode::EmptySignedIn;
}

}  // namespace quarn::emptystate
