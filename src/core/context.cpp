/*
 * Implements Context as a shared State that ends by cancel or by deadline, and RunBlocking, which
 * waits for a call only as long as its context lasts. A cancel goes through Finish, which records
 * the reason and requests a stop; the stop wakes waiters and runs the callbacks that finish the
 * children. A deadline triggers nothing when it passes: queries compare it with the clock, so each
 * wait has to be given the deadline as its own time limit.
 */
#include "core/context.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/threads.hpp"

namespace quarn {

namespace {
enum Reason : int { kNone = 0, kReasonCanceled = 1, kReasonDeadline = 2 };
}

struct Context::State {
  std::stop_source source;
  std::optional<Clock::time_point> deadline;
  // Why the context ended; set once, before the stop is requested.
  std::atomic<int> reason{kNone};

  // Cancels a child when its parent is cancelled, with the parent's reason.
  struct Forward {
    State* child;
    State* parent;
    void operator()() const noexcept {
      int r = parent->reason.load();
      child->Finish(r == kNone ? kReasonCanceled : r);
    }
  };
  // Keeps the parent's reason readable while the callback may run.
  std::shared_ptr<State> parent;
  // Declared last and so destroyed first: its destructor unregisters the callback, and waits if
  // another thread is running it, while the members the callback uses still exist.
  std::optional<std::stop_callback<Forward>> on_parent_stop;

  bool DeadlinePassed() const { return deadline && Clock::now() >= *deadline; }

  // Ends the context: a deadline that has already passed wins over a later cancel.
  void Finish(int r) {
    // A context with a 40 ms deadline that is cancelled after 50 ms reports the deadline.
    if (r == kReasonCanceled && DeadlinePassed()) r = kReasonDeadline;
    int expected = kNone;
    // Only the first caller changes the reason; later ones find it set and leave it. It must come
    // before request_stop, which runs the children's callbacks on this thread, and those read this
    // reason.
    reason.compare_exchange_strong(expected, r);
    source.request_stop();
  }

  int CurrentReason() const {
    int r = reason.load();
    if (r != kNone) return r;
    return DeadlinePassed() ? kReasonDeadline : kNone;
  }
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::WithDeadline(Clock::time_point t) const {
  auto child = std::make_shared<State>();
  child->deadline = t;
  // With a parent due in one hour, a child asking for two gets one. The parent's deadline thus
  // reaches the child without a callback.
  if (state_->deadline && *state_->deadline < t) child->deadline = state_->deadline;
  child->parent = state_;
  // If the parent is already stopped, the callback runs right here, so the child is finished
  // before it is returned.
  child->on_parent_stop.emplace(state_->source.get_token(),
                                State::Forward{child.get(), state_.get()});
  return Context(std::move(child));
}

Context Context::WithCancel() const {
  auto child = std::make_shared<State>();
  child->deadline = state_->deadline;
  child->parent = state_;
  child->on_parent_stop.emplace(state_->source.get_token(),
                                State::Forward{child.get(), state_.get()});
  return Context(std::move(child));
}

Context Context::WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

void Context::Cancel() const { state_->Finish(kReasonCanceled); }

bool Context::Done() const { return state_->CurrentReason() != kNone; }

std::optional<Error> Context::Err() const {
  switch (state_->CurrentReason()) {
    case kReasonCanceled:
      return Error(kCanceled);
    case kReasonDeadline:
      return Error(kDeadlineExceeded);
    default:
      return std::nullopt;
  }
}

std::optional<Context::Clock::time_point> Context::Deadline() const { return state_->deadline; }

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  auto left = *state_->deadline - Clock::now();
  if (left < Clock::duration::zero()) left = Clock::duration::zero();
  return left;
}

std::stop_token Context::Token() const { return state_->source.get_token(); }

bool Context::WaitFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  // Nobody notifies this local condition variable; only a stop or the time limit ends the wait.
  // Done() is tested before the limit, so when the context's own deadline was the limit the result
  // is true.
  while (!Done()) {
    if (Clock::now() >= until) return false;
    cv.wait_until(lock, token, until, [] { return false; });
  }
  return true;
}

void Context::Wait() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  std::stop_token token = state_->source.get_token();
  while (!Done()) {
    if (state_->deadline) {
      cv.wait_until(lock, token, *state_->deadline, [] { return false; });
    } else {
      cv.wait(lock, token, [] { return false; });
    }
  }
}

Status RunBlocking(const Context& ctx, std::function<void()> work) {
  if (auto err = ctx.Err()) return Fail(*err);
  // Shared with the worker, which may outlive a caller that gave up.
  struct Shared {
    std::mutex mu;  // guards done
    std::condition_variable_any cv;
    bool done = false;
  };
  auto sh = std::make_shared<Shared>();
  // Never destroyed: work given up on may outlive main.
  static auto* owner = new core::TaskOwner("blocking call");
  // The lambda owns work and shares sh, so both stay alive if the caller returns first.
  auto started = owner->Start([sh, work = std::move(work)](const Context&) {
    work();
    // Setting done under the lock keeps the notification from falling between the caller's test of
    // done and its wait.
    std::scoped_lock lock(sh->mu);
    sh->done = true;
    sh->cv.notify_all();
  });
  if (!started) return started;
  std::unique_lock lock(sh->mu);
  std::stop_token token = ctx.Token();
  const auto deadline = ctx.Deadline();
  // done is tested first, so work that has finished counts as a success even if the context has
  // ended meanwhile.
  while (!sh->done) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (deadline) {
      sh->cv.wait_until(lock, token, *deadline, [&] { return sh->done; });
    } else {
      sh->cv.wait(lock, token, [&] { return sh->done; });
    }
  }
  return {};
}

}  // namespace quarn
