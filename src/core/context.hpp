#pragma once
// Deadline plus cancellation for every blocking call. A child is cancelled with its
// parent and its deadline is the earlier of its own and the parent's. Copies share state.
// Deadlines are on the steady clock. Thread-safe.
#include <chrono>
#include <functional>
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

// Runs `work` on a thread of its own and waits until it returns or `ctx` ends, which gives
// ctx's error; an ended ctx runs nothing. Work given up on runs on to its end with nobody
// waiting, so it must own everything it touches; its thread is one the process may
// abandon at its end (core/threads.hpp). For blocking calls without a deadline of their
// own (name look-ups, fetchers that may ignore their context).
Status RunBlocking(const Context& ctx, std::function<void()> work);

// The same for a call with a result.
template <class T>
Result<T> RunBlocking(const Context& ctx, std::function<Result<T>()> call) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  auto done = RunBlocking(ctx, [out, call = std::move(call)] { *out = call(); });
  if (!done) return Fail(done.error());
  return std::move(**out);
}

}  // namespace quarn
