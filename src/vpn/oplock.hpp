#pragma once
// An operation lock of the engine (a tunnel operation or the interface), and the
// callbacks a thread makes while it holds one.
#include <cassert>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

#include "vpn/statelock.hpp"

namespace quarn::vpn {

// Holds an operation lock. The callbacks a thread makes meanwhile wait in a queue of
// that thread; they are sent in order once it holds no operation lock.
class OpLock {
 public:
  explicit OpLock(std::mutex& m);
  ~OpLock();
  OpLock(const OpLock&) = delete;
  OpLock& operator=(const OpLock&) = delete;
  void lock();
  void unlock();

  // Whether the calling thread holds an operation lock.
  static bool Held();
  // Queues `f` until the calling thread holds no operation lock.
  static void Later(std::function<void()> f);

  // Calls a callback when set; never with the state lock held, and once the calling
  // thread holds no operation lock.
  template <class F, class... A>
  static void Call(const F& f, A&&... a) {
    assert(!StateLock::HeldHere());
    if (!f) return;
    if (Held()) {
      Later([f, ... a = std::decay_t<A>(std::forward<A>(a))] { f(a...); });
      return;
    }
    f(std::forward<A>(a)...);
  }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace quarn::vpn
