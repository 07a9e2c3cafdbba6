#pragma once
// Window tests over the real engine: the test program runs itself again under a virtual
// X screen and a private bus, with an echo server at the production API port in the
// server namespace (the engine's default probe dials that port at the server's tunnel
// address).
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness.hpp"
#include "kit/kit.hpp"

namespace quarn::e2e {

// Runs this program with `filter` under run-xvfb.sh and `child_env` set ("NAME=1"), the
// API listener up meanwhile; checks that the child passed and left nothing behind.
inline void RunWindowChild(const std::string& filter, const std::string& child_env,
                           std::chrono::seconds limit) {
  using namespace std::chrono_literals;
  const std::vector<std::string> before = SettledLeftovers();
  ASSERT_TRUE(before.empty()) << ::testing::PrintToString(before);
  pid_t api = fork();
  if (api == 0) {
    execlp("ip", "ip", "netns", "exec", Get().serverNs.c_str(), QUARN_E2E_ECHO, "--tcp", "443",
           "--http", "8443", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(api, 0);
  const bool listening = testkit::Eventually(
      [] {
        return RunInServer({"sh", "-c", "ss -lnt | grep -q ':443 '"}) == 0;
      },
      60s);
  testkit::CommandResult r;
  if (listening) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    r = testkit::RunCommand({QUARN_GUI_XVFB, std::string(self, static_cast<size_t>(n)),
                             "--gtest_filter=" + filter, "--gtest_brief=1"},
                            limit, "",
                            {child_env, "GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable",
                             "GDK_BACKEND=x11", "GTK_A11Y=none", "NO_AT_BRIDGE=1", "LANG=C.UTF-8",
                             "LSAN_OPTIONS=suppressions=" QUARN_SOURCE_DIR "/tests/lsan.supp"});
  }
  kill(api, SIGTERM);
  waitpid(api, nullptr, 0);
  ASSERT_TRUE(listening) << "the API listener did not start";
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const std::vector<std::string> after = SettledLeftovers();
  EXPECT_TRUE(after.empty()) << ::testing::PrintToString(after);
}

}  // namespace quarn::e2e
