#pragma once
// The engine's state lock as a value. A function that needs the lock held takes a
// `const StateLock&`, so the compiler checks that its caller holds one.
#include <mutex>

namespace quarn::vpn {

// Holds a state lock and marks the calling thread as holding it, so that a callback or
// a wait for the interface lock under it is caught.
class StateLock {
 public:
  explicit StateLock(std::mutex& mu);
  // For a caller that locked `mu` itself: lends the lock for the calls it makes and
  // leaves it held at the end.
  StateLock(std::mutex& mu, std::adopt_lock_t);
  ~StateLock();
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  void unlock();

  // Whether the calling thread holds the state lock of some engine.
  static bool HeldHere();

 private:
  std::unique_lock<std::mutex> lock_;
  bool lent_ = false;
};

}  // namespace quarn::vpn
