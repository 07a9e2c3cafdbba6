/*
 * Checks the use store against real files in a temporary home, then the pure decisions with fixed
 * times. The store tests compare the exact file text as well as what LastUsed reads back, so a
 * change of format, key order or escaping shows up here. Several of them write the file by hand
 * first, to cover content that NoteUsed would not produce.
 */
#include "sharedprofile/use.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"

namespace quarn::sharedprofile {
namespace {

using namespace std::chrono_literals;

Time at(long long secs) { return Time(std::chrono::seconds(secs)); }

// Uses lstat, so a symbolic link reports its own mode and not its target's. A failure gives -1,
// which equals no real mode and so fails the comparison.
int modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

TEST(UseStore, ExactFileAndModes) {
  testkit::TempHome home;
  UseStore store = OpenUseStore();
  EXPECT_EQ(store.Path(), home.ConfigDir() + "/quarn/profile-use.json");
  EXPECT_EQ(store.LastUsed("acct:b"), std::nullopt);

  store.NoteUsed("acct:b", at(1700000000) + 900ms);
  // An empty id must leave no trace; an entry for it would show up as an extra key in the exact
  // text below.
  store.NoteUsed("", at(5));
  store.NoteUsed("imp:<a>", at(1600000000));
  store.NoteUsed("acct:b", at(1700000100));
  EXPECT_EQ(core::ReadFileOrEmpty(store.Path()),
            R"({"acct:b":1700000100,"imp:\u003ca\u003e":1600000000})");
  EXPECT_EQ(modeOf(store.Path()), 0600);
  EXPECT_EQ(modeOf(core::DirName(store.Path())), 0700);
  EXPECT_EQ(store.LastUsed("acct:b"), at(1700000100));
  EXPECT_EQ(store.LastUsed("imp:<a>"), at(1600000000));
  EXPECT_EQ(store.LastUsed("other"), std::nullopt);
}

TEST(UseStore, CorruptFileReadsEmptyAndIsReplaced) {
  testkit::TempHome home;
  UseStore store = OpenUseStore();
  // The three texts fail at different depths: one does not parse, one parses to an array, and one
  // is an object whose values are a string and a fraction.
  for (const std::string bad : {"{not json", "[1,2]", R"({"a":"soon","b":1.5})"}) {
    home.Write(".config/quarn/profile-use.json", bad);
    EXPECT_EQ(store.LastUsed("a"), std::nullopt) << bad;
    EXPECT_EQ(store.LastUsed("b"), std::nullopt) << bad;
  }
  // The file still holds the last bad text here. Its skipped entry for b is not carried over, so
  // the new file has a alone.
  store.NoteUsed("a", at(42));
  EXPECT_EQ(core::ReadFileOrEmpty(store.Path()), R"({"a":42})");
}

// The clock holds nanoseconds in 64 bits (years 1678 to 2262): a stored second beyond
// that is no time, while the last one it holds still reads back.
TEST(UseStore, SecondsTheClockCannotHoldAreRefused) {
  testkit::TempHome home;
  UseStore store = OpenUseStore();
  // Covers both ends of signed 64 bits, the unsigned maximum, and the first whole second past the
  // limit on either side. The good entry b sits in each file to show that a refused neighbour does
  // not spoil it.
  for (const std::string big : {"9223372036854775807", "-9223372037", "-9223372036854775808",
                                "18446744073709551615", "9223372037"}) {
    home.Write(".config/quarn/profile-use.json", R"({"a":)" + big + R"(,"b":9223372036})");
    EXPECT_EQ(store.LastUsed("a"), std::nullopt) << big;
    EXPECT_EQ(store.LastUsed("b"), at(9223372036)) << big;
  }
}

TEST(UseStore, ConcurrentNotesKeepEveryEntry) {
  testkit::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread opens its own store, so nothing but the lock on the path can keep the notes
      // apart. Ids do not collide: thread 3 writes p300 to p319, which makes 160 entries in the
      // end.
      UseStore store = OpenUseStore();
      for (int i = 0; i < 20; ++i) store.NoteUsed("p" + std::to_string(t * 100 + i), at(i + 1));
    });
  }
  for (auto& th : threads) th.join();
  UseStore store = OpenUseStore();
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(store.LastUsed("p" + std::to_string(t * 100 + i)), at(i + 1));
    }
  }
}

TEST(UseStore, WithoutAConfigDirectoryItLivesInTmpdir) {
  testkit::TempHome home;
  // The old values are copied before the variables are unset, since the pointers from getenv need
  // not stay valid afterwards.
  const std::string old_home = std::getenv("HOME");
  const std::string old_xdg = std::getenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  UseStore store = OpenUseStore();
  store.NoteUsed("a", at(7));
  ::setenv("HOME", old_home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", old_xdg.c_str(), 1);
  EXPECT_EQ(store.Path(), home.TmpDir() + "/quarn/profile-use.json");
  EXPECT_EQ(core::ReadFileOrEmpty(store.Path()), R"({"a":7})");
  EXPECT_EQ(modeOf(home.TmpDir() + "/quarn"), 0700);
  // The environment is back to normal by now, yet the store still reads the temporary file,
  // because its path was fixed when it was opened.
  EXPECT_EQ(store.LastUsed("a"), at(7));
}

TEST(SharedProfile, WhenToAsk) {
  const Time now = at(1700000000);
  EXPECT_TRUE(ShouldCheck(true, true, true, std::nullopt, now));  // never used
  EXPECT_FALSE(ShouldCheck(true, true, true, now - 179s, now));
  EXPECT_TRUE(ShouldCheck(true, true, true, now - 180s, now));
  // One nanosecond short of 180 seconds still counts as recent, so the age is compared at full
  // clock precision.
  EXPECT_FALSE(ShouldCheck(true, true, true, now - 180s + 1ns, now));
  EXPECT_FALSE(ShouldCheck(true, true, true, now + 5s, now));
  EXPECT_FALSE(ShouldCheck(false, true, true, std::nullopt, now));
  EXPECT_FALSE(ShouldCheck(true, false, true, std::nullopt, now));
  EXPECT_FALSE(ShouldCheck(true, true, false, std::nullopt, now));

  EXPECT_TRUE(AppliesTo(false, false, false));
  EXPECT_FALSE(AppliesTo(true, false, false));
  EXPECT_FALSE(AppliesTo(false, true, false));
  EXPECT_FALSE(AppliesTo(false, false, true));
}

TEST(SharedProfile, Prompts) {
  EXPECT_EQ(PromptFor("p", std::nullopt), std::nullopt);
  // The flags are in use elsewhere, can separate, can disconnect the other. Remedies alone give no
  // prompt, and neither does being in use without a remedy.
  EXPECT_EQ(PromptFor("p", Answer{false, true, true}), std::nullopt);
  EXPECT_EQ(PromptFor("p", Answer{true, false, false}), std::nullopt);
  EXPECT_EQ(PromptFor("p", Answer{true, true, false}), (Prompt{"p", true, false}));
  EXPECT_EQ(PromptFor("p", Answer{true, false, true}), (Prompt{"p", false, true}));
}

}  // namespace
}  // namespace quarn::sharedprofile
