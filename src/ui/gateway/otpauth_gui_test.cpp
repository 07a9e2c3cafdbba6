// The authenticator-handler look-up behind the enrolment's "open in app" button, with a
// stand-in xdg-mime first on PATH.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "gui/harness.hpp"
#include "ui/gateway/mfadialog.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

class OtpauthHandler : public testkit::GuiTest {
 protected:
  // The temporary stream closes at the end of its statement, so the script is complete on disk
  // before it is made executable. Each call overwrites the last script, which lets one test run
  // several.
  void xdgMime(const std::string& body) {
    const std::string path = Home().Root() + "/bin/xdg-mime";
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(OtpauthHandler, AHandlerIsOneNamedBySuccessfulOutput) {
  struct Case {
    const char* name;
    const char* script;
    bool want;
  };
  for (const Case& c :
       {Case{"named", "echo 'otp.desktop'", true}, Case{"blank", "echo '  '", false},
        Case{"failed", "echo 'otp.desktop'; exit 3", false}}) {
    SCOPED_TRACE(c.name);
    xdgMime(c.script);
    EXPECT_EQ(hasOtpauthHandler(), c.want);
  }
}

// With exec the shell itself becomes the sleep, so one process has to be ended. The 10s bound is
// far below the 30s sleep: passing means the look-up gave up, not that the script finished.
TEST_F(OtpauthHandler, AStuckLookUpEndsWithinItsLimit) {
  xdgMime("exec sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(hasOtpauthHandler());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace quarn::ui
