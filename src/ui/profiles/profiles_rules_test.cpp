// The decisions of profile management, home joins and the first-connect card.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ui/base/rules.hpp"
#include "ui/home/home_rules.hpp"
#include "ui/profiles/profiles_rules.hpp"

namespace quarn::ui {
namespace {

// The defaults make an active home of an owner that is not enrolled yet, so a case spells out just
// what differs. The name follows from the id: "a" becomes "Home a".
api::HomeAvailability home(const std::string& id, const std::string& status = "active",
                           const std::string& role = "owner", bool enrolled = false) {
  // The aggregate takes role before status, the reverse of the parameters. Both are strings, so a
  // mix-up would still compile.
  return {id, "Home " + id, role, status, enrolled};
}

std::vector<std::string> ids(const std::vector<api::HomeAvailability>& homes) {
  std::vector<std::string> out;
  for (const auto& h : homes) out.push_back(h.NodeID);
  return out;
}

TEST(HomeJoin, PlanOffersOnlyTheFirstNeverSeenHomeAndRejoinsTheOnesJoinedBefore) {
  config::HomeEnrollState choices;
  // "stored" is also in the on-device set below, which keeps it out of the silent joins; "joined"
  // is not on the device, so it is joined again.
  choices.Enrolled = {"joined", "stored"};
  choices.Declined = {"declined"};
  const std::set<std::string> stored = {"stored"};
  OnDevice onDevice = [&](const std::string& id) { return stored.contains(id); };

  HomeEnrollPlan plan = homeEnrollPlan(
      {home("inactive", "offline"), home("member", "active", "member", true), home("stored"),
       home("declined"), home("new-1"), home("joined"), home("new-2")},
      onDevice, choices);
  ASSERT_TRUE(plan.offer.has_value());
  EXPECT_EQ(plan.offer->NodeID, "new-1");
  // Of the seven homes, new-1 is offered and joined goes silently. The offline one, the enrolled
  // member, the stored and the declined one drop out, and new-2 is left over since a plan holds
  // one offer.
  EXPECT_EQ(ids(plan.silent), std::vector<std::string>{"joined"});

  EXPECT_EQ(homeEnrollPlan({home("declined"), home("stored")}, onDevice, choices),
            HomeEnrollPlan{});
}

TEST(HomeJoin, JoinRowsLeaveOutStoredHomesAndJoinsUnderWay) {
  const std::set<std::string> stored = {"b"};
  // The value counts, not the key: "c" is under way and loses its row, "d" is present with false
  // and keeps it.
  std::map<std::string, bool> enrolling = {{"c", true}, {"d", false}};
  EXPECT_EQ(ids(joinRowsFor(
                {home("a"), home("b"), home("c"), home("d"), home("e")},
                [&](const std::string& id) { return stored.contains(id); }, enrolling)),
            (std::vector<std::string>{"a", "d", "e"}));
}

TEST(HomeJoin, NamesKeyedByNodeID) {
  api::HomeAvailability unnamed = home("x");
  unnamed.Name = "";
  // A home without an id gets no entry, while an empty name is kept under its id.
  EXPECT_EQ(homeNames({home("a"), unnamed, home("")}),
            (std::map<std::string, std::string>{{"a", "Home a"}, {"x", ""}}));
}

TEST(Manage, RowEndAndDeleteWording) {
  tunnels::SavedTunnel account, imported, enrolledHome;
  account.ID = "acct:1";
  account.Source = "account";
  imported.ID = "imp:1";
  imported.Source = "import";
  // Copied from the import, whose source alone would give Delete; the two home fields set next
  // must turn that into Nothing.
  enrolledHome = imported;
  enrolledHome.HomeNodeID = "n1";
  enrolledHome.Enrolled = true;
  struct Case {
    const char* name;
    tunnels::SavedTunnel t;
    ManageRowEnd want;
  };
  for (const Case& c : {Case{"account", account, ManageRowEnd::Included},
                        Case{"imported", imported, ManageRowEnd::Delete},
                        Case{"enrolled home", enrolledHome, ManageRowEnd::Nothing}}) {
    EXPECT_EQ(manageRowEnd(c.t), c.want) << c.name;
  }
  EXPECT_EQ(deleteWording(true), (DeleteWording{"home.delete.confirm", "home.action.remove"}));
  EXPECT_EQ(deleteWording(false), (DeleteWording{"delete.profile.confirm", "action.delete"}));
}

TEST(FirstConnect, LocaleAndRegionFromTheSystemAndTheInterface) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* ui;
    FirstLocale want;
  };
  // The language comes from the interface and the region from the system. They join into one tag
  // when the system's language matches: "es" on es_ES gives es-ES, while "en" there stays "en"
  // with region ES.
  const Case cases[] = {
      {"english interface on a spanish system", {{"LANG", "es_ES.UTF-8"}}, "en", {"en", "ES"}},
      {"spanish interface", {{"LANG", "es_ES.UTF-8"}}, "es", {"es-ES", "ES"}},
      {"LC_ALL wins over LANG", {{"LC_ALL", "fr_CA"}, {"LANG", "es_ES"}}, "fr", {"fr-CA", "CA"}},
      {"C locale", {{"LANG", "C"}}, "", {"", ""}},
  };
  for (const Case& c : cases) {
    // Stands in for the process environment, so the machine's own locale cannot alter a case. An
    // unset variable reads as an empty string.
    auto getenv = [&](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(firstConnectLocale(c.ui, getenv), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarn::ui
