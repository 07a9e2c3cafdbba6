/*
 * Exercises the list of offered addresses on real files in a temporary home, first in the
 * configuration directory and then at the fallback path used without one. Contents and permission
 * bits are read back from disk, so the stored form is tested as well as the answers.
 */
#include "passkey/offered.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "kit/kit.hpp"

namespace quarn::passkey {
namespace {

// Gives 0 when the file cannot be examined; no mode expected below is 0, so a missing file fails
// the check.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST(PasskeyOffered, MarkAndWas) {
  testkit::TempHome home;
  Offered off = OpenOffered();
  EXPECT_EQ(off.Path(), home.ConfigDir() + "/quarn/passkey-offered");
  EXPECT_TRUE(off.Was(""));  // nothing to offer for no address
  EXPECT_TRUE(off.Was("  "));
  EXPECT_FALSE(off.Was("ann@example.com"));  // no file yet

  ASSERT_TRUE(off.Mark(" Ann@Example.COM "));
  ASSERT_TRUE(off.Mark("ann@example.com"));  // already there: nothing added
  ASSERT_TRUE(off.Mark(""));
  ASSERT_TRUE(off.Mark("bo@example.com"));
  EXPECT_EQ(core::ReadFileOrEmpty(off.Path()), "ann@example.com\nbo@example.com\n");
  EXPECT_EQ(modeOf(off.Path()), 0600u);
  EXPECT_EQ(modeOf(home.ConfigDir() + "/quarn"), 0700u);
  EXPECT_TRUE(off.Was("ANN@example.com"));
  EXPECT_FALSE(off.Was("cy@example.com"));

  // Lines are compared trimmed.
  ASSERT_TRUE(core::WriteFileMode(off.Path(), "  cy@example.com \r\n", 0600));
  EXPECT_TRUE(OpenOffered().Was("cy@example.com"));
}

TEST(PasskeyOffered, WithoutConfigDirectory) {
  testkit::TempHome home;
  testkit::ScopedEnv env;
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("HOME", nullptr);
  // Opened after the environment has changed, because OpenOffered settles the path once, when the
  // object is made.
  Offered off = OpenOffered();
  EXPECT_EQ(off.Path(), home.TmpDir() + "/quarn-passkey-offered");
  ASSERT_TRUE(off.Mark("ann@example.com"));
  ASSERT_TRUE(off.Mark("bo@example.com"));
  EXPECT_TRUE(off.Was("bo@example.com"));
  EXPECT_EQ(core::ReadFileOrEmpty(off.Path()), "ann@example.com\nbo@example.com\n");
  EXPECT_EQ(modeOf(off.Path()), 0600u);
}

}  // namespace
}  // namespace quarn::passkey
