#pragma once
// The owners of the process's background threads. Every thread the program starts is a
// task of one `TaskOwner`, one owner per role (the window's tasks, an engine's monitors,
// a server's connections). A task runs with the owner's context, which the owner cancels
// when asked to stop; a task blocked where that cannot reach (a wait for a click, a
// signal) ends its wait through a stop callback on the context's token. Owners join their
// tasks: bounded at shutdown, without a bound when they are destroyed.
//
// Each task's thread is named "q:" and its role (cut to the kernel's 15 bytes), as
// /proc/self/task/*/comm shows it; threads a task starts inherit the name.
//
// Tasks that may be abandoned on purpose, all listed here: their roles are in
// `kAbandonedRoles`; they own everything they touch, and the process ends through _exit
// while one still runs, so no static destructor runs under it.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::core {

struct AbandonedRole {
  std::string_view role;
  std::string_view why;
};

inline constexpr AbandonedRole kAbandonedRoles[] = {
    {"blocking call",
     "a name look-up or a fetch that ignores its context cannot be interrupted; the caller "
     "has given up on it and it writes only into state it shares with nobody else"},
    {"browser reaper",
     "waits for the browser opener, which may run as long as the browser; it holds only "
     "the child's pid"},
};

class TaskOwner {
 public:
  // `role` names the owner in logs and decides whether its tasks may be abandoned.
  explicit TaskOwner(std::string role);
  // Stops its tasks and joins them all, except the calling thread when it is one of them.
  ~TaskOwner();
  TaskOwner(const TaskOwner&) = delete;
  TaskOwner& operator=(const TaskOwner&) = delete;

  // Runs `fn` on a thread of its own with the owner's context; `kind` groups tasks for
  // `Running` and `WaitIdle`. An error when no thread can start (nothing runs then).
  // Tasks ended earlier are joined here. Any thread.
  Status Start(std::function<void(const Context&)> fn, std::string_view kind = {});
  // The context every task is given: cancelled by `Stop` (and by `StopThreads`). A task
  // started after that still runs, with its context already done.
  Context Root() const;
  // Cancels the tasks' context.
  void Stop() const;
  // Waits up to `limit` until none of its tasks runs (the calling thread aside), joining
  // those that ended; whether none runs.
  bool Join(std::chrono::milliseconds limit) const;
  // Tasks running now (of `kind`, when given), not counting the calling thread.
  int Running(std::string_view kind = {}) const;
  // Blocks until no task of `kind` runs (the calling thread aside).
  void WaitIdle(std::string_view kind) const;
  // Whether the calling thread is one of its tasks.
  bool OnOwnTask() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> s_;
};

// Tasks of every owner of the process that have not ended yet.
int RunningThreads();
// Stops every owner, waits up to `limit` until none of the tasks that may not be
// abandoned runs, and joins those that ended; whether no task at all still runs.
bool StopThreads(std::chrono::milliseconds limit);
// Ends the process with `status` once every owner was stopped: through exit when no
// task is left, else through _exit after flushing stdio. Not from a task.
[[noreturn]] void EndProcess(int status, std::chrono::milliseconds limit);

}  // namespace quarn::core
