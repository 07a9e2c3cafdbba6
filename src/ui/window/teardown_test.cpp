// The signal teardown the entry installs: log, quit, then exit 0 after the grace or a
// second signal. Each case runs in a child process, as the teardown ends the process,
// inside a sandbox: the teardown it runs meets the fake machine, never the real one.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "kit/sandbox.hpp"
#include "vpn/signal_teardown.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

struct Named {
  int sig;
  const char* name;
};

class SignalTeardown : public ::testing::TestWithParam<Named> {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  testkit::Sandbox box_;
};

// After the first signal the application would quit; when it never does, the grace
// period ends the process with status 0.
TEST_P(SignalTeardown, FirstSignalLogsQuitsThenGraceExitsZero) {
  const Named n = GetParam();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        TeardownOnSignal([] { std::fputs("quit posted\n", stderr); }, 300ms);
        kill(getpid(), n.sig);
        std::this_thread::sleep_for(20s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0),
      std::string("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[quarn\\] ") + n.name +
          ": quitting, tunnel down\nquit posted\n");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

// Without the second signal the child outlives its 20 s sleep and exits 3, long before
// the 60 s grace would end it with 0.
TEST_P(SignalTeardown, SecondSignalEndsTheGraceAtOnce) {
  const Named n = GetParam();
  EXPECT_EXIT(
      {
        static std::atomic<bool> quit{false};
        TeardownOnSignal([] { quit = true; }, 60s);
        kill(getpid(), n.sig);
        // Two SIGTERMs pending at once merge into one: the second goes after the task
        // took the first.
        for (int i = 0; !quit; ++i) {
          if (i == 60000) std::_Exit(4);
          std::this_thread::sleep_for(1ms);
        }
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(20s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "quitting, tunnel down");
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalTeardown,
                         ::testing::Values(Named{SIGTERM, "terminated"}, Named{SIGINT, "interrupt"},
                                           Named{SIGHUP, "hangup"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SignalTeardownOnce, WithoutASignalTheProcessRunsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testkit::Sandbox box;
  // Without a signal the process runs on: the task only waits.
  EXPECT_EXIT(
      {
        TeardownOnSignal([] {}, 10ms);
        std::this_thread::sleep_for(300ms);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace quarn::vpn
