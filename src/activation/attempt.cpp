#include "activation/attempt.hpp"

#include <memory>

#include "activation/hooks.hpp"

namespace quarn::activation {

Attempt::Attempt(const Context& parent) : ctx_(parent.WithCancel()) {
  // The clock is taken now: a test that swaps it later does not reach this attempt.
  std::shared_ptr<core::Clock> clock = hooks().clock;
  watcher_ = std::jthread([this, clock] {
    if (clock->Sleep(ctx_, kAttemptLimit)) {
      timed_out_.store(true);
      ctx_.Cancel();
    }
  });
}

Attempt::~Attempt() {
  ctx_.Cancel();
  if (watcher_.joinable()) watcher_.join();
}

}  // namespace quarn::activation
