/*
 * Exercises the in-place edits of saved profiles against a real store in a temporary home. Each
 * test starts from the same four profiles, two of them sharing one id, and calls an operation on
 * the open store. It then checks memory through that store and the disk through a second one
 * opened on the same file. Comparing a stamp of the list file before and after shows that calls
 * which change nothing also write nothing.
 */
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "kit/kit.hpp"
#include "tunnels/store.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::tunnels {
namespace {

using testing_support::Account;
using testing_support::Imported;
using testing_support::Stamp;

// Turns an imported profile into a card that is not yet activated: it has card text, and Activated
// keeps its default of false. The activation calls accept only such a profile.
SavedTunnel cardProfile(const std::string& id) {
  SavedTunnel t = Imported(id, "portal only");
  t.Imported = false;
  t.Card = "# quarn-signature: c1 k1 x\ncard\n";
  return t;
}

// home is declared before store because members are built in that order, and Store::Open must
// already see the temporary directory.
struct ReplaceTest : ::testing::Test {
  testkit::TempHome home;
  std::shared_ptr<Store> store = Store::Open();
  void SetUp() override {
    // The list positions matter to the tests: 0 is the account, 1 and 3 share "imp:2" with
    // different texts, and 2 is the card.
    ASSERT_TRUE(StoreTestAccess::Apply(*store, {Account("1", "A"), Imported("imp:2", "B"),
                                                cardProfile("imp:3"), Imported("imp:2", "B2")}));
  }
  // A fresh store reads the file again, so what it returns was really saved and not just held in
  // memory.
  std::shared_ptr<Store> reopened() const { return Store::Open(); }
};

TEST_F(ReplaceTest, ReplaceConf) {
  const std::string before = Stamp(store->Path());
  Status missing = store->ReplaceConf("imp:9", "X");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(missing.error().Text(), "file does not exist");
  EXPECT_EQ(Stamp(store->Path()), before);

  ASSERT_TRUE(store->SavePending("imp:2", "replacement"));
  // This second entry keeps the pending file alive when the one for "imp:2" is dropped, so the
  // test can tell removing an entry from removing the file.
  ASSERT_TRUE(store->SavePending("acct:1", "other"));
  ASSERT_TRUE(store->ReplaceConf("imp:2", "replacement"));
  auto list = reopened()->List();
  EXPECT_EQ(list[1].Conf, "replacement");
  EXPECT_EQ(list[3].Conf, "replacement") << "every profile with the id";
  EXPECT_TRUE(list[1].KnownConfs.empty());
  EXPECT_EQ(store->Pending("imp:2"), std::nullopt);
  EXPECT_EQ(store->Pending("acct:1"), "other");

  // Of any kind, and the last pending entry takes the file with it.
  ASSERT_TRUE(store->ReplaceConf("acct:1", "A2"));
  EXPECT_FALSE(core::Exists(store->PendingPath()));
  EXPECT_EQ(reopened()->Get("acct:1")->Conf, "A2");
}

TEST_F(ReplaceTest, ReplaceConfIf) {
  const std::string before = Stamp(store->Path());
  auto r = store->ReplaceConfIf("imp:2", "not it", "X");
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // "B" is the text of an existing profile, but under another id, so both conditions have to hold
  // for a match.
  EXPECT_FALSE(*store->ReplaceConfIf("imp:9", "B", "X"));
  EXPECT_EQ(Stamp(store->Path()), before);

  ASSERT_TRUE(store->SavePending("imp:2", "pending"));
  EXPECT_TRUE(*store->ReplaceConfIf("imp:2", "B2", "patched"));
  auto list = reopened()->List();
  EXPECT_EQ(list[1].Conf, "B") << "only the record that had the expected text";
  EXPECT_EQ(list[3].Conf, "patched");
  EXPECT_TRUE(list[3].KnownConfs.empty());
  // Unlike ReplaceConf, the conditional form leaves the pending entry alone.
  EXPECT_EQ(store->Pending("imp:2"), "pending");
}

TEST_F(ReplaceTest, UpdateAccountConf) {
  const std::string before = Stamp(store->Path());
  EXPECT_FALSE(*store->UpdateAccountConf("acct:1", ""));
  EXPECT_FALSE(*store->UpdateAccountConf("acct:1", "A"));
  // An imported profile is refused even though its id exists, since only records with the account
  // source qualify.
  auto imported = store->UpdateAccountConf("imp:2", "X");
  ASSERT_FALSE(imported);
  EXPECT_TRUE(imported.error().Is(kNotFound));
  EXPECT_EQ(Stamp(store->Path()), before);

  EXPECT_TRUE(*store->UpdateAccountConf("acct:1", "A2"));
  EXPECT_EQ(reopened()->Get("acct:1")->KnownConfs, std::vector<std::string>{"A"});
  // Back to a known text: it leaves the known list while it is current.
  EXPECT_TRUE(*store->UpdateAccountConf("acct:1", "A"));
  EXPECT_EQ(store->Get("acct:1")->KnownConfs, std::vector<std::string>{"A2"});
  // The history grows from {"A2"} to {"A2", "A"}, then {"A2", "A", "A3"}. The update to "A5" adds
  // "A4" and pushes out "A2", the oldest of four.
  EXPECT_TRUE(*store->UpdateAccountConf("acct:1", "A3"));
  EXPECT_TRUE(*store->UpdateAccountConf("acct:1", "A4"));
  EXPECT_TRUE(*store->UpdateAccountConf("acct:1", "A5"));
  auto saved = reopened()->Get("acct:1");
  EXPECT_EQ(saved->Conf, "A5");
  EXPECT_EQ(saved->KnownConfs, (std::vector<std::string>{"A", "A3", "A4"}));
}

TEST_F(ReplaceTest, UpdateAccountConfUndoesAFailedSave) {
  // A directory with a file in it now stands where the list file was, so replacing the list fails
  // while the store in memory is still intact.
  ASSERT_EQ(::unlink(store->Path().c_str()), 0);
  ASSERT_EQ(::mkdir(store->Path().c_str(), 0700), 0);
  home.Write(".config/quarn/tunnels.json/x", "x");
  auto r = store->UpdateAccountConf("acct:1", "A2");
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(kNotFound));
  EXPECT_EQ(store->Get("acct:1"), Account("1", "A"));

  // The other operations keep their change in memory.
  EXPECT_FALSE(store->ReplaceConf("imp:2", "kept"));
  EXPECT_EQ(store->Get("imp:2")->Conf, "kept");
}

TEST_F(ReplaceTest, CardActivationFields) {
  // These are an import, an account profile and an unknown id: the first two exist but hold no
  // card, and all three get the same error.
  for (const char* id : {"imp:2", "acct:1", "imp:9"}) {
    Status st = store->SetPendingActivation(id, "key", "act");
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(st.error().Is(kNotFound)) << id;
  }

  ASSERT_TRUE(store->SetPendingActivation("imp:3", "", "act-1"));
  EXPECT_EQ(reopened()->Get("imp:3")->PendingID, "") << "no key, no activation id";
  ASSERT_TRUE(store->SetPendingActivation("imp:3", "priv", "act-1"));
  auto pending = reopened()->Get("imp:3");
  EXPECT_EQ(pending->PendingKey, "priv");
  EXPECT_EQ(pending->PendingID, "act-1");
  ASSERT_TRUE(store->SetPendingActivation("imp:3", "", "act-2"));
  EXPECT_EQ(reopened()->Get("imp:3")->PendingID, "");
  ASSERT_TRUE(store->SetPendingActivation("imp:3", "priv", "act-1"));

  ASSERT_TRUE(store->FinishActivation("imp:3", "device conf"));
  auto done = reopened()->Get("imp:3");
  EXPECT_EQ(done->Conf, "device conf");
  EXPECT_TRUE(done->Activated);
  EXPECT_EQ(done->PendingKey, "");
  EXPECT_EQ(done->PendingID, "");
  // The card text itself survives activation; IsCard turns false because of the Activated flag
  // alone.
  EXPECT_FALSE(done->IsCard());
  EXPECT_EQ(done->Card, cardProfile("imp:3").Card);

  Status twice = store->FinishActivation("imp:3", "again");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(kNotFound));
  Status after = store->SetPendingActivation("imp:3", "k", "a");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kNotFound));
}

}  // namespace
}  // namespace quarn::tunnels
