#include "vpn/signal_teardown.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "core/log.hpp"
#include "core/threads.hpp"
#include "vpn/adopt.hpp"

namespace quarn::vpn {
namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGHUP:
      return "hangup";
    default:
      return "signal";
  }
}

sigset_t teardownSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

// Waits for one of the signals until `deadline`; false when the time ran out.
bool waitUntil(const sigset_t& set, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(secs.count());
    ts.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
    if (sigtimedwait(&set, nullptr, &ts) > 0) return true;
    if (errno != EINTR && errno != EAGAIN) return false;
  }
}

void teardownTask(const Context& ctx, sigset_t set, const std::function<void()>& quit,
                  std::chrono::nanoseconds grace, const std::function<void()>& teardown) {
  // The process's end stops the task: a signal sent to this thread alone ends its wait.
  std::atomic<bool> stopping{false};
  const pthread_t self = pthread_self();
  std::stop_callback wake(ctx.Token(), [&stopping, self] {
    stopping = true;
    pthread_kill(self, SIGTERM);
  });
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  if (stopping) return;
  core::Logf("[quarn] {}: quitting, tunnel down", signalName(sig));
  quit();
  waitUntil(set, std::chrono::steady_clock::now() + grace);
  // The application finished its own shutdown in time.
  if (stopping) return;
  // It did not.
  if (teardown) teardown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace

void BlockTeardownSignals() {
  sigset_t set = teardownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void TeardownOnSignal(std::function<void()> quit, std::chrono::nanoseconds grace,
                      std::function<void()> teardown) {
  sigset_t set = teardownSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Never destroyed: the task lives until the process's end stops it.
  static auto* owner = new core::TaskOwner("signal teardown");
  auto started =
      owner->Start([set, quit = std::move(quit), grace, teardown = std::move(teardown)](
                       const Context& ctx) { teardownTask(ctx, set, quit, grace, teardown); });
  if (!started) core::Logf("[quarn] no signal teardown: {}", started.error().Text());
}

void TeardownOnSignal(std::function<void()> quit, std::chrono::nanoseconds grace) {
  // The process is on its way out: nothing is left to tell a failure to.
  TeardownOnSignal(std::move(quit), grace, [] { (void)TearDownNow(); });
}

}  // namespace quarn::vpn
