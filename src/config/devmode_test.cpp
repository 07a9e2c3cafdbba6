/*
 * Drives developer mode through version label taps and marker files under a TempHome. A fresh
 * DeveloperMode made on the same path stands for the next run of the program: it shares no memory
 * with the first, so a release one can be unlocked at the start only by what is on disk.
 */
#include "config/devmode.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config/testutil_test.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;

// A release build unless configured with QUARN_DEV_BUILD=ON.
TEST(DeveloperMode, ThisBuildIsAReleaseUnlessConfiguredOtherwise) {
  // The expectation comes from a macro of its own, so the check notices when kDevelopmentBuild
  // does not follow it.
  EXPECT_EQ(kDevelopmentBuild, QUARN_EXPECT_DEV_BUILD == 1);
}

TEST(DeveloperMode, TapsUnlockAndWriteTheMarker) {
  testkit::TempHome home;
  const std::string marker = home.ConfigDir() + "/quarn/developer-mode";
  ASSERT_EQ(DeveloperModePath(), marker);
  DeveloperMode mode = NewDeveloperMode(DeveloperModePath(), false);
  EXPECT_FALSE(mode.IsUnlocked());
  EXPECT_FALSE(mode.ShowsEnvironment("production"));
  for (int i = 1; i < kUnlockTaps; ++i) ASSERT_EQ(mode.OnVersionTap("production"), 0) << i;
  // Six counted taps must leave nothing on disk; the marker appears with the seventh.
  EXPECT_FALSE(core::Exists(marker));
  EXPECT_EQ(mode.OnVersionTap("production"), 1);
  EXPECT_EQ(Slurp(marker), "1");
  EXPECT_EQ(ModeOf(marker), 0600);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/quarn"), 0700);
  EXPECT_EQ(mode.OnVersionTap("production"), 2);
  // A later run is unlocked through the marker.
  EXPECT_TRUE(NewDeveloperMode(DeveloperModePath(), false).IsUnlocked());
}

TEST(DeveloperMode, UnlockWithoutWritableMarkerLastsThisProcess) {
  testkit::TempHome home;
  home.Write(".config/quarn", "a file where the folder should be");
  DeveloperMode mode = NewDeveloperMode(DeveloperModePath(), false);
  // MkdirAll cannot make a folder where a file stands, so the seventh tap still returns 1 but
  // leaves no marker for the next object.
  for (int i = 1; i < kUnlockTaps; ++i) mode.OnVersionTap("production");
  EXPECT_EQ(mode.OnVersionTap("production"), 1);
  EXPECT_TRUE(mode.IsUnlocked());
  EXPECT_FALSE(NewDeveloperMode(DeveloperModePath(), false).IsUnlocked());
}

TEST(DeveloperMode, WhatShowsTheEnvironment) {
  testkit::TempHome home;
  DeveloperMode locked = NewDeveloperMode(DeveloperModePath(), false);
  EXPECT_TRUE(locked.ShowsEnvironment("qa"));
  // The switch already shows because of qa, so this tap is not counted toward the unlock.
  EXPECT_EQ(locked.OnVersionTap("qa"), 2);
  EXPECT_TRUE(NewDeveloperMode(DeveloperModePath(), true).ShowsEnvironment("production"));
  // Any kind of file at the marker path unlocks, a folder included.
  ASSERT_EQ(mkdir((home.ConfigDir() + "/quarn").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(DeveloperModePath().c_str(), 0700), 0);
  EXPECT_TRUE(NewDeveloperMode(DeveloperModePath(), false).IsUnlocked());
}

}  // namespace
}  // namespace quarn::config
