#include "vpn/statelock.hpp"

namespace quarn::vpn {
namespace {

// How many engine state locks the calling thread holds.
thread_local int state_locks_held = 0;

}  // namespace

StateLock::StateLock(std::mutex& mu) : lock_(mu) { ++state_locks_held; }

StateLock::StateLock(std::mutex& mu, std::adopt_lock_t) : lock_(mu, std::adopt_lock), lent_(true) {
  ++state_locks_held;
}

StateLock::~StateLock() {
  if (!lock_.owns_lock()) return;
  --state_locks_held;
  if (lent_) (void)lock_.release();
}

void StateLock::unlock() {
  lock_.unlock();
  --state_locks_held;
}

bool StateLock::HeldHere() { return state_locks_held > 0; }

}  // namespace quarn::vpn
