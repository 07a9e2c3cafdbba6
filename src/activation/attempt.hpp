#pragma once
// The bound of one activation attempt (one activation dialog): every portal call and
// tunnel switch of it ends when the dialog closes or 600 s after it opened.
#include <atomic>
#include <chrono>
#include <thread>

#include "core/context.hpp"

namespace quarn::activation {

inline constexpr std::chrono::seconds kAttemptLimit{600};

// A context that ends with `parent`, on Cancel, on destruction, or kAttemptLimit after it
// was made as the package clock counts (hooks().clock). Owns one watcher thread, joined
// on destruction. Ctx() may be used from any thread while the Attempt lives.
class Attempt {
 public:
  explicit Attempt(const Context& parent);
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  const Context& Ctx() const { return ctx_; }
  void Cancel() const { ctx_.Cancel(); }
  // True once the limit, not a cancel, ended it.
  bool TimedOut() const { return timed_out_.load(); }

 private:
  Context ctx_;
  std::atomic<bool> timed_out_{false};
  std::jthread watcher_;
};

}  // namespace quarn::activation
