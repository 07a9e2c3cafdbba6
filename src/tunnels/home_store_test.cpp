// The home-profile operations of the store, on a real tunnels.json.
#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/home.hpp"
#include "tunnels/home_samples_test.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::tunnels {
namespace {

using home_samples::kHomeConf;
using testing_support::Stamp;

TEST(Home, StoreOperations) {
  testkit::TempHome tmp;
  auto store = Store::Open();
  EXPECT_FALSE(store->HasHome("n1"));
  auto added = store->AddHome("imp:7", "Home", kHomeConf, "n1", "qa", "  Me@Example.COM ");
  ASSERT_TRUE(added.second);
  EXPECT_EQ(added.first.Source, "import");
  EXPECT_TRUE(added.first.Enrolled);
  EXPECT_EQ(added.first.HomeAccount, "me@example.com");
  EXPECT_TRUE(added.first.IsEnrolledHome());
  EXPECT_TRUE(store->HasHome("n1"));
  EXPECT_FALSE(store->HasHome(""));
  EXPECT_EQ(Store::OpenAt(store->Path())->List(), std::vector<SavedTunnel>{added.first});

  // A configuration that would run commands as root is never stored.
  auto hooked = store->AddHome("imp:8", "Bad", kHomeConf + "PreUp = id\n", "n2", "qa", "");
  EXPECT_TRUE(!hooked.second && hooked.second.error().Is(kConfigScriptHook));
  EXPECT_FALSE(store->HasHome("n2"));

  // An environment once set stays, and an unchanged node id writes nothing.
  std::string before = Stamp(store->Path());
  EXPECT_TRUE(store->SetHomeEnvironment("imp:7", "production"));
  EXPECT_TRUE(store->SetHomeNodeID("imp:7", "n1"));
  EXPECT_TRUE(store->SetHomeNodeID("imp:7", ""));
  EXPECT_TRUE(store->SetHomeNodeID("imp:missing", "n5"));
  auto [none, ok] = store->FollowHomeNames({});
  EXPECT_FALSE(none);
  EXPECT_EQ(Stamp(store->Path()), before);
  EXPECT_EQ(store->Get("imp:7")->HomeEnvironment, "qa");

  EXPECT_TRUE(store->SetHomeNodeID("imp:7", "n3"));
  auto [changed, saved] = store->FollowHomeNames({{"n3", "Cottage"}});
  EXPECT_TRUE(changed);
  EXPECT_TRUE(saved);
  auto stored = Store::OpenAt(store->Path())->Get("imp:7");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->HomeNodeID, "n3");
  EXPECT_EQ(stored->Label, "Cottage");

  SavedTunnel fresh = testing_support::Imported("imp:9", kHomeConf);
  ASSERT_TRUE(StoreTestAccess::Add(*store, fresh));
  EXPECT_TRUE(store->SetHomeEnvironment("imp:9", "production"));
  EXPECT_EQ(Store::OpenAt(store->Path())->Get("imp:9")->HomeEnvironment, "production");
}

}  // namespace
}  // namespace quarn::tunnels
