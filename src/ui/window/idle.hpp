#pragma once
// The one way back to the GTK thread. Every callback that arrives on another thread (the
// engine, the gateway session, the signal task, the tray, a worker) is posted here as an
// idle callback at the default idle priority (200) with a liveness token: when the owner
// of the token is gone by the time the idle runs, the callback is dropped unrun. No GTK
// or gtkmm type crosses threads; only the std::function and the token do.
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"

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

// A one-shot GLib timeout on the default context; `fn` runs only while `alive` holds.
// The source id, for g_source_remove. GTK thread.
unsigned TimeoutOnce(std::chrono::milliseconds after, Liveness alive, std::function<void()> fn);

// The application's background tasks: every RunTask and RunBackground is one. Their
// calls take their contexts from TaskContext, which DrainTasks cancels at shutdown; the
// registry is never destroyed, so a task still running at exit touches nothing freed.
namespace detail {
void taskBegun();
void taskEnded();
}  // namespace detail

// The context every task's calls derive from: never done until DrainTasks. Any thread.
Context TaskContext();
// Cancels TaskContext and waits up to `limit` until no task runs; whether none does.
// GTK thread, at shutdown.
bool DrainTasks(std::chrono::milliseconds limit);
// How many tasks run now. Any thread.
int RunningTasks();
// Ends the process with `status`: through exit once no task runs, else through _exit
// after flushing stdio, so that no static destructor runs under a running task.
[[noreturn]] void EndProcess(int status);

// Runs `fn` on a task of its own; nothing comes back. `fn` must own copies of all it
// reads. Any thread.
template <class Fn>
void RunBackground(Fn fn) {
  detail::taskBegun();
  std::thread([held = std::make_unique<Fn>(std::move(fn))]() mutable {
    (*held)();
    held.reset();  // its captures go before the registry hears the task ended
    detail::taskEnded();
  }).detach();
}

// Runs `work` on a task of its own and hands its result to `done` on the GTK thread,
// dropped unrun when `alive` went stale meanwhile: a window's liveness, or the token of
// a feature's Generation, which its next Begin or Cancel makes stale. `work` must own
// copies of everything it reads: it never sees the window.
template <class T, class Work, class Done>
void RunTask(Liveness alive, Work work, Done done) {
  RunBackground([alive = std::move(alive), work = std::move(work),
                 done = std::move(done)]() mutable {
    Result<T> r = work();
    PostIdle(alive, [r = std::move(r), done = std::move(done)]() mutable { done(std::move(r)); });
  });
}

}  // namespace quarn::ui
