/*
 * Provides a real clock, whose Sleep waits on the Context so that a cancel cuts it short, and a
 * manual clock, whose Sleep moves virtual time at once instead of waiting. The manual clock keeps
 * wall and monotonic time in step under one mutex.
 */
#include "core/clock.hpp"

namespace quarn::core {

namespace {

class RealClock : public Clock {
 public:
  WallTime Now() override { return std::chrono::system_clock::now(); }
  Mono Monotonic() override { return std::chrono::steady_clock::now(); }
  bool Sleep(const Context& ctx, Duration d) override {
    // Nothing to wait for, but an ended context must still give false.
    if (d <= Duration::zero()) return !ctx.Done();
    // WaitFor returns true when the context ended, the reverse of Sleep's result.
    return !ctx.WaitFor(std::chrono::duration_cast<Context::Clock::duration>(d));
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClockPtr() {
  // Never destroyed: detached workers may still read the time during exit.
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<RealClock>());
  return *clock;
}

Clock& SystemClock() { return *SystemClockPtr(); }

ManualClock::ManualClock(WallTime start) : now_(start) {}

Clock::WallTime ManualClock::Now() {
  std::scoped_lock lock(mu_);
  return now_;
}

Clock::Mono ManualClock::Monotonic() {
  std::scoped_lock lock(mu_);
  // Starts well past the epoch so that subtracting a few hours stays positive.
  return Mono{} + std::chrono::hours(24) + elapsed_;
}

bool ManualClock::Sleep(const Context& ctx, Duration d) {
  if (ctx.Done()) return false;
  std::scoped_lock lock(mu_);
  // Zero and negative durations are recorded too, though they don't move the time.
  sleeps_.push_back(d);
  if (d > Duration::zero()) {
    now_ += std::chrono::duration_cast<WallTime::duration>(d);
    elapsed_ += d;
  }
  return true;
}

void ManualClock::Advance(Duration d) {
  std::scoped_lock lock(mu_);
  now_ += std::chrono::duration_cast<WallTime::duration>(d);
  elapsed_ += d;
}

std::vector<Clock::Duration> ManualClock::Sleeps() const {
  std::scoped_lock lock(mu_);
  return sleeps_;
}

}  // namespace quarn::core
