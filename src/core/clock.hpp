#pragma once
// Time through an interface, so loops and deadlines run in virtual time in tests.
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "core/context.hpp"

namespace quarn::core {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Mono = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual Mono Monotonic() = 0;
  // Sleeps `d`, returning early (false) when ctx is done first.
  virtual bool Sleep(const Context& ctx, Duration d) = 0;
};

// The real clocks.
Clock& SystemClock();
std::shared_ptr<Clock> SystemClockPtr();

// A clock that moves only when told: Sleep advances the virtual time at once and
// records the duration (unless ctx is already done). Thread-safe.
class ManualClock : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime{} + std::chrono::hours(24 * 365 * 56));
  WallTime Now() override;
  Mono Monotonic() override;
  bool Sleep(const Context& ctx, Duration d) override;
  void Advance(Duration d);
  std::vector<Duration> Sleeps() const;

 private:
  mutable std::mutex mu_;  // guards now_, elapsed_, sleeps_
  WallTime now_;
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
};

}  // namespace quarn::core
