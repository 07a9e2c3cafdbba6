#pragma once
// Deadline plus cancellation for every blocking call. A child is cancelled with its
// parent and its deadline is the earlier of its own and the parent's. Copies share state.
// Deadlines are on the steady clock. Thread-safe.
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/error.hpp"

namespace quarn {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // Never done.
  static Context Background();

  Context WithCancel() const;
  Context WithTimeout(Clock::duration d) const;
  Context WithDeadline(Clock::time_point t) const;

  // Cancels this context and its children (not its parent).
  void Cancel() const;
  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt before.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;
  // Time left before the deadline (nullopt without one; zero when past it).
  std::optional<Clock::duration> Remaining() const;
  // Token that is stopped on cancellation (not on the deadline itself).
  std::stop_token Token() const;
  // Blocks up to `d` or until done; true when done.
  bool WaitFor(Clock::duration d) const;
  // Blocks until done (cancel or deadline).
  void Wait() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace quarn
