#include "core/threads.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace quarn::core {

namespace {
constexpr size_t kThreadNameMax = 15;  // the kernel's limit, without the final NUL
}  // namespace

struct TaskOwner::Shared {
  struct Task {
    std::string kind;
    std::thread thread;
    std::thread::id id;
    bool done = false;
  };

  std::string role;
  bool abandonable = false;
  Context root = Context::Background().WithCancel();
  mutable std::mutex mu;  // guards tasks
  mutable std::condition_variable ended;
  std::list<Task> tasks;

  // Tasks not done, of `kind` when given, other than the calling thread.
  int pendingLocked(std::string_view kind) const {
    const auto me = std::this_thread::get_id();
    return static_cast<int>(std::count_if(tasks.begin(), tasks.end(), [&](const Task& t) {
      return !t.done && t.id != me && (kind.empty() || t.kind == kind);
    }));
  }

  // Takes the threads of the tasks that ended out of the list, to be joined.
  std::vector<std::thread> takeEndedLocked() {
    std::vector<std::thread> out;
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      out.push_back(std::move(it->thread));
      it = tasks.erase(it);
    }
    return out;
  }

  void reap() {
    std::vector<std::thread> ended;
    {
      std::scoped_lock lock(mu);
      ended = takeEndedLocked();
    }
    for (auto& t : ended) {
      if (t.joinable()) t.join();
    }
  }
};

namespace {

struct Registry {
  std::mutex mu;  // guards the fields below
  std::condition_variable ended;
  int running = 0;      // tasks of every owner not yet ended
  int abandonable = 0;  // of those, tasks of owners that may be abandoned
  std::vector<std::weak_ptr<TaskOwner::Shared>> owners;
};

std::vector<std::shared_ptr<TaskOwner::Shared>> liveOwners();

// At exit, joins the tasks that ended without anyone joining them (those of owners that
// live as long as the process); the ones still running are left as they are.
void reapAtExit() {
  for (const auto& s : liveOwners()) s->reap();
}

// Leaked on purpose: tasks left running at exit may still count themselves off.
Registry& registry() {
  static auto* r = [] {
    auto* made = new Registry;
    std::atexit(reapAtExit);
    return made;
  }();
  return *r;
}

bool mayAbandon(std::string_view role) {
  return std::any_of(std::begin(kAbandonedRoles), std::end(kAbandonedRoles),
                     [&](const AbandonedRole& a) { return a.role == role; });
}

void countOff(bool abandonable) {
  Registry& r = registry();
  {
    std::scoped_lock lock(r.mu);
    --r.running;
    if (abandonable) --r.abandonable;
  }
  r.ended.notify_all();
}

std::vector<std::shared_ptr<TaskOwner::Shared>> liveOwners() {
  Registry& r = registry();
  std::scoped_lock lock(r.mu);
  std::vector<std::shared_ptr<TaskOwner::Shared>> out;
  std::erase_if(r.owners, [&](const std::weak_ptr<TaskOwner::Shared>& w) {
    auto s = w.lock();
    if (s) out.push_back(std::move(s));
    return !s;
  });
  return out;
}

}  // namespace

TaskOwner::TaskOwner(std::string role) : s_(std::make_shared<Shared>()) {
  s_->abandonable = mayAbandon(role);
  s_->role = std::move(role);
  Registry& r = registry();
  std::scoped_lock lock(r.mu);
  std::erase_if(r.owners, [](const std::weak_ptr<Shared>& w) { return w.expired(); });
  r.owners.push_back(s_);
}

TaskOwner::~TaskOwner() {
  Stop();
  std::vector<std::thread> ended;
  {
    std::unique_lock lock(s_->mu);
    s_->ended.wait(lock, [&] { return s_->pendingLocked({}) == 0; });
    ended = s_->takeEndedLocked();
    // What is left is the calling task itself, which keeps the shared part alive.
    for (auto& t : s_->tasks) {
      if (t.thread.joinable()) t.thread.detach();
    }
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
}

Status TaskOwner::Start(std::function<void(const Context&)> fn, std::string_view kind) {
  s_->reap();
  Registry& r = registry();
  {
    std::scoped_lock lock(r.mu);
    ++r.running;
    if (s_->abandonable) ++r.abandonable;
  }
  std::scoped_lock lock(s_->mu);
  auto task = s_->tasks.emplace(s_->tasks.end());
  task->kind = std::string(kind);
  Shared::Task* t = &*task;
  try {
    // The task marks itself done under `mu`, which is held until its thread is stored.
    task->thread = std::thread([s = s_, t, fn = std::move(fn)]() mutable {
      // Named after the role, so that a thread list shows whose each one is.
      const std::string name = ("q:" + s->role).substr(0, kThreadNameMax);
      pthread_setname_np(pthread_self(), name.c_str());
      fn(s->root);
      fn = nullptr;  // its captures go before the task counts as ended
      {
        std::scoped_lock done(s->mu);
        t->done = true;
        // Nobody joins a task that may be abandoned: it lets go of its thread itself.
        if (s->abandonable && t->thread.joinable()) t->thread.detach();
      }
      s->ended.notify_all();
      countOff(s->abandonable);
    });
  } catch (const std::system_error& e) {
    s_->tasks.erase(task);
    countOff(s_->abandonable);
    return Failf("{}: cannot start a thread: {}", s_->role, e.what());
  }
  task->id = task->thread.get_id();
  return {};
}

Context TaskOwner::Root() const { return s_->root; }

void TaskOwner::Stop() const { s_->root.Cancel(); }

bool TaskOwner::Join(std::chrono::milliseconds limit) const {
  std::vector<std::thread> ended;
  bool none = false;
  {
    std::unique_lock lock(s_->mu);
    none = s_->ended.wait_for(lock, limit, [&] { return s_->pendingLocked({}) == 0; });
    ended = s_->takeEndedLocked();
  }
  for (auto& t : ended) {
    if (t.joinable()) t.join();
  }
  return none;
}

int TaskOwner::Running(std::string_view kind) const {
  std::scoped_lock lock(s_->mu);
  return s_->pendingLocked(kind);
}

void TaskOwner::WaitIdle(std::string_view kind) const {
  std::unique_lock lock(s_->mu);
  s_->ended.wait(lock, [&] { return s_->pendingLocked(kind) == 0; });
}

bool TaskOwner::OnOwnTask() const {
  const auto me = std::this_thread::get_id();
  std::scoped_lock lock(s_->mu);
  return std::any_of(s_->tasks.begin(), s_->tasks.end(),
                     [&](const Shared::Task& t) { return !t.done && t.id == me; });
}

int RunningThreads() {
  Registry& r = registry();
  std::scoped_lock lock(r.mu);
  return r.running;
}

bool StopThreads(std::chrono::milliseconds limit) {
  const auto owners = liveOwners();
  for (const auto& s : owners) s->root.Cancel();
  Registry& r = registry();
  bool none = false;
  {
    std::unique_lock lock(r.mu);
    r.ended.wait_for(lock, limit, [&] { return r.running == r.abandonable; });
    none = r.running == 0;
  }
  for (const auto& s : owners) s->reap();
  return none;
}

void EndProcess(int status, std::chrono::milliseconds limit) {
  if (StopThreads(limit)) std::exit(status);
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace quarn::core
