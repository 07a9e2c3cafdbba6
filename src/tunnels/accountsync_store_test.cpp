// Account sync on a real store: tunnels.json, last.txt and the kill switches.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/accountsync_samples_test.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::tunnels {
namespace {

using namespace sync_samples;
using testing_support::RecordingKillSwitches;

// Gives each test its own store in a temporary home. Members are constructed in the order they are
// declared, so home must stay above store for Store::Open to find it in place.
class StoreSync : public ::testing::Test {
 protected:
  testkit::TempHome home;
  std::shared_ptr<Store> store = Store::Open();
  // Decodes the saved file instead of asking the store, so the tests see what was really written;
  // a text that does not decode counts as an empty list.
  std::vector<SavedTunnel> onDisk() {
    return DecodeList(core::ReadFileOrEmpty(store->Path())).value_or(std::vector<SavedTunnel>{});
  }
};

TEST_F(StoreSync, TakeOverAndGiveBackMoveSwitchesAndSelection) {
  // A1 and A2 share a private key, so the fetched A2 takes over imp:1, while imp:2 has another key
  // and stays in the list.
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {imp("imp:1", "A1"), imp("imp:2", "C1", "Other")}));
  store->SetLastSelected("imp:1");
  RecordingKillSwitches switches({{"imp:1", true}});

  AccountPlan plan =
      PlanAccountSync(store->List(), {loc("u1")},
                      [](const std::string&) -> Result<std::string> { return conf("A2"); });
  auto renames = store->ReplaceAccount(plan.Next, plan.Keeping, switches);
  ASSERT_TRUE(renames) << renames.error().Text();
  // This single rename is what carries the kill switch and the selection from imp:1 to acct:u1 in
  // the checks below.
  EXPECT_EQ(*renames, (RenameMap{{"imp:1", "acct:u1"}}));
  EXPECT_EQ(
      describe(onDisk()),
      (std::vector<std::string>{"imp:2 'Other' import C1",
                                "acct:u1 'Germany' account A2 replaced=[imp:1 'Mine' import A1]"}));
  EXPECT_TRUE(switches.On("acct:u1"));
  EXPECT_FALSE(switches.On("imp:1"));
  EXPECT_EQ(core::ReadFileOrEmpty(store->LastPath()), "acct:u1");

  // The server leaves the account: the import comes back under its own id.
  renames = store->ReplaceAccount({}, {}, switches);
  ASSERT_TRUE(renames);
  EXPECT_EQ(*renames, (RenameMap{{"acct:u1", "imp:1"}}));
  // The import returns with A2 among its earlier texts, which is how EntryRunning can match a
  // tunnel started from the account profile.
  EXPECT_EQ(describe(onDisk()), (std::vector<std::string>{"imp:2 'Other' import C1",
                                                          "imp:1 'Mine' import A1 known=A2"}));
  EXPECT_TRUE(switches.On("imp:1"));
  EXPECT_FALSE(switches.On("acct:u1"));
  EXPECT_EQ(store->LastSelected(), "imp:1");
  // A tunnel still running the account's configuration is recognised as the import.
  EXPECT_EQ(store->EntryRunning(conf("A2"))->ID, "imp:1");
  EXPECT_EQ(describe(Store::OpenAt(store->Path())->List()), describe(onDisk()));
}

TEST_F(StoreSync, KeepingHoldsAStoredProfileWhoseFetchFailed) {
  ASSERT_TRUE(StoreTestAccess::Apply(
      *store,
      {acct("u1", "A2", "Germany", {imp("imp:1", "A1")}, {"A1"}), acct("u2", "B1", "Spain")}));
  RecordingKillSwitches switches;
  // With an empty new list, acct:u1 survives through the keep list alone. acct:u2 is in neither
  // and goes; it holds no import that could take over its id, so no rename results.
  auto renames = store->ReplaceAccount({}, {"acct:u1"}, switches);
  ASSERT_TRUE(renames);
  EXPECT_TRUE(renames->empty());
  EXPECT_EQ(describe(onDisk()),
            (std::vector<std::string>{
                "acct:u1 'Germany' account A2 known=A1 replaced=[imp:1 'Mine' import A1]"}));
  EXPECT_TRUE(switches.calls.empty());
}

TEST_F(StoreSync, ClearAccountAtSignOut) {
  // One profile of each kind: a plain import that must not change, an account profile holding an
  // import, and one holding none.
  ASSERT_TRUE(StoreTestAccess::Apply(
      *store, {imp("imp:0", "C1", "Kept"), acct("u1", "A2", "Germany", {imp("imp:1", "A1")}),
               acct("u2", "B1", "Spain")}));
  store->SetLastSelected("acct:u1");
  RecordingKillSwitches switches({{"acct:u1", true}, {"acct:u2", true}});
  auto renames = store->ClearAccount(switches);
  ASSERT_TRUE(renames);
  // acct:u2 has no entry, as there is no import to lead its id to.
  EXPECT_EQ(*renames, (RenameMap{{"acct:u1", "imp:1"}}));
  EXPECT_EQ(describe(onDisk()), (std::vector<std::string>{"imp:0 'Kept' import C1",
                                                          "imp:1 'Mine' import A1 known=A2"}));
  EXPECT_TRUE(switches.On("imp:1"));
  EXPECT_FALSE(switches.On("acct:u1"));
  EXPECT_EQ(store->LastSelected(), "imp:1");
}

TEST_F(StoreSync, FailedSaveKeepsEverything) {
  ASSERT_TRUE(StoreTestAccess::Apply(*store, {imp("imp:1", "A1")}));
  store->SetLastSelected("imp:1");
  const auto before = store->List();
  // The folder turns into a file: every write below it fails (even as root).
  const std::string dir = core::DirName(store->Path());
  const std::string aside = dir + ".moved";
  ASSERT_EQ(std::rename(dir.c_str(), aside.c_str()), 0);
  // A regular file now has the folder's name, so paths below it cannot be opened whatever the
  // user's rights.
  ASSERT_TRUE(core::WriteFileMode(dir, "x", 0600));

  RecordingKillSwitches switches({{"imp:1", true}});
  auto renames = store->ReplaceAccount({testing_support::Account("u1", conf("A2"))}, {}, switches);
  EXPECT_FALSE(renames.has_value());
  EXPECT_FALSE(store->ClearAccount(switches).has_value());
  EXPECT_EQ(store->List(), before);
  // Switches moved to new ids after a failed save would no longer fit the list that was kept, so
  // no call may have been made.
  EXPECT_TRUE(switches.calls.empty());

  // The file must go first, because rename cannot put a folder in the place of a regular file.
  ASSERT_TRUE(core::RemoveIfExists(dir));
  ASSERT_EQ(std::rename(aside.c_str(), dir.c_str()), 0);
  EXPECT_EQ(store->LastSelected(), "imp:1");
  // A fresh store reads the untouched file, which shows that the failed calls left nothing half
  // written.
  EXPECT_EQ(describe(Store::OpenAt(store->Path())->List()),
            std::vector<std::string>{"imp:1 'Mine' import A1"});
}

}  // namespace
}  // namespace quarn::tunnels
