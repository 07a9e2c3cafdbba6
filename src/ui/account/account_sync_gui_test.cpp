// Account sync and sign-out in the window against the fake service and the fake engine:
// rows added, renamed and removed; a result that a sign-out made void; the account's
// tunnel taken down before the sign-out, also when that fails; an imported tunnel kept.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "config/settings.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "ui/account/login.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::runUntil;

const char* const kEmail = "ana@example.org";
const char* const kToken = "token-ana";

// A WireGuard configuration in which only the host and the private key vary. The tests compare
// configurations as whole text, so the same host and key give an equal one and a new host gives a
// different one.
std::string serverConf(const std::string& host, const std::string& key) {
  return "[Interface]\nPrivateKey = " + key +
         "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = "
         "d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\nEndpoint = " +
         host + ":51820\nAllowedIPs = 0.0.0.0/0\n";
}

// A server of the fake service. The order id is derived from the VPN user id, so u1 has order-u1,
// and its saved row gets the id acct:u1.
fakes::FakeServer server(const std::string& vpn, const std::string& country,
                         const std::string& host, const std::string& key) {
  fakes::FakeServer s;
  s.order_id = "order-" + vpn;
  s.vpn_user_id = vpn;
  s.country_name = country;
  s.wg_config = serverConf(host, key);
  return s;
}

// Different keys keep the configurations of unrelated servers apart. A test that passes the same
// key again means the same server, possibly at another host.
const char* const kKeyA = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const char* const kKeyB = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
const char* const kKeyC = "Q0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0M=";

// Starts each test signed in, with the account known to the service and the session saved before a
// window exists. Call open() before connect() or disconnects(): engine_ is null until then.
class AccountSync : public testkit::GuiTest {
 protected:
  AccountSync() {
    Service().AddAccount(kEmail, kToken);
    // EXPECT, because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(sess_->Save(kToken, kEmail));
  }
  ConnectWindow& open() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    // The engine of the window just launched. A second open() replaces it, so the call counts
    // below start again from zero.
    engine_ = Engines().back();
    return w;
  }
  // Sorted, so a comparison does not depend on the store's order. It reads the store and not the
  // widgets, which is why the picker's row count is checked separately.
  std::vector<std::string> labels(ConnectWindow& w) {
    std::vector<std::string> out;
    for (const auto& t : ConnectWindowProbe{w}.store().List()) out.push_back(t.Label);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Goes by the source of a row, so imported profiles do not count.
  bool accountRows(ConnectWindow& w) {
    auto list = ConnectWindowProbe{w}.store().List();
    return std::any_of(list.begin(), list.end(), [](const tunnels::SavedTunnel& t) {
      return t.Source == tunnels::kSourceAccount;
    });
  }
  // Connects the selected profile and reports it up.
  void connect(ConnectWindow& w) {
    // Waits for a count of exactly one, so it works once per engine. The state is fired only after
    // ConnectWith is the last call recorded, and the CSS class shows that the window has taken it
    // in. A failed ASSERT here leaves this helper, not the test that called it.
    testkit::Click(ConnectWindowProbe{w}.connect());
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    ASSERT_TRUE(runUntil([&] { return engine_->Calls().back() == "ConnectWith"; }));
    engine_->FireState(vpn::Connected);
    ASSERT_TRUE(runUntil(
        [&] { return ConnectWindowProbe{w}.connect()->has_css_class("quarn-connected"); }));
  }
  int disconnects() const {
    // Read once into a local, so that both iterators belong to the same list.
    std::vector<std::string> calls = engine_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), "Disconnect"));
  }
  // Only clicks. With an account tunnel up, the session is cleared later, when the disconnect has
  // ended, so such a test has to wait for it.
  void signOut(ConnectWindow& w) { testkit::Click(&ConnectWindowProbe{w}.drawer()->menuLogout()); }

  // Shared with the window, so the tests see its sign-out directly and can sign in or out before
  // it opens.
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
};

// Covers the three changes in one sync: u1 keeps its id but changes name and host, u2 goes away
// and u3 is new.
TEST_F(AccountSync, SyncAddsRenamesAndRemovesRows) {
  Service().AddServer(server("u1", "Netherlands", "nl.example.net", kKeyA));
  Service().AddServer(server("u2", "Sweden", "se.example.net", kKeyB));
  ConnectWindow& w = open();
  // The quiet sync at start.
  ASSERT_TRUE(runUntil([&] { return labels(w).size() == 2; }));
  EXPECT_EQ(labels(w), (std::vector<std::string>{"Netherlands", "Sweden"}));
  // The picker has to follow the store, not only the saved list.
  EXPECT_EQ(ConnectWindowProbe{w}.serverCard()->picker().get_model()->get_n_items(), 2u);

  Service().RemoveServer("u1");
  Service().RemoveServer("u2");
  Service().AddServer(server("u1", "Germany", "de.example.net", kKeyA));
  Service().AddServer(server("u3", "Norway", "no.example.net", kKeyC));
  testkit::Click(&ConnectWindowProbe{w}.drawer()->menuSync());
  // Waits for the names: the count is 2 before and after the sync, so a wait on the size would end
  // at once.
  ASSERT_TRUE(runUntil([&] { return labels(w) == std::vector<std::string>{"Germany", "Norway"}; }));
  EXPECT_EQ(ConnectWindowProbe{w}.serverCard()->picker().get_model()->get_n_items(), 2u);
  // The full sync refreshed the profile too.
  EXPECT_TRUE(runUntil([&] { return Service().Count("GET", "profile") >= 1; }));
  testkit::Screenshot(w, "account-synced");
}

// The id of a running profile may change under it. The window must then name the new id and label
// as running, without dropping the tunnel.
TEST_F(AccountSync, RunningProfileIsFollowedToItsNewID) {
  Service().AddServer(server("u1", "Netherlands", "nl.example.net", kKeyA));
  ConnectWindow& w = open();
  ASSERT_TRUE(runUntil([&] { return labels(w).size() == 1; }));
  connect(w);
  ASSERT_EQ(ConnectWindowProbe{w}.connTunnel()->ID, "acct:u1");
  // The same server under a new VPN user id.
  Service().RemoveServer("u1");
  // Same host and key as u1, so the configuration text equals the running one. That leaves it as
  // the link between acct:u1 and acct:u9, since both the id and the country name differ.
  Service().AddServer(server("u9", "Germany", "nl.example.net", kKeyA));
  bool done = false;
  // done runs after the store, the running tunnel and the window were updated, so the checks below
  // need no further wait.
  ConnectWindowProbe{w}.account().sync(true, [&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  ASSERT_TRUE(ConnectWindowProbe{w}.connTunnel().has_value());
  EXPECT_EQ(ConnectWindowProbe{w}.connTunnel()->ID, "acct:u9");
  EXPECT_EQ(ConnectWindowProbe{w}.serverCard()->label().get_text().raw(), "Germany");
  // Still connected under the new id.
  EXPECT_TRUE(ConnectWindowProbe{w}.connect()->has_css_class("quarn-connected"));
}

TEST_F(AccountSync, SignedOutEntriesOpenTheSignInPages) {
  // Cleared before the window opens, so that it starts signed out; the request count at the end
  // relies on this.
  ASSERT_TRUE(sess_->Clear());
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  struct Case {
    Gtk::Button* entry;
    const char* page;
  };
  // The third entry is the button of the empty page, which leads to the same sign-in page as the
  // drawer's.
  for (const Case& c :
       {Case{&p.drawer()->menuSignIn(), "signin"}, Case{&p.drawer()->menuSignUp(), "signup"},
        Case{p.emptySignIn(), "signin"}}) {
    SCOPED_TRACE(c.page);
    testkit::Click(c.entry);
    ASSERT_NE(p.authLogin(), nullptr);
    EXPECT_EQ(p.content()->get_visible_child_name(), "auth");
    EXPECT_EQ(p.authLogin()->stack->get_visible_child_name(), c.page);
    // Goes back to home, so that the next entry has to open the sign-in pages itself and cannot
    // pass on what the last one left.
    p.content()->set_visible_child("home");
  }
  // Without a session, neither the start nor the three pages may ask for the server list.
  EXPECT_EQ(Service().Count("GET", "me/locations"), 0u);
}

// A failed request must not be read as an empty server list, which would remove every account row.
TEST_F(AccountSync, FailedServerListKeepsTheRows) {
  Service().AddServer(server("u1", "Netherlands", "nl.example.net", kKeyA));
  ConnectWindow& w = open();
  ASSERT_TRUE(runUntil([&] { return labels(w).size() == 1; }));
  // Set only after the sync at start has stored the row, so the next request is the one that
  // fails.
  Service().ReplyError("GET", "me/locations", 500, "error.internal");
  bool done = false;
  // done is also called after a failure, so the wait below ends.
  ConnectWindowProbe{w}.account().sync(false, [&] { done = true; });
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_EQ(labels(w), std::vector<std::string>{"Netherlands"});
}

// The reply to the sync is held on the server until the sign-out is over. It still lists u1 as
// active, so applying it would bring the row back.
TEST_F(AccountSync, SignOutDuringASyncVoidsItsResult) {
  Service().AddServer(server("u1", "Netherlands", "nl.example.net", kKeyA));
  ConnectWindow& w = open();
  ASSERT_TRUE(runUntil([&] { return labels(w).size() == 1; }));
  testkit::Gate gate;
  Service().Handle("GET", "me/locations",
                   [&, gate](const httplib::Request&, httplib::Response& res) {
                     // The limit keeps a failed ASSERT in the test from leaving the server's
                     // handler waiting for good.
                     gate.Wait(10s);
                     fakes::SendData(res, core::Json::array({{{"orderId", "o1"},
                                                              {"vpnUserId", "u1"},
                                                              {"countryCode", "NL"},
                                                              {"countryName", "Netherlands"},
                                                              {"serverName", "Amsterdam 1"},
                                                              {"status", "active"}}}));
                   });
  bool done = false;
  ConnectWindowProbe{w}.account().sync(true, [&] { done = true; });
  // The first request was the sync at start and the second is the held one. Waiting for it ensures
  // that the sign-out falls inside the running sync and not before it.
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", "me/locations") == 2; }));
  signOut(w);
  // No tunnel is up, so the click signs out at once and nothing needs to be waited for.
  EXPECT_FALSE(sess_->IsLoggedIn());
  EXPECT_FALSE(accountRows(w));
  gate.Open();
  // A voided sync still reports done. Only after that does the missing row prove anything.
  ASSERT_TRUE(runUntil([&] { return done; }));
  EXPECT_FALSE(accountRows(w)) << "a voided sync brought the account back";
}

// The account's tunnel has to go before the session does, but a failed teardown must not keep the
// user signed in. Both outcomes run the same steps and end in the same state.
TEST_F(AccountSync, SignOutTakesTheAccountTunnelDownFirstEvenWhenThatFails) {
  struct Case {
    const char* name;
    bool teardownFails;
  };
  for (const Case& c : {Case{"down", false}, Case{"still up", true}}) {
    SCOPED_TRACE(c.name);
    // The first pass ends signed out, so the second needs the session saved again.
    EXPECT_TRUE(sess_->Save(kToken, kEmail));
    Service().AddServer(server("u1", "Netherlands", "nl.example.net", kKeyA));
    ConnectWindow& w = open();
    ASSERT_TRUE(runUntil([&] { return labels(w).size() == 1; }));
    connect(w);
    if (c.teardownFails) engine_->SetDisconnectResult(Fail(Error("vpn: down failed")));
    signOut(w);
    // The sign-out waits for the disconnect to report back, which needs the main loop. Right after
    // the click the session must therefore still be there.
    EXPECT_TRUE(sess_->IsLoggedIn()) << "signed out before the tunnel went";
    ASSERT_TRUE(runUntil([&] { return !sess_->IsLoggedIn(); }));
    // One attempt in both cases: a failed disconnect is not tried again.
    EXPECT_EQ(disconnects(), 1);
    EXPECT_FALSE(accountRows(w));
    EXPECT_EQ(sess_->Email(), "");
    // Closes the window so that the next pass gets a new engine, where connect() and disconnects()
    // count from zero.
    DropWindows();
    testkit::drainMainLoop();
  }
}

// The account has no servers here, so the imported profile is the only row and the one that
// connect() starts.
TEST_F(AccountSync, SignOutLeavesAnImportedTunnelRunning) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  ConnectWindow& w = open();
  connect(w);
  signOut(w);
  EXPECT_FALSE(sess_->IsLoggedIn());
  // Lets work that is already queued run, so that a late disconnect would be counted below.
  testkit::drainMainLoop();
  EXPECT_EQ(disconnects(), 0);
  EXPECT_TRUE(ConnectWindowProbe{w}.connect()->has_css_class("quarn-connected"));
  EXPECT_EQ(ConnectWindowProbe{w}.serverCard()->label().get_text().raw(), "Office");
}

// A sync still out while the account tunnel starts (its refetch failed): the sync finds
// the server moved and moves the tunnel onto it, whether the connect on launch or a press
// started it. A newer pick or a Disconnect during the sync asked for another tunnel or
// for none: nothing reconnects.
class SyncFindsTheServerMoved : public AccountSync,
                                public ::testing::WithParamInterface<const char*> {
 protected:
  // Both handlers capture copies that share their state with the members, so the test can open the
  // latch and the fetch count lasts across requests.
  SyncFindsTheServerMoved() {
    fakes::FakeServer s = server("42", "Germany", "de.example.net", kKeyA);
    s.country_code = "DE";
    Service().AddServer(s);
    // The sync is held at its server list; the refetch before the connect fails.
    Service().Handle(
        "GET", "me/locations", [held = held_](const httplib::Request&, httplib::Response& res) {
          held.Wait();
          // Same VPN user id and order as the saved profile, with another country: the row keeps
          // its id acct:42 and only its contents move.
          res.set_content(fakes::Envelope(core::Json::array({core::Json{{"orderId", "order-42"},
                                                                        {"vpnUserId", "42"},
                                                                        {"countryCode", "DE"},
                                                                        {"countryName", "Germany"},
                                                                        {"serverName", "Server 1"},
                                                                        {"status", "active"}}})),
                          "application/json");
        });
    Service().Handle("GET", "vpn/users/42/wg-config",
                     [fetches = fetches_](const httplib::Request&, httplib::Response& res) {
                       // fetch_add returns the old value: the first fetch sees 0 and fails, the
                       // second sees 1 and gets the new configuration. The sync is held at its
                       // list, so the first is the refetch before the connect and the second is
                       // the sync's own. The counter is atomic because handlers run on the
                       // server's threads.
                       if (fetches->fetch_add(1) == 0) {
                         res.status = 500;
                         return;
                       }
                       res.set_content(serverConf("de.example.net", kKeyA), "text/plain");
                     });
  }
  // The row as an earlier sync left it: the id the service still uses, but the Dutch host. The key
  // is the same, so the host is what tells the old configuration from the new.
  static tunnels::SavedTunnel saved() {
    tunnels::SavedTunnel t;
    t.ID = "acct:42";
    t.Label = "Netherlands";
    t.Source = std::string(tunnels::kSourceAccount);
    t.OrderID = "order-42";
    t.CountryCode = "nl";
    t.Conf = serverConf("nl.example.net", kKeyA);
    return t;
  }

  testkit::Latch held_;
  std::shared_ptr<std::atomic<int>> fetches_ = std::make_shared<std::atomic<int>>(0);
};

TEST_P(SyncFindsTheServerMoved, ReconnectsOntoItUnlessTheUserAskedOtherwise) {
  // Copied into a string so that the comparisons below look at the text; two const char pointers
  // would compare by address.
  const std::string act = GetParam();
  const tunnels::SavedTunnel nl = saved();
  // The order matters: the account profile is selected at start, and the imported one is row 1 of
  // the picker, which Pick selects.
  SaveProfiles({nl, testkit::ImportedProfile("imp:1", "Office", "office.example.net")});
  if (act == "Launch") {
    // Saved before the window opens, because the connect on launch happens at its start.
    ASSERT_TRUE(config::UpdateSettings([](config::Settings& s) { s.ConnectOnLaunch = true; }));
  }
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return held_.Arrived() == 1; })) << "the sync at start";
  ASSERT_EQ(p.selectedID(), nl.ID);
  // Launch has to connect without a click; the other three start the tunnel by hand.
  if (act != "Launch") testkit::Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_EQ(engine_->ConnectCalls()[0].conf, nl.Conf) << "the refetch failed: the saved one";
  engine_->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));

  if (act == "Pick" || act == "Disconnect") {
    // Keeps the teardown unfinished while the sync's answer comes in, so that the answer meets the
    // user's newer choice still under way.
    engine_->HoldDisconnects();
    if (act == "Pick") {
      p.serverCard()->picker().set_selected(1);
    } else {
      testkit::Click(p.connect());
    }
  }
  held_.Open();
  const std::string de = serverConf("de.example.net", kKeyA);
  // The stored configuration shows that the sync got as far as the move. Only from then on could
  // it reconnect.
  ASSERT_TRUE(runUntil([&] {
    std::optional<tunnels::SavedTunnel> now = p.store().Get(nl.ID);
    return now && now->Conf == de;
  })) << "the sync stored the moved server";
  if (act == "Launch" || act == "Press") {
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }))
        << "the tunnel stayed on the old server";
    EXPECT_EQ(engine_->ConnectCalls()[1].conf, de);
    return;
  }
  engine_->ReleaseDisconnects();
  // Pick ends with a second connect, to Office; Disconnect stays at the first one.
  const size_t want = act == "Pick" ? 2 : 1;
  // For Disconnect the count is already reached, so ending() is what makes this wait for the
  // teardown.
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() >= want && !p.ending(); }));
  // Gives an unwanted reconnect time to show up before the exact count is checked.
  ASSERT_TRUE(testkit::settle());
  ASSERT_EQ(engine_->ConnectCalls().size(), want);
  EXPECT_NE(engine_->ConnectCalls().back().conf, de) << "the sync overrode the user's word";
  if (act == "Pick") {
    EXPECT_EQ(engine_->ConnectCalls().back().conf,
              testkit::ImportedProfile("imp:1", "Office", "office.example.net").Conf);
  }
}

// Each value also becomes the test's name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(AccountSync, SyncFindsTheServerMoved,
                         ::testing::Values("Launch", "Press", "Pick", "Disconnect"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quarn::ui
