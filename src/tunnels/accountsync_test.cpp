/*
 * Checks the account sync functions that work on plain lists, without a store or a disk. A table
 * of cases runs through PlanAccountSync with a fake fetch and then through accountReplacement,
 * which Store::ReplaceAccount also uses, and the merged list is compared by its short description.
 * Next and Keeping have to go into the merge together, because a server whose fetch failed appears
 * in Keeping alone. The other tests cover fetch order, country moves, location lookup, sign-out
 * and reimport.
 */
#include "tunnels/accountsync.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tunnels/accountsync_samples_test.hpp"

namespace quarn::tunnels {
namespace {

using namespace sync_samples;

// Cases are filled in by position, so the order of the members matters. The last three default to
// empty and can be left out when no rename, kept id or move is expected.
struct SyncCase {
  std::string name;
  std::vector<SavedTunnel> stored;
  std::vector<AccountLocation> locations;
  std::map<std::string, std::string> fetched;  // vpn user id -> conf name ("" = blank text)
  std::vector<std::string> want;
  RenameMap renames = {};
  std::vector<std::string> keeping = {};
  std::vector<std::string> moved = {};
};

TEST(AccountSync, MergeTable) {
  // Both samples have the same id and key and differ in the label: "Mine" gives way to the country
  // name, while "Office" is marked as renamed by the user and passes on to the account profile.
  const SavedTunnel mine = imp("imp:1", "A1");
  const SavedTunnel office = imp("imp:1", "A1", "Office", true);
  // Earlier texts run from oldest to newest, three at most: a profile on A4 that knows A1, A2 and
  // A3 and receives B1 ends with A2, A3 and A4, so A1 falls out. When the key changes from A to B,
  // imp:1 returns without A2 among its texts and without a rename, because acct:u1 still exists
  // under its own id.
  const std::vector<SyncCase> cases = {
      {"an import with a listed server's key is taken over",
       {mine, imp("imp:2", "C1", "Other")},
       {loc("u1")},
       {{"u1", "A2"}},
       {"imp:2 'Other' import C1",
        "acct:u1 'Germany' account A2 replaced=[imp:1 'Mine' import A1]"},
       {{"imp:1", "acct:u1"}}},
      {"a user-given label passes to the account profile",
       {office},
       {loc("u1")},
       {{"u1", "A1"}},
       {"acct:u1 'Office'* account A1 replaced=[imp:1 'Office'* import A1]"},
       {{"imp:1", "acct:u1"}}},
      {"the label stays when the country name changes",
       {acct("u1", "A1", "Office", {office})},
       {loc("u1", "France", "FR")},
       {{"u1", "A1"}},
       {"acct:u1 'Office'* account A1 replaced=[imp:1 'Office'* import A1]"},
       {},
       {},
       {"acct:u1"}},
      {"a removed server gives its import back, inheriting its configurations",
       {acct("u1", "A3", "Germany", {mine}, {"A2"})},
       {},
       {},
       {"imp:1 'Mine' import A1 known=A2,A3"},
       {{"acct:u1", "imp:1"}}},
      {"an inactive server counts as removed",
       {acct("u1", "A2", "Germany", {mine})},
       {loc("u1", "Germany", "DE", "suspended")},
       {{"u1", "A2"}},
       {"imp:1 'Mine' import A1 known=A2"},
       {{"acct:u1", "imp:1"}}},
      {"a changed text becomes the newest known configuration",
       {acct("u1", "A2", "Germany", {}, {"A1"})},
       {loc("u1")},
       {{"u1", "A3"}},
       {"acct:u1 'Germany' account A3 known=A1,A2"}},
      {"at most three known configurations are kept",
       {acct("u1", "A4", "Germany", {}, {"A1", "A2", "A3"})},
       {loc("u1")},
       {{"u1", "B1"}},
       {"acct:u1 'Germany' account B1 known=A2,A3,A4"}},
      {"an unchanged text keeps the known configurations",
       {acct("u1", "A2", "Germany", {}, {"A1"})},
       {loc("u1")},
       {{"u1", "A2"}},
       {"acct:u1 'Germany' account A2 known=A1"}},
      {"a failed fetch keeps the stored profile whole",
       {acct("u1", "A2", "Germany", {mine}, {"A1"})},
       {loc("u1")},
       {},
       {"acct:u1 'Germany' account A2 known=A1 replaced=[imp:1 'Mine' import A1]"},
       {},
       {"acct:u1"}},
      {"an import with a kept profile's key joins it",
       {acct("u1", "A2", "Germany", {mine}), imp("imp:9", "A4", "Twin")},
       {loc("u1")},
       {},
       {"acct:u1 'Germany' account A2 replaced=[imp:1 'Mine' import A1; imp:9 'Twin' import A4]"},
       {{"imp:9", "acct:u1"}},
       {"acct:u1"}},
      {"a blank text keeps the stored profile",
       {acct("u1", "A2", "Germany")},
       {loc("u1")},
       {{"u1", ""}},
       {"acct:u1 'Germany' account A2"},
       {},
       {"acct:u1"}},
      {"an error page is not used",
       {acct("u1", "A2", "Germany", {mine}, {"A1"})},
       {loc("u1")},
       {{"u1", "W1"}},
       {"acct:u1 'Germany' account A2 known=A1 replaced=[imp:1 'Mine' import A1]"},
       {},
       {"acct:u1"}},
      {"a refusal in JSON is not used, and a new server gets no profile from it",
       {acct("u1", "A2", "Germany")},
       {loc("u1"), loc("u2", "Spain", "ES")},
       {{"u1", "J1"}, {"u2", "J1"}},
       {"acct:u1 'Germany' account A2"},
       {},
       {"acct:u1", "acct:u2"}},
      {"a text with a script hook is not used",
       {acct("u1", "B2", "Germany")},
       {loc("u1")},
       {{"u1", "H1"}},
       {"acct:u1 'Germany' account B2"},
       {},
       {"acct:u1"}},
      {"a new key gives the former imports back as they were, without a rename",
       {acct("u1", "A2", "Germany", {mine})},
       {loc("u1")},
       {{"u1", "B1"}},
       {"imp:1 'Mine' import A1", "acct:u1 'Germany' account B1 known=A2"}},
      {"a removed server's imports pass to the server that has their key",
       {acct("u1", "A2", "Germany", {mine})},
       {loc("u2", "Spain", "ES")},
       {{"u2", "A3"}},
       {"acct:u2 'Spain' account A3 replaced=[imp:1 'Mine' import A1]"}},
      {"blank ids, other states and repeated ids are skipped; labels fall back",
       {},
       {loc("  "), loc("u3", "", "", "active"), loc("u3", "Again"), loc("u4", "X", "X", "")},
       {{"u3", "C1"}},
       {"acct:u3 'srv-u3' account C1"}},
      {"an account profile that lost its key still gives its imports back",
       {acct("u1", "N1", "Germany", {mine})},
       {},
       {},
       {"imp:1 'Mine' import A1 known=N1"},
       {{"acct:u1", "imp:1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFetch fetch;
    // A blank answer is a space and a line feed, which a mere test for an empty string would let
    // through. Ids without an entry make the fetch fail, so a case plays a failed fetch by leaving
    // the server out.
    for (const auto& [vpn, name] : c.fetched) fetch.texts[vpn] = name.empty() ? " \n" : conf(name);
    AccountPlan plan = PlanAccountSync(c.stored, c.locations, fetch.fn());
    // An id can be listed here without a stored profile, as acct:u2 is in the JSON case; the merge
    // then adds nothing for it.
    EXPECT_EQ(plan.Keeping, c.keeping);
    EXPECT_EQ(plan.Moved, c.moved);
    // Uses the stored list the plan was made from, since kept profiles are copied out of it.
    Merged m = accountReplacement(c.stored, plan.Next, plan.Keeping);
    EXPECT_EQ(describe(m.list), c.want);
    EXPECT_EQ(m.renames, c.renames);
  }
}

TEST(AccountSync, PlanFetchesEachServerOnceInOrder) {
  FakeFetch fetch;
  fetch.texts = {{"u2", conf("B1")}, {"u1", conf("A1")}};
  // Six entries lead to three fetches: the blank id, the second u2 and the inactive u5 are
  // skipped.
  AccountPlan plan = PlanAccountSync(
      {}, {loc("u2"), loc(" "), loc("u1"), loc("u2"), loc("u1 "), loc("u5", "", "", "inactive")},
      fetch.fn());
  // "u1 " is another id ("acct:u1 "): ids are taken as they stand.
  EXPECT_EQ(fetch.calls, (std::vector<std::string>{"u2", "u1", "u1 "}));
  // The table has no text for "u1 ", so that fetch fails and its id lands in Keeping instead of
  // Next.
  ASSERT_EQ(plan.Next.size(), 2u);
  EXPECT_EQ(plan.Next[0].ID, "acct:u2");
  // loc supplies "DE"; the plan stores the code in lower case.
  EXPECT_EQ(plan.Next[0].CountryCode, "de");
  EXPECT_EQ(plan.Next[0].OrderID, "o1");
  EXPECT_EQ(plan.Keeping, (std::vector<std::string>{"acct:u1 "}));
}

// A move needs two known country codes that differ by more than case, and order ids that do not
// contradict each other. An unknown order id on one side does not rule a move out, but an unknown
// country code does.
TEST(AccountSync, CountryMovedAndFindLocation) {
  SavedTunnel p = acct("u1", "A1", "Germany", {}, {}, "de", "o1");
  struct Case {
    std::string profile_code, profile_order, loc_code, loc_order;
    bool moved;
  } cases[] = {
      {"de", "o1", "DE", "o1", false},  // same country, other case
      {"de", "o1", "fr", "o2", false},  // another order
      {"de", "", "fr", "o2", true},     // one order id unknown
      {"de", "o1", "fr", "o1", true},  {"", "o1", "fr", "o1", false}, {"de", "o1", "", "o1", false},
  };
  for (const auto& c : cases) {
    p.CountryCode = c.profile_code;
    p.OrderID = c.profile_order;
    EXPECT_EQ(CountryMoved(p, loc("u1", "x", c.loc_code, "active", c.loc_order)), c.moved)
        << c.profile_code << "/" << c.profile_order << " -> " << c.loc_code << "/" << c.loc_order;
  }
  std::vector<AccountLocation> locs = {loc("u0"), loc("u1", "First"), loc("u1", "Second")};
  EXPECT_EQ(FindLocation(locs, p)->CountryName, "First");
  // The id alone would match u1; the profile's source is what excludes it.
  EXPECT_FALSE(FindLocation(locs, imp("acct:u1", "A1")).has_value());  // not an account profile
}

TEST(AccountSync, RestoreAndSessionEnd) {
  Merged m =
      RestoreAccount({imp("imp:0", "C1", "Kept"), acct("u1", "A2", "Germany", {imp("imp:1", "A1")}),
                      acct("u2", "B1", "Spain"), imp("imp:3", "N1", "Last")});
  // Profiles outside the account keep their order and the returned import goes to the end, so
  // imp:1 follows imp:3 although its account profile stood before it.
  EXPECT_EQ(describe(m.list),
            (std::vector<std::string>{"imp:0 'Kept' import C1", "imp:3 'Last' import N1",
                                      "imp:1 'Mine' import A1 known=A2"}));
  EXPECT_EQ(m.renames, (RenameMap{{"acct:u1", "imp:1"}}));

  SavedTunnel account = acct("u1", "A1", "Germany");
  // An enrolled profile with a home node, neither an import nor an account profile, which must
  // also come down when the session ends.
  SavedTunnel home = imp("imp:5", "C1");
  home.Imported = false;
  home.Enrolled = true;
  home.HomeNodeID = "node-1";
  EXPECT_TRUE(DisconnectOnSessionEnd(account, true, false));
  EXPECT_TRUE(DisconnectOnSessionEnd(home, true, false));
  // No disconnect is due when the tunnel is not active, when it is already ending, when it runs a
  // plain import or when nothing runs.
  EXPECT_FALSE(DisconnectOnSessionEnd(account, false, false));
  EXPECT_FALSE(DisconnectOnSessionEnd(account, true, true));
  EXPECT_FALSE(DisconnectOnSessionEnd(imp("imp:1", "A1"), true, false));
  EXPECT_FALSE(DisconnectOnSessionEnd(std::nullopt, true, false));
}

TEST(AccountSync, ReimportedKeepsIdAndRename) {
  SavedTunnel t = imp("imp:1", "A1", "Old", false, {"A3"});
  t.Enrolled = true;
  t.HomeAccount = "me@example.com";
  SavedTunnel r = reimported(t, conf("A2"), "New");
  // A1 was the current text until now, so it goes behind A3 as the newest of the earlier ones.
  EXPECT_EQ(describe(r), "imp:1 'New' import A2 known=A3,A1");
  EXPECT_FALSE(r.Enrolled);
  EXPECT_TRUE(r.HomeAccount.empty());
  EXPECT_TRUE(r.Imported);
  t.Renamed = true;
  // The same text again adds nothing to the earlier ones, and a label the user chose outlasts the
  // new one.
  EXPECT_EQ(describe(reimported(t, conf("A1"), "New")), "imp:1 'Old'* import A1 known=A3");
}

}  // namespace
}  // namespace quarn::tunnels
