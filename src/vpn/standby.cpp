// Standby and hold. This build never enters standby: arming records the window's
// callbacks, and the teardown's clean-up tells the window when a standby ends.
#include "vpn/tunnel.hpp"

namespace quarn::vpn {

void Manager::ArmStandby(std::function<Duration()> window, std::function<void(bool)> on_standby,
                         std::function<void()> on_stale) {
  StateLock lock(*this);
  if (xray_) return;
  standbyArmed_ = true;
  onStandby_ = std::move(on_standby);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
  staleFired_ = false;
  consumerWatch_ = true;
}

bool Manager::Standby() const {
  StateLock lock(*this);
  return standby_;
}

bool Manager::Held() const {
  StateLock lock(*this);
  return held_;
}

void Manager::leaveStandby() {}

std::function<void(bool)> Manager::dropStandbyLocked() {
  bool was = standby_;
  standby_ = false;
  standbySince_.reset();
  standbyNet_.clear();
  held_ = false;
  standbyRebindAt_.reset();
  standbyRebindWait_ = Duration{};
  return was ? onStandby_ : nullptr;
}

void Manager::endHoldLocked() { held_ = false; }

}  // namespace quarn::vpn
