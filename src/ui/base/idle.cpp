#include "ui/base/idle.hpp"

#include <glib.h>
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace quarn::ui {
namespace {

std::atomic<std::thread::id>& gtkThread() {
  static std::atomic<std::thread::id> id{};
  return id;
}

struct Posted {
  Liveness alive;
  std::function<void()> fn;
};

// GLib passes the source between threads under its own futex locks, which ThreadSanitizer
// cannot see: the post releases what it hands over and the GTK thread acquires it.
void handOver([[maybe_unused]] Posted* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_release(p);
#endif
}
void takeOver([[maybe_unused]] Posted* p) {
#if defined(__SANITIZE_THREAD__)
  __tsan_acquire(p);
#endif
}

gboolean runPosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  takeOver(p);
  AssertGtkThread("idle callback");
  if (auto keep = p->alive.lock()) p->fn();
  return G_SOURCE_REMOVE;
}

void freePosted(gpointer data) {
  auto* p = static_cast<Posted*>(data);
  takeOver(p);
  delete p;
}

// How long the process's other owners have to end their tasks once asked to.
constexpr auto kEndLimit = std::chrono::seconds(5);

}  // namespace

namespace detail {
// Leaked on purpose: tasks may outlive main's return.
core::TaskOwner& windowTasks() {
  static auto* owner = new core::TaskOwner("window tasks");
  return *owner;
}
}  // namespace detail

Context TaskContext() { return detail::windowTasks().Root(); }

bool DrainTasks(std::chrono::milliseconds limit) {
  detail::windowTasks().Stop();
  return detail::windowTasks().Join(limit);
}

int RunningTasks() { return detail::windowTasks().Running(); }

void EndProcess(int status) { core::EndProcess(status, kEndLimit); }

void MarkGtkThread() {
  std::thread::id none{};
  gtkThread().compare_exchange_strong(none, std::this_thread::get_id());
}

bool OnGtkThread() {
  std::thread::id id = gtkThread().load();
  return id == std::thread::id{} || id == std::this_thread::get_id();
}

void AssertGtkThread(const char* where) {
#ifdef QUARN_TESTING
  if (!OnGtkThread()) {
    std::fprintf(stderr, "ui: %s called off the GTK thread\n", where);
    std::abort();
  }
#else
  (void)where;
#endif
}

void PostIdle(Liveness alive, std::function<void()> fn) {
  // g_idle_add_full is safe from any thread; the source runs on the default context,
  // which the GTK thread iterates.
  auto* p = new Posted{std::move(alive), std::move(fn)};
  handOver(p);
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, runPosted, p, freePosted);
}

}  // namespace quarn::ui
