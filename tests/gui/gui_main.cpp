// The window tests' entry. Run plainly, it starts every selected test in a process of its
// own under run-window-test.sh (the tests' environment, a private session bus and an X
// server of its own), so that no window, bus name or package-level state is shared between
// tests; CTest starts each test's process through that script itself. The child runs the
// one test; a GTK critical (a widget used after its tree went) ends it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kit/kit.hpp"

namespace {

constexpr const char* kChild = "QUARN_GUI_CHILD";

// gtest's filter syntax: positive patterns, then after "-" negative ones, ':'-separated,
// with '*' and '?'.
bool globMatch(std::string_view pat, std::string_view s) {
  if (pat.empty()) return s.empty();
  if (pat[0] == '*') {
    for (size_t i = 0; i <= s.size(); ++i) {
      if (globMatch(pat.substr(1), s.substr(i))) return true;
    }
    return false;
  }
  return !s.empty() && (pat[0] == '?' || pat[0] == s[0]) && globMatch(pat.substr(1), s.substr(1));
}

bool anyMatch(std::string_view patterns, std::string_view name) {
  size_t start = 0;
  while (start <= patterns.size()) {
    size_t end = patterns.find(':', start);
    if (end == std::string_view::npos) end = patterns.size();
    if (globMatch(patterns.substr(start, end - start), name)) return true;
    start = end + 1;
  }
  return false;
}

bool selected(const std::string& filter, const std::string& name) {
  std::string_view f = filter;
  size_t dash = f.find('-');
  std::string_view pos = dash == std::string_view::npos ? f : f.substr(0, dash);
  std::string_view neg = dash == std::string_view::npos ? std::string_view() : f.substr(dash + 1);
  if (pos.empty()) pos = "*";
  return anyMatch(pos, name) && (neg.empty() || !anyMatch(neg, name));
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (std::getenv(kChild) != nullptr || GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  const std::string filter = GTEST_FLAG_GET(filter);
  const std::string self = selfPath();
  int failed = 0, ran = 0;
  const ::testing::UnitTest& all = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < all.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *all.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) {
      const std::string name = std::string(suite.name()) + "." + suite.GetTestInfo(j)->name();
      if (!selected(filter, name)) continue;
      ++ran;
      auto r = quarn::testkit::RunCommand(
          {QUARN_GUI_CHILD_RUNNER, self, "--gtest_filter=" + name, "--gtest_brief=1"},
          std::chrono::seconds(150));
      if (r.exit_code != 0) {
        ++failed;
        std::fprintf(stderr, "[  FAILED  ] %s (exit %d%s)\n%s%s\n", name.c_str(), r.exit_code,
                     r.timed_out ? ", timed out" : "", r.out.c_str(), r.err.c_str());
      } else {
        std::fprintf(stdout, "[       OK ] %s\n", name.c_str());
      }
    }
  }
  std::fprintf(stdout, "%d window tests, %d failed\n", ran, failed);
  return failed == 0 ? 0 : 1;
}
