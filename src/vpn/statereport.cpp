/*
 * State changes are queued under the state lock, then sent by one thread at a time after that lock
 * is released. A caller that holds the operation lock puts the sending off until later. One that
 * finds another thread already sending leaves its change in the queue for that thread.
 */
#include "vpn/statereport.hpp"

#include "vpn/oplock.hpp"

namespace quarn::vpn {

void StateReport::Set(vpn::State s) {
  {
    StateLock lock(mu_);
    bool changed = state_ != s;
    if (s == Connected) {
      health_ = HealthGood;
    } else if (changed) {
      health_ = HealthUnknown;
    }
    state_ = s;
    if (!changed) return;
    unsent_.push_back(s);
  }
  Notify();
}

bool StateReport::SetHealth(const uint64_t& session, uint64_t mine, vpn::State s, vpn::Health h) {
  {
    StateLock lock(mu_);
    // `session` comes by reference so that it is read here, under the lock, and not when the call
    // was made.
    if (session != mine) return false;
    // A health change alone is a change too: the callback then repeats the state.
    if (state_ == s && health_ == h) return true;
    state_ = s;
    health_ = h;
    unsent_.push_back(s);
  }
  Notify();
  return true;
}

void StateReport::EndLocked(const StateLock&) {
  if (state_ == Disconnected) return;
  state_ = Disconnected;
  health_ = HealthUnknown;
  unsent_.push_back(Disconnected);
}

void StateReport::Notify() {
  if (OpLock::Held()) {
    OpLock::Later([this] { Notify(); });
    return;
  }
  {
    StateLock lock(mu_);
    if (notifying_) return;  // that thread sends this change too
    notifying_ = true;
  }
  while (true) {
    Callback cb;
    vpn::State s = Disconnected;
    {
      StateLock lock(mu_);
      // The queue is found empty and the flag cleared under one lock, so a change queued
      // afterwards finds no sender and is sent by its own thread.
      if (unsent_.empty()) {
        notifying_ = false;
        return;
      }
      cb = onChange_;
      s = unsent_.front();
      unsent_.pop_front();
    }
    try {
      OpLock::Call(cb, s);
    } catch (...) {
      StateLock lock(mu_);
      notifying_ = false;
      throw;
    }
  }
}

}  // namespace quarn::vpn
