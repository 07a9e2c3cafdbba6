/*
 * Tests Refresh against a real store in a temporary home, with fetchers that answer at once, fail,
 * block or wait for a cancel, and then the budget and the rules by tables. The fixture stores one
 * account and one imported profile. The tests look at the returned result and also at the store,
 * whose stamp or content must stay the same wherever nothing may be written.
 */
#include "cfgrefresh/refresh.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/files.hpp"
#include "kit/kit.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/store_access_test.hpp"

namespace quarn::cfgrefresh {
namespace {

using namespace std::chrono_literals;
using tunnels::SavedTunnel;

// A small text that passes the validity check. The host is the one part that varies, so two texts
// are equal exactly when their hosts are.
std::string conf(const std::string& host) {
  return "[Interface]\nPrivateKey = GHCOQ5ujPhg56Fj8AGcHN9dRPWDpcqq34FNunfRNwj1=\n\n[Peer]\n"
         "Endpoint = " +
         host + ":51820\n";
}

class Refreshing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tunnels::StoreTestAccess::Apply(*store, {account, imported}));
  }
  testkit::TempHome home;
  // Members are built in the order they are declared: home has to stand before the store, so that
  // Open runs with the temporary home in place.
  std::shared_ptr<tunnels::Store> store = tunnels::Store::Open();
  SavedTunnel account = tunnels::testing_support::Account("u1", conf("old.example"));
  SavedTunnel imported = tunnels::testing_support::Imported("imp:1", conf("imp.example"));
  std::vector<std::string> calls;
  // The fetcher notes the ids it was asked for in calls, which shows whether a fetch took place at
  // all. It points back at the fixture and must not outlive it.
  Fetcher answering(Result<std::string> answer) {
    return [this, answer](const Context&, const std::string& vpn) {
      calls.push_back(vpn);
      return answer;
    };
  }
};

TEST_F(Refreshing, OnlyAccountProfilesAreFetched) {
  // Two near misses: odd keeps the account's id but has another source, and bare has the right
  // source but nothing after "acct:". Neither yields a VPN user id.
  SavedTunnel odd = account;
  odd.Source = "import";
  SavedTunnel bare = account;
  bare.ID = "acct:";
  for (const SavedTunnel& p : {imported, odd, bare}) {
    auto r = Refresh(Context::Background(), *store, answering(conf("new.example")), 5s, p);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->profile, p);
    EXPECT_FALSE(r->changed);
  }
  EXPECT_TRUE(calls.empty());
  // A null fetcher is an empty std::function; Refresh has to return before calling it, even for a
  // profile that applies.
  auto r = Refresh(Context::Background(), *store, nullptr, 5s, account);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->changed);
}

TEST_F(Refreshing, StoresANewConfiguration) {
  auto r = Refresh(Context::Background(), *store, answering(conf("new.example")), 5s, account);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(calls, std::vector<std::string>{"u1"});
  EXPECT_TRUE(r->changed);
  EXPECT_EQ(r->profile.Conf, conf("new.example"));
  // The replaced text is not lost but moves to the known ones.
  EXPECT_EQ(r->profile.KnownConfs, std::vector<std::string>{conf("old.example")});
  // Read through a second store opened at the same path, so the new text must have reached the
  // disk and not just the first store's memory.
  EXPECT_EQ(tunnels::Store::OpenAt(store->Path())->Get("acct:u1")->Conf, conf("new.example"));
  EXPECT_TRUE(ShouldReconnect(false, account.Conf, r->profile.Conf));

  // The same text again changes nothing, so no reconnect follows.
  const std::string stamp = tunnels::testing_support::Stamp(store->Path());
  auto again =
      Refresh(Context::Background(), *store, answering(conf("new.example")), 5s, r->profile);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->changed);
  EXPECT_EQ(tunnels::testing_support::Stamp(store->Path()), stamp);
}

TEST_F(Refreshing, FailuresChangeNothing) {
  // Taken once and compared after the last case, so a write by one of the cases in between would
  // show.
  const std::string stamp = tunnels::testing_support::Stamp(store->Path());
  auto failed =
      Refresh(Context::Background(), *store, answering(Failf("wg config: 502")), 5s, account);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "wg config: 502");

  // Unlike the other cases here a blank answer is a success without a change, and the caller gets
  // its own profile back.
  auto blank = Refresh(Context::Background(), *store, answering(std::string(" \n\t")), 5s, account);
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->changed);
  EXPECT_EQ(blank->profile, account);

  // The text would pass as a configuration but for its last line, so the script hook must be what
  // stops it.
  auto hooked = Refresh(Context::Background(), *store,
                        answering(conf("new.example") + "PostDown = rm -rf /\n"), 5s, account);
  ASSERT_FALSE(hooked);
  EXPECT_TRUE(hooked.error().Is(tunnels::kConfigScriptHook));

  // An error page or a refusal answered with 200 is no configuration: the stored one stays.
  for (const char* page :
       {"<!DOCTYPE html>\n<html><body>502 Bad Gateway</body></html>\n", R"({"success":false})"}) {
    auto not_conf =
        Refresh(Context::Background(), *store, answering(std::string(page)), 5s, account);
    ASSERT_FALSE(not_conf) << page;
    EXPECT_TRUE(not_conf.error().Is(tunnels::kNotConfig)) << page;
  }

  // This profile was not put in the store. The fetch works and the text is valid, so the error
  // comes from the store's update.
  SavedTunnel gone = tunnels::testing_support::Account("u9", conf("x.example"));
  auto missing = Refresh(Context::Background(), *store, answering(conf("y.example")), 5s, gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_EQ(tunnels::testing_support::Stamp(store->Path()), stamp);
  EXPECT_EQ(store->Get("acct:u1"), account);
}

TEST_F(Refreshing, ABlockingFetcherDoesNotHoldTheCaller) {
  // A fetcher that ignores its context and blocks until the test lets it go (or a minute
  // passes, so a caller it holds fails rather than hangs).
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Both flags are shared and captured by value, because the fetcher runs on after Refresh has
  // returned and must own what it touches.
  auto finished = std::make_shared<std::atomic<bool>>(false);
  Fetcher stuck = [release, finished](const Context&, const std::string&) -> Result<std::string> {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!release->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    finished->store(true);
    return conf("late.example");
  };
  auto start = std::chrono::steady_clock::now();
  auto r = Refresh(Context::Background(), *store, stuck, 200ms, account);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded));
  // At least the limit, so the deadline ended the call; far less than the fetcher's own minute, so
  // the caller was not held.
  EXPECT_GE(took, 200ms);
  EXPECT_LT(took, 10s);

  // A caller cancelled while the fetcher runs returns at once too, well within its own
  // 30 s; the fetcher's context ends with it.
  Context parent = Context::Background().WithCancel();
  auto asked = std::make_shared<std::atomic<bool>>(false);
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  Fetcher polite = [asked, saw_cancel](const Context& ctx,
                                       const std::string&) -> Result<std::string> {
    asked->store(true);
    // Blocks until the context ends, which happens here through the parent's cancel and not
    // through the 30 s limit.
    ctx.Wait();
    saw_cancel->store(true);
    return Fail(*ctx.Err());
  };
  // Waits until the fetcher has been asked, so the cancel falls into the running fetch and not
  // before it. The references stay valid because the thread is joined within this test.
  std::thread canceller([&] {
    (void)testkit::Eventually([&] { return asked->load(); }, 60s);
    parent.Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto c = Refresh(parent, *store, polite, 30s, account);
  took = std::chrono::steady_clock::now() - start;
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(kCanceled));
  EXPECT_LT(took, 10s);

  // The late answer is dropped: the stored configuration stays.
  release->store(true);
  EXPECT_TRUE(testkit::Eventually([&] { return finished->load(); }, 30s));
  // The flag is set just before the fetcher returns its text, so a short pause gives a wrong late
  // write the time to show.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store->Get("acct:u1")->Conf, account.Conf);
  // The fetcher notices the cancel on its own thread, perhaps after Refresh has returned, so the
  // flag is polled.
  EXPECT_TRUE(testkit::Eventually([&] { return saw_cancel->load(); }, 30s));
}

TEST(Budget, TwoAutomaticReconnectsUntilReset) {
  Budget b;
  EXPECT_EQ(b.Left(), 2);
  EXPECT_TRUE(b.Take());
  EXPECT_TRUE(b.Take());
  EXPECT_EQ(b.Left(), 0);
  // A refused take leaves the count alone: Left() stays at 0 and does not turn negative.
  EXPECT_FALSE(b.Take());
  EXPECT_EQ(b.Left(), 0);
  b.Reset();
  EXPECT_EQ(b.Left(), 2);
  EXPECT_TRUE(b.Take());
  EXPECT_EQ(b.Left(), 1);
}

TEST(Rules, Reconnects) {
  EXPECT_FALSE(ShouldReconnect(true, "a", "b"));
  EXPECT_FALSE(ShouldReconnect(false, "", "b"));
  EXPECT_FALSE(ShouldReconnect(false, "a", ""));
  EXPECT_FALSE(ShouldReconnect(false, "a", "a"));

  // A changed text is needed and so is one of the three reasons. The last three rows set every
  // reason and still expect no, because the texts are equal or one of them is empty.
  struct Case {
    std::string stored, running;
    bool moved, no_traffic, standby, want;
  } cases[] = {
      {"a", "b", false, false, false, false},  // a working tunnel is left alone
      {"a", "b", true, false, false, true},   {"a", "b", false, true, false, true},
      {"a", "b", false, false, true, true},   {"a", "a", true, true, true, false},
      {"", "b", true, true, true, false},     {"a", "", true, true, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyncShouldReconnect(c.stored, c.running, c.moved, c.no_traffic, c.standby), c.want)
        << c.stored << "/" << c.running << " " << c.moved << c.no_traffic << c.standby;
  }
}

TEST(Rules, MoveCardAndOutsideCalls) {
  // The first two rows show what hides the card outright, a missing offer or a running automatic
  // reconnect, even with a move and a result. The next two keep an irrelevant offer visible
  // through a move or a result alone; the last two leave the choice to relevance.
  struct Case {
    bool offer, relevant, auto_reconnect, moving, result, want;
  } cases[] = {
      {false, true, false, true, true, false}, {true, true, true, true, true, false},
      {true, false, false, true, false, true}, {true, false, false, false, true, true},
      {true, true, false, false, false, true}, {true, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MoveCardVisible(c.offer, c.relevant, c.auto_reconnect, c.moving, c.result), c.want)
        << c.offer << c.relevant << c.auto_reconnect << c.moving << c.result;
  }
  EXPECT_FALSE(UseOutside(vpn::Disconnected, false));
  // A tunnel still being set up counts as in the way too: the rule asks for a state other than
  // Disconnected, not for Connected.
  EXPECT_TRUE(UseOutside(vpn::Connecting, false));
  EXPECT_TRUE(UseOutside(vpn::Connected, false));
  EXPECT_FALSE(UseOutside(vpn::Connected, true));
}

}  // namespace
}  // namespace quarn::cfgrefresh
