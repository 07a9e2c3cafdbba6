#pragma once
// The engine's state and health, and the state callbacks that report their changes.
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "vpn/state.hpp"
#include "vpn/statelock.hpp"

namespace quarn::vpn {

// Guarded by the engine's state lock, which it takes itself where it says so. State
// callbacks are sent one at a time, every change in the order it was made, with the
// state it made, never with the state lock held and once the sending thread holds no
// operation lock.
class StateReport {
 public:
  using Callback = std::function<void(vpn::State)>;
  StateReport(std::mutex& mu, Callback on_change) : mu_(mu), onChange_(std::move(on_change)) {}

  vpn::State Current(const StateLock&) const { return state_; }
  vpn::Health HealthNow(const StateLock&) const { return health_; }
  // For the monitor's view, which reads it under the state lock.
  const vpn::State& Watched() const { return state_; }

  // Takes the state lock; sends the callback when the state changed.
  void Set(vpn::State s);
  // As `Set`, with the health, for the monitor of session `mine`: false, and nothing
  // changed, once `session` (the engine's current one) moved on.
  bool SetHealth(const uint64_t& session, uint64_t mine, vpn::State s, vpn::Health h);
  // Records the end of the session (Disconnected) unless the state already says so;
  // `Notify` sends it.
  void EndLocked(const StateLock&);
  // Sends the state callbacks for the changes recorded so far.
  void Notify();

 private:
  std::mutex& mu_;
  Callback onChange_;
  vpn::State state_ = Disconnected;
  vpn::Health health_ = HealthUnknown;
  std::deque<vpn::State> unsent_;  // state changes recorded, not yet sent to `onChange_`
  bool notifying_ = false;         // a thread is sending state callbacks
};

}  // namespace quarn::vpn
