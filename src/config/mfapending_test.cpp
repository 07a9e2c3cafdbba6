/*
 * Drives the pending list through its public functions on a real file in a temporary home. Covered
 * are the order and exact text of the list, repeated ids, damaged files, a home without a
 * configuration directory, and changes from several threads at once.
 */
#include "config/mfapending.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "config/testutil_test.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testkit::ScopedEnv;

TEST(PendingSessionEnds, AddKeepsOrderAndRemovalDeletesTheFile) {
  testkit::TempHome home;
  const std::string path = home.ConfigDir() + "/quarn/mfa-pending.json";
  ASSERT_TRUE(SetPendingSessionEnd("gw:b", true));
  ASSERT_TRUE(SetPendingSessionEnd("gw:a", true));
  ASSERT_TRUE(SetPendingSessionEnd("gw:b", true));  // already listed
  // Ids stay in the order they were added, not sorted: "gw:b" was first, and adding it again did
  // not move or repeat it.
  EXPECT_EQ(Slurp(path), "{\n  \"pending\": [\n    \"gw:b\",\n    \"gw:a\"\n  ]\n}");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/quarn"), 0755);
  EXPECT_TRUE(PendingSessionEnd("gw:a"));
  EXPECT_FALSE(PendingSessionEnd("gw:c"));
  EXPECT_FALSE(PendingSessionEnd(""));
  ASSERT_TRUE(SetPendingSessionEnd("gw:c", false));  // not listed: no change
  ASSERT_TRUE(SetPendingSessionEnd("gw:b", false));
  EXPECT_EQ(PendingSessionEnds(), std::vector<std::string>{"gw:a"});
  ASSERT_TRUE(SetPendingSessionEnd("gw:a", false));
  EXPECT_FALSE(core::Exists(path));
}

TEST(PendingSessionEnds, IdListedTwiceIsRemovedEverywhere) {
  testkit::TempHome home;
  // Written by hand, since SetPendingSessionEnd does not add an id that is already listed.
  home.Write(".config/quarn/mfa-pending.json", R"({"pending":["x","y","x"]})");
  ASSERT_TRUE(SetPendingSessionEnd("x", false));
  EXPECT_EQ(PendingSessionEnds(), std::vector<std::string>{"y"});
  ASSERT_TRUE(SetPendingSessionEnd("y", false));
  EXPECT_FALSE(core::Exists(home.ConfigDir() + "/quarn/mfa-pending.json"));
}

TEST(PendingSessionEnds, InvalidFileCountsAsEmpty) {
  testkit::TempHome home;
  // The last text is valid in part: the number 1 is dropped and "ok" is kept. It is still on disk
  // after the loop, where the final check reads it.
  for (const char* text : {"{", "[]", R"({"pending":"x"})", R"({"pending":[1,"ok"]})"}) {
    SCOPED_TRACE(text);
    home.Write(".config/quarn/mfa-pending.json", text);
    EXPECT_FALSE(PendingSessionEnd("x"));
  }
  EXPECT_TRUE(PendingSessionEnd("ok"));
}

TEST(PendingSessionEnds, WithoutConfigDirectoryNothingIsPending) {
  testkit::TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  // Success here means only that there was nowhere to store the id; the next check shows it was
  // not kept.
  EXPECT_TRUE(SetPendingSessionEnd("p", true));
  EXPECT_FALSE(PendingSessionEnd("p"));
}

// The GTK thread marks, the disconnect and session tasks clear, all at once.
TEST(PendingSessionEnds, ConcurrentChangesLoseNothing) {
  testkit::TempHome home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      const std::string id = "gw:" + std::to_string(t);
      // Even i adds and odd i removes. The 101st step is i = 100, an add, so every thread ends
      // with its id listed.
      for (int i = 0; i < 101; ++i) ASSERT_TRUE(SetPendingSessionEnd(id, i % 2 == 0));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(PendingSessionEnds().size(), 8u);
  for (int t = 0; t < 8; ++t) EXPECT_TRUE(PendingSessionEnd("gw:" + std::to_string(t)));
}

}  // namespace
}  // namespace quarn::config
