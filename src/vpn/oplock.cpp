#include "vpn/oplock.hpp"

#include <vector>

namespace quarn::vpn {
namespace {

// The operation locks the calling thread holds, and the callbacks it made meanwhile.
struct Deferred {
  int ops = 0;
  std::vector<std::function<void()>> queue;
};
thread_local Deferred deferred;

}  // namespace

OpLock::OpLock(std::mutex& m) : lock_(m, std::defer_lock) { lock(); }

OpLock::~OpLock() {
  if (lock_.owns_lock()) unlock();
}

void OpLock::lock() {
  assert(!StateLock::HeldHere());
  lock_.lock();
  ++deferred.ops;
}

void OpLock::unlock() {
  lock_.unlock();
  if (--deferred.ops > 0) return;
  // A callback that calls back into the engine sends that call's own callbacks at once.
  while (!deferred.queue.empty()) {
    std::vector<std::function<void()>> batch;
    batch.swap(deferred.queue);
    for (auto& f : batch) f();
  }
}

bool OpLock::Held() { return deferred.ops > 0; }

void OpLock::Later(std::function<void()> f) { deferred.queue.push_back(std::move(f)); }

}  // namespace quarn::vpn
