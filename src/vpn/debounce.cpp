/*
 * Each timestamp marks the start of a bad stretch: later bad observations leave it alone, a good
 * one clears it, and the verdicts compare its age with the hold.
 */
#include "vpn/debounce.hpp"

#include <chrono>

namespace quarn::vpn {
namespace {
constexpr auto kHold = std::chrono::seconds(6);
}

void Debounce::ObserveOffline(bool offline, TimePoint now) {
  if (!offline) {
    offlineSince.reset();
  } else if (!offlineSince) {
    offlineSince = now;
  }
}

bool Debounce::Offline(TimePoint now) const { return offlineSince && now - *offlineSince >= kHold; }

bool Debounce::ShowsConnected(bool answered, bool connected, TimePoint now) {
  if (answered) {
    unhealthySince.reset();
    return true;
  }
  // Stamped even when not connected, so a session that connects later may already have used up its
  // hold.
  if (!unhealthySince) unhealthySince = now;
  return connected && now - *unhealthySince < kHold;
}

}  // namespace quarn::vpn
