// The signal teardown in a child process: the first signal asks the application to
// quit, the second (or the end of the grace) tears down and exits 0.
#include "vpn/signal_teardown.hpp"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// The grace (60 s) outlasts the child's 20 s: only the second signal can end it with 0.
TEST(SignalTeardownTask, SecondSignalTearsDownAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atomic<bool> posted{false};
        TeardownOnSignal(
            [&posted] {
              std::fputs("quit posted\n", stderr);
              posted = true;
            },
            60s, [] { std::fputs("torn down\n", stderr); });
        kill(getpid(), SIGTERM);
        // Sent before the task took the first, the second would merge with it.
        for (int i = 0; i < 20000 && !posted; ++i) std::this_thread::sleep_for(1ms);
        kill(getpid(), SIGTERM);
        std::this_thread::sleep_for(20s);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "terminated: quitting, tunnel down\nquit posted\ntorn down\n");
}

// The process's own teardown takes the tunnel down and removes a marked block.
TEST(SignalTeardownTask, DefaultTeardownRemovesAMarkedBlock) {
  // Forked, not re-run, so the child sees this machine's folder.
  GTEST_FLAG_SET(death_test_style, "fast");
  testkit::Sandbox box;
  FakeMachine& fm = box.Machine();
  fm.SetHelper(FakeMachine::Helper::KillSwitchOff, true);
  ASSERT_TRUE(core::MkdirAll(core::DirName(fm.MarkerPath()), 0700));
  ASSERT_TRUE(core::WriteFileMode(fm.MarkerPath(), "boot-a\n", 0600));
  fm.SetHelper(FakeMachine::Helper::TunnelDown, true);
  fm.SetInterface(true);
  EXPECT_EXIT(
      {
        TeardownOnSignal([] {}, 50ms);
        kill(getpid(), SIGHUP);
        std::this_thread::sleep_for(60s);  // time for the helpers, however loaded the machine
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "hangup: quitting, tunnel down");
  // The child removed the marker after its removal command succeeded.
  EXPECT_FALSE(core::Exists(fm.MarkerPath()));
}

}  // namespace
}  // namespace quarn::vpn
