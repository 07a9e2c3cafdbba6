#pragma once
// The order of the engine's tunnel operations: one at a time, the last request wins.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "vpn/oplock.hpp"

namespace quarn::vpn {

class Operations {
 public:
  // One tunnel operation at a time: held by every connect, teardown, kill-switch change
  // and adoption, and by the monitor's own give-up; taken before the other locks.
  std::mutex& Mutex() { return op_; }

  // Counts a connect or teardown asked; the number is the request's own. Before the
  // operation lock is taken, so that a running start sees it.
  uint64_t Request() { return ++requests_; }
  // A request newer than `mine` was asked, or the context of the request ended.
  bool Overtaken(uint64_t mine, const Context* ctx = nullptr) const {
    return requests_.load() != mine || (ctx != nullptr && ctx->Done());
  }
  // No request newer than `mine` was asked.
  bool Newest(uint64_t mine) const { return requests_.load() == mine; }

  // A start lets `op` go while it sends the callbacks made so far (its Connecting among
  // them); false when a newer request or the end of `ctx` overtook it meanwhile.
  bool Announce(OpLock& op, uint64_t mine, const Context* ctx);
  // With `op` held: waits, `op` let go, while a start on another thread announces itself,
  // so that an operation that follows a start comes after the whole of it.
  void WaitOutStarts(OpLock& op);

 private:
  std::mutex op_;
  // Connects and teardowns asked so far. A start is cancelled once a newer one is asked.
  std::atomic<uint64_t> requests_{0};
  // The threads of starts that announce themselves, guarded by `gapMu_`; `gapDone_`
  // tells when one ends.
  std::mutex gapMu_;
  std::condition_variable gapDone_;
  std::vector<std::thread::id> announcing_;
};

}  // namespace quarn::vpn
