#pragma once
// The one way back to the GTK thread. Every callback that arrives on another thread (the
// engine, the gateway session, the signal task, the tray, a worker) is posted here as an
// idle callback at the default idle priority (200) with a liveness token: when the owner
// of the token is gone by the time the idle runs, the callback is dropped unrun. No GTK
// or gtkmm type crosses threads; only the std::function and the token do.
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/threads.hpp"

namespace quarn::ui {

// A weak reference to whatever must still exist for a result to apply.
using Liveness = std::weak_ptr<const void>;

// Owned by the state a result belongs to (a window, a view, a dialog). Its tokens go
// stale when it is destroyed or `Renew`ed. GTK thread.
class Lifeline {
 public:
  Lifeline() : alive_(std::make_shared<int>(0)) {}
  Liveness Token() const { return alive_; }
  // Every token handed out so far goes stale.
  void Renew() { alive_ = std::make_shared<int>(0); }

 private:
  std::shared_ptr<const int> alive_;
};

// Records the calling thread as the GTK thread. Called once by the first window, before
// any task starts; later calls from the same thread do nothing.
void MarkGtkThread();
// Whether the caller is the recorded GTK thread (true before one is recorded).
bool OnGtkThread();
// In test builds: aborts with `where` in the message when not on the GTK thread. Release
// builds do nothing.
void AssertGtkThread(const char* where);

// Posts `fn` to the default main context at priority 200. Any thread; returns at once.
// On the GTK thread, `fn` runs only while `alive` can still be locked.
void PostIdle(Liveness alive, std::function<void()> fn);

// The window's background tasks: every RunTask and RunBackground is one task of one
// owner (core/threads.hpp). Their calls take their contexts from TaskContext, which
// DrainTasks cancels at shutdown; the owner is never destroyed, so a task still running
// at exit touches nothing freed.
namespace detail {
core::TaskOwner& windowTasks();
}  // namespace detail

// The context every task's calls derive from: never done until DrainTasks. Any thread.
Context TaskContext();
// Cancels TaskContext and waits up to `limit` until no task of the window runs; whether
// none does. GTK thread, at shutdown.
bool DrainTasks(std::chrono::milliseconds limit);
// How many tasks of the window run now. Any thread.
int RunningTasks();
// Ends the process with `status` once every owner of the process has been asked to stop
// and given a bounded time to end: through exit once no task of any owner runs, else
// through _exit after flushing stdio, so that no static destructor runs under a task.
[[noreturn]] void EndProcess(int status);

namespace detail {
// Starts `fn` as a task of the window; an error when no thread can start.
template <class Fn>
Status startTask(Fn fn) {
  auto held = std::make_shared<Fn>(std::move(fn));
  return windowTasks().Start([held](const Context&) { (*held)(); });
}
}  // namespace detail

// Runs `fn` on a task of its own; nothing comes back. `fn` must own copies of all it
// reads. Any thread. When no thread can start, `fn` runs not and that is logged.
template <class Fn>
void RunBackground(Fn fn) {
  if (auto started = detail::startTask(std::move(fn)); !started) {
    core::Logf("[quarn] {}", started.error().Text());
  }
}

// Runs `work` on a task of its own and hands its result to `done` on the GTK thread,
// dropped unrun when `alive` went stale meanwhile: a window's liveness, or the token of
// a feature's Generation, which its next Begin or Cancel makes stale. `work` must own
// copies of everything it reads: it never sees the window.
// When no thread can start, `done` gets that error the same way.
template <class T, class Work, class Done>
void RunTask(Liveness alive, Work work, Done done) {
  auto shared_done = std::make_shared<Done>(std::move(done));
  auto deliver = [alive, shared_done](Result<T> r) {
    PostIdle(alive, [r = std::move(r), shared_done]() mutable { (*shared_done)(std::move(r)); });
  };
  auto started =
      detail::startTask([deliver, work = std::move(work)]() mutable { deliver(work()); });
  if (!started) deliver(Fail(started.error()));
}

}  // namespace quarn::ui
