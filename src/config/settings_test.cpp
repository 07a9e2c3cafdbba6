/*
 * Checks the settings file from both sides: the exact text and modes that a save leaves, and what
 * loading makes of missing, broken or partly valid content. Further tests show that unchanged kill
 * switches cause no write and that nothing is stored without a configuration directory. The last
 * one runs a reader against many writers to show that locking and atomic replacement hold
 * together.
 */
#include "config/settings.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "config/testutil_test.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testkit::ScopedEnv;

struct SettingsTest : ::testing::Test {
  testkit::TempHome home;
  std::string path = home.ConfigDir() + "/quarn/settings.json";
};

TEST_F(SettingsTest, SavedRecordHasFixedKeysSortedMapAndModes) {
  Settings s;
  s.StayConnected = true;
  // Given out of order on purpose: the map sorts its keys, so "acct:a" comes first in the file.
  s.KillSwitch = {{"imp:b", true}, {"acct:a", true}};
  ASSERT_TRUE(s.Save());
  EXPECT_EQ(Slurp(path),
            "{\n  \"connectOnLaunch\": false,\n  \"stayConnected\": true,\n  \"killSwitch\": {\n"
            "    \"acct:a\": true,\n    \"imp:b\": true\n  }\n}");
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/quarn"), 0755);
  Settings back = LoadSettings();
  EXPECT_TRUE(back.StayConnected);
  EXPECT_FALSE(back.ConnectOnLaunch);
  EXPECT_EQ(back.KillSwitch, s.KillSwitch);
}

TEST_F(SettingsTest, ReadsAreLenient) {
  struct Case {
    const char* text;
    bool connect, stay;
    size_t switches;
  };
  // Each field stands alone: "yes" leaves connectOnLaunch at false while stayConnected beside it
  // still loads, and "b":"on" is dropped, leaving one switch.
  const Case cases[] = {
      {"not json", false, false, 0},
      {"[true]", false, false, 0},
      {R"({"connectOnLaunch":"yes","stayConnected":true})", false, true, 0},
      {R"({"connectOnLaunch":true,"killSwitch":{"a":true,"b":"on"}})", true, false, 1},
      {R"({"killSwitch":[1]})", false, false, 0},
  };
  EXPECT_FALSE(LoadSettings().ConnectOnLaunch);  // missing file
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    home.Write(".config/quarn/settings.json", c.text);
    Settings s = LoadSettings();
    EXPECT_EQ(s.ConnectOnLaunch, c.connect);
    EXPECT_EQ(s.StayConnected, c.stay);
    EXPECT_EQ(s.KillSwitch.size(), c.switches);
  }
}

TEST_F(SettingsTest, KillSwitchWritesOnlyChanges) {
  // An empty id succeeds without even creating the file.
  EXPECT_TRUE(SetKillSwitch("", true));
  EXPECT_FALSE(core::Exists(path));
  EXPECT_FALSE(KillSwitchOn(""));
  ASSERT_TRUE(SetKillSwitch("p1", true));
  EXPECT_TRUE(KillSwitchOn("p1"));
  EXPECT_FALSE(KillSwitchOn("p2"));

  // Inode and modification time are noted because a replaced file would normally differ in one of
  // them, even with equal content.
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  ASSERT_TRUE(SetKillSwitch("p1", true));   // already on
  ASSERT_TRUE(SetKillSwitch("p2", false));  // absent counts as off
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged value must not rewrite the file";
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);

  ASSERT_TRUE(SetKillSwitch("p1", false));
  // With the last switch off the "killSwitch" key disappears, but the file stays with its two
  // fixed fields.
  EXPECT_EQ(Slurp(path), "{\n  \"connectOnLaunch\": false,\n  \"stayConnected\": false\n}");
  EXPECT_FALSE(KillSwitchOn("p1"));
}

TEST_F(SettingsTest, WithoutConfigDirectoryNothingIsStored) {
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_FALSE(SettingsPath().has_value());
  Settings s;
  s.ConnectOnLaunch = true;
  EXPECT_TRUE(s.Save());
  EXPECT_TRUE(SetKillSwitch("p", true));
  EXPECT_FALSE(KillSwitchOn("p"));
  EXPECT_FALSE(LoadSettings().ConnectOnLaunch);
  // Succeeds without calling the lambda, since there is no path to load from.
  EXPECT_TRUE(UpdateSettings([](Settings& s) { s.StayConnected = true; }));
  EXPECT_FALSE(LoadSettings().StayConnected);
}

// Kill switches of several profiles and the tray's connect-on-launch item change the
// file at once; none may lose another's change, and a reader never sees a torn file.
TEST_F(SettingsTest, ConcurrentWritersLoseNothing) {
  // Stored before the reader starts and not touched again, so a read that misses it has seen a
  // torn file or a lost change.
  ASSERT_TRUE(SetKillSwitch("anchor", true));
  constexpr int kThreads = 8;
  constexpr int kToggles = 200;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!done) {
      if (!KillSwitchOn("anchor")) ++torn;
    }
  });
  std::thread tray([&] {
    for (int i = 0; i < kToggles; ++i) {
      // Changes a different field than the writers do, so a save from a stale record would show up
      // as a lost switch or a wrong flag.
      ASSERT_TRUE(UpdateSettings([i](Settings& s) { s.ConnectOnLaunch = i % 2 == 0; }));
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      const std::string id = "profile-" + std::to_string(t);
      // An odd count of toggles per thread ends with the switch on for even threads.
      for (int i = 0; i < kToggles + (t % 2 == 0 ? 1 : 0); ++i) {
        // Even i turns the switch on. Even threads make 201 calls and end at i = 200, on; odd
        // threads make 200 and end at i = 199, off.
        ASSERT_TRUE(SetKillSwitch(id, i % 2 == 0));
      }
    });
  }
  for (auto& w : writers) w.join();
  tray.join();
  // Set only once all writers and the tray have finished, so the reader keeps reading throughout
  // their changes.
  done = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "a reader saw the file without the anchor's kill switch";
  Settings s = LoadSettings();
  EXPECT_TRUE(s.KillSwitch.count("anchor"));
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(KillSwitchOn("profile-" + std::to_string(t)), t % 2 == 0) << t;
  }
  EXPECT_FALSE(s.ConnectOnLaunch);  // the tray's last write (i = 199)
  EXPECT_EQ(ModeOf(path), 0644);
}

}  // namespace
}  // namespace quarn::config
