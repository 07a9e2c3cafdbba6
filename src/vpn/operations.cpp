#include "vpn/operations.hpp"

#include <algorithm>

namespace quarn::vpn {

bool Operations::Announce(OpLock& op, uint64_t mine, const Context* ctx) {
  const auto me = std::this_thread::get_id();
  {
    std::scoped_lock gap(gapMu_);
    announcing_.push_back(me);
  }
  op.unlock();
  op.lock();
  {
    std::scoped_lock gap(gapMu_);
    announcing_.erase(std::find(announcing_.begin(), announcing_.end(), me));
  }
  gapDone_.notify_all();
  return !Overtaken(mine, ctx);
}

void Operations::WaitOutStarts(OpLock& op) {
  const auto me = std::this_thread::get_id();
  // A callback of a start on this thread comes in the start's own gap: it goes on.
  auto others = [&] {
    return std::any_of(announcing_.begin(), announcing_.end(),
                       [&](std::thread::id t) { return t != me; });
  };
  while (true) {
    {
      std::scoped_lock gap(gapMu_);
      if (!others()) return;
    }
    op.unlock();
    {
      std::unique_lock gap(gapMu_);
      gapDone_.wait(gap, [&] { return !others(); });
    }
    op.lock();
  }
}

}  // namespace quarn::vpn
