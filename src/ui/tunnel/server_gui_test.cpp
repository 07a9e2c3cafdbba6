// Server switch, server line, recovery refresh with its budget, and the move card under
// Xvfb against the fake engine and the fake service.
#include <gtest/gtest.h>

#include <atomic>

#include "config/settings.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/kit.hpp"
#include "session/store.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::runUntil;

// Turns an imported profile into an account one. The vpn user becomes part of the ID, so "42"
// gives "acct:42" and matches the "vpn/users/42/wg-config" route; order "o1" matches the server
// that signIn() adds.
tunnels::SavedTunnel account(const std::string& vpn_user, const std::string& label,
                             const std::string& host) {
  tunnels::SavedTunnel t = testkit::ImportedProfile("acct:" + vpn_user, label, host);
  t.Source = std::string(tunnels::kSourceAccount);
  t.Imported = false;
  t.OrderID = "o1";
  t.CountryCode = "nl";
  return t;
}

// engine_ is null until open() has run, so connect() and failConnect() come after it. fetches_ is
// atomic because route handlers run on the service's threads while the test runs on the main loop.
class Server : public testkit::GuiTest {
 protected:
  ConnectWindow& open(const std::vector<tunnels::SavedTunnel>& list) {
    SaveProfiles(list);
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  // Signed in, with the account's server "42" of order "o1" at the service.
  void signIn() {
    // The session and the service get the same token, so calls made with it are accepted. The
    // tests run this before open(), so the window starts signed in.
    ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
    Service().AddAccount("ana@example.com", "token-1");
    fakes::FakeServer s;
    s.order_id = "o1";
    s.vpn_user_id = "42";
    Service().AddServer(s);
    // Calls around an unhealthy tunnel leave bound to this interface.
    Machine().SetNetwork("lo@0100007F", "lo");
  }
  // Connects the selected profile and reports it up.
  void connect(ConnectWindow& w, size_t calls_before = 0) {
    // calls_before is the number of connects already made: with 3 it waits for the fourth. The
    // tunnel is reported up only after that call, so the report belongs to the new start.
    testkit::Click(ConnectWindowProbe{w}.connect());
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == calls_before + 1; }));
    engine_->FireState(vpn::Connected);
    testkit::drainMainLoop();
  }
  // Every answer of the account's configuration is a new text.
  void serveChangingConfig(const std::string& vpn_user) {
    Service().Handle(
        "GET", "vpn/users/" + vpn_user + "/wg-config",
        [this](const httplib::Request&, httplib::Response& res) {
          // The host changes with each request, "v1.net" and then "v2.net", so a refetch cannot
          // look unchanged and lead to the move offer early.
          const int n = ++fetches_;
          res.set_content(testkit::ImportedProfile("x", "x", "v" + std::to_string(n) + ".net").Conf,
                          "text/plain");
        });
  }
  // The engine gave up on the running account profile.
  void failConnect(ConnectWindow& w) {
    // The reason is set before the state is fired, so it is there when the window handles the
    // disconnect. The recovery is then entered by a direct call.
    engine_->SetFailure(vpn::FailureServerUnavailable);
    engine_->FireState(vpn::Disconnected);
    testkit::drainMainLoop();
    w.onConnectFailed();
  }
  // The account profile acct:42 failed and the card offers to move it to de.example.net.
  void moveOffered(ConnectWindow& w) {
    ConnectWindowProbe p{w};
    Service().Reply("GET", "vpn/users/42/wg-config", 200,
                    testkit::ImportedProfile("x", "x", "de.example.net").Conf, "text/plain");
    failConnect(w);
    // Asked for directly, so the offer does not depend on first spending the automatic reconnects.
    // The lookup behind it is asynchronous, hence the wait for the card.
    p.configRefresh().offerMove(*p.store().Get("acct:42"));
    EXPECT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); }));
  }
  std::string T(const char* key) const { return en_.T(key); }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
  std::atomic<int> fetches_{0};
};

TEST_F(Server, PickWhileConnectedSwitchesToTheNewServer) {
  // Timers follow this clock, so the delays of a switch pass by Advance() and not by waiting.
  testkit::VirtualTime time;
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net"),
                           testkit::ImportedProfile("imp:2", "Lab", "b.example.net")});
  ConnectWindowProbe p{w};
  p.serverCard()->picker().set_selected(1);
  // Gives a delayed start the time to come due, so that the empty call list below means none was
  // planned.
  time.Advance(300ms);
  testkit::settle();
  EXPECT_EQ(p.selectedID(), "imp:2") << "the first pick ever is a plain selection";
  EXPECT_TRUE(engine_->Calls().empty()) << "nothing ran: a pick only selects";
  p.serverCard()->picker().set_selected(0);
  ASSERT_EQ(p.selectedID(), "imp:1");

  connect(w);
  p.serverCard()->picker().set_selected(1);
  // A non-zero switchActive marks a switch under way. It has to be set as soon as the pick is made
  // and back to zero once the new profile has been started.
  EXPECT_NE(p.serverSwitch().state().switchActive, 0);
  ASSERT_TRUE(time.AdvanceUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  EXPECT_EQ(engine_->ConnectCalls()[1].conf,
            testkit::ImportedProfile("imp:2", "Lab", "b.example.net").Conf);
  // Kept in one variable because begin() and end() of two separate Calls() results need not belong
  // to the same vector.
  const auto calls = engine_->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "Disconnect"), calls.end());
  EXPECT_EQ(p.selectedID(), "imp:2");
  EXPECT_EQ(p.store().LastSelected(), "imp:2");
  EXPECT_EQ(p.serverSwitch().state().switchActive, 0);
  EXPECT_FALSE(p.serverSwitch().state().switchHeldBlock) << "no kill switch: nothing held";
  EXPECT_EQ(p.serverCard()->picker().get_selected(), 1u);
}

TEST_F(Server, PickingTheRunningProfileAgainStartsNoSwitch) {
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net"),
                           testkit::ImportedProfile("imp:2", "Lab", "b.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  ASSERT_EQ(p.serverCard()->picker().get_selected(), 0u);
  // Setting the index that is already selected emits nothing, so the notify is sent by hand. This
  // counter, read beforehand, shows that the window heard it; otherwise "no switch" could merely
  // mean that nobody listened.
  const int gen = p.road().actions();
  // The pick of the row already selected: the list announces it as any other pick.
  g_object_notify(G_OBJECT(p.serverCard()->picker().gobj()), "selected");
  EXPECT_NE(p.road().actions(), gen) << "the pick reached the window";
  EXPECT_EQ(p.serverSwitch().state().switchActive, 0);
  testkit::drainMainLoop();
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u);
  const auto calls = engine_->Calls();
  EXPECT_EQ(std::find(calls.begin(), calls.end(), "Disconnect"), calls.end());
  EXPECT_EQ(engine_->State(), vpn::Connected);
}

TEST_F(Server, ServerLineShowsTheExitAddressWhileConnected) {
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net")});
  ConnectWindowProbe p{w};
  EXPECT_EQ(p.serverCard()->endpoint().get_text().raw(), "a.example.net");
  connect(w);
  // Waits for any change and compares afterwards, so a wrong address shows up as a readable
  // mismatch and not as a timeout.
  ASSERT_TRUE(
      runUntil([&] { return p.serverCard()->endpoint().get_text().raw() != "a.example.net"; }));
  // U+2066 and U+2069 open and close a left-to-right isolate, which keeps the address in order
  // inside right-to-left text.
  EXPECT_EQ(p.serverCard()->endpoint().get_text().raw(), "\u2066203.0.113.9\u2069");
  testkit::Screenshot(w, "server-line-exit-address");
  engine_->FireState(vpn::Disconnected);
  testkit::drainMainLoop();
  EXPECT_EQ(p.serverCard()->endpoint().get_text().raw(), "a.example.net") << "gone at once";
}

TEST_F(Server, LateExitAddressOfAnotherTunnelIsDropped) {
  // Shared with the route: a later look-up may still arrive while the test ends.
  auto answer = std::make_shared<testkit::Gate>();
  // The post-increment below is one atomic step, so exactly one request sees zero and becomes the
  // first, even if two arrive together.
  auto asked = std::make_shared<std::atomic<int>>(0);
  // The first tunnel's answer waits; the second tunnel's comes at once.
  Service().Handle("GET", "public/my-ip",
                   [answer, asked](const httplib::Request&, httplib::Response& res) {
                     const bool first = (*asked)++ == 0;
                     // The limit lets the service's thread go on by itself if the test ends before
                     // the gate is opened.
                     if (first) answer->Wait(10s);
                     res.set_content(first ? R"({"success":true,"data":{"ip":"203.0.113.7"}})"
                                           : R"({"success":true,"data":{"ip":"203.0.113.8"}})",
                                     "application/json");
                   });
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net"),
                           testkit::ImportedProfile("imp:2", "Lab", "b.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  // The first look-up must have reached the service before the switch; otherwise the second
  // tunnel's request could be the first one and get the held answer.
  ASSERT_TRUE(runUntil([&] { return *asked == 1; }));
  p.serverCard()->picker().set_selected(1);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  engine_->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] {
    return p.serverCard()->endpoint().get_text().raw() == "\u2066203.0.113.8\u2069";
  })) << "the second tunnel's own address";
  // Now the answer with .7 goes out while the line shows .8. The settle gives it time to arrive,
  // so an unchanged line means it was dropped.
  answer->Open();
  testkit::settle();
  EXPECT_EQ(p.serverCard()->endpoint().get_text().raw(), "\u2066203.0.113.8\u2069")
      << "the first tunnel's late answer";
}

// A failed connect refetches with a failure report and reconnects by itself twice; the
// third failure goes past the configuration endpoint straight to the move offer.
TEST_F(Server, FailureChainSpendsTheBudgetThenOffersAMove) {
  signIn();
  serveChangingConfig("42");
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  // Connecting may fetch the configuration on its own, so the refetches after a failure are
  // counted from here.
  const size_t preconnect = Service().Count("GET", "vpn/users/42/wg-config");
  // Round 1 takes the connects from 1 to 2 and round 2 from 2 to 3, each after one refetch. That
  // uses up the budget of two, so Left() is zero after the loop.
  for (size_t round = 1; round <= 2; ++round) {
    failConnect(w);
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1 + round; })) << round;
    // The reconnect has to use the configuration just fetched and stored, not the one that failed.
    EXPECT_EQ(engine_->ConnectCalls().back().conf, p.store().Get("acct:42")->Conf);
    EXPECT_TRUE(p.configRefresh().state().reconnecting);
  }
  auto fetches = Service().RequestsTo("GET", "vpn/users/42/wg-config");
  ASSERT_EQ(fetches.size(), preconnect + 2);
  EXPECT_EQ(fetches.back().Header("X-Quarn-Connect-Result"), "failed");
  EXPECT_EQ(p.configRefresh().state().budget.Left(), 0);

  failConnect(w);
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); }));
  // The count has not moved since the loop: with the budget gone, the third failure fetches
  // nothing before it offers the move.
  EXPECT_EQ(Service().Count("GET", "vpn/users/42/wg-config"), preconnect + 2);
  EXPECT_EQ(p.configRefresh().moveCard()->text().get_text().raw(), T("move.explain"));
  EXPECT_TRUE(testkit::Shown(p.configRefresh().moveCard()->button()));
  testkit::Screenshot(w, "move-card-offered");

  Service().ClearRequests();
  // Three connects exist here, so this waits for the fourth. The fifth, awaited below, is the
  // first automatic reconnect from the renewed budget.
  connect(w, engine_->ConnectCalls().size());
  EXPECT_FALSE(p.configRefresh().moveCard()->get_visible()) << "a user connect withdraws the offer";
  failConnect(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 5; }))
      << "a new press of Connect gives two reconnects again";
}

TEST_F(Server, MoveOrderedFromTheCardReconnectsOnTheMovedServer) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  moveOffered(w);
  // A failed check inside moveOffered() does not stop the test by itself, so it is stopped here
  // before a card that may be absent is used.
  ASSERT_FALSE(HasFailure());
  // The account sync after the move names the server as the service lists it; held, the
  // card keeps the moved country the order's answer gave.
  testkit::Gate sync;
  // The handler holds a copy of the gate, so this relies on copies sharing one state for Open() to
  // release it. The 503 means the sync brings no server list even after that.
  Service().Handle("GET", "me/locations", [sync](const httplib::Request&, httplib::Response& res) {
    sync.Wait(10s);
    res.status = 503;
  });
  testkit::Click(&p.configRefresh().moveCard()->button());
  // Checked right after the click, before the order is answered: the button goes at once, so a
  // second order cannot be pressed.
  EXPECT_EQ(p.configRefresh().moveCard()->text().get_text().raw(), T("move.working"));
  EXPECT_FALSE(p.configRefresh().moveCard()->button().get_visible());
  ASSERT_TRUE(runUntil([&] { return !engine_->ConnectCalls().empty(); }));
  // The quiet sync at start made the first request; the second is the sync after the move, now
  // held by the gate.
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", "me/locations") >= 2; }));
  EXPECT_EQ(engine_->ConnectCalls().back().conf,
            testkit::ImportedProfile("x", "x", "de.example.net").Conf);
  EXPECT_EQ(Service().Count("POST", "me/orders/o1/move"), 1u);
  EXPECT_EQ(p.configRefresh().moveCard()->text().get_text().raw(),
            fillPlaceholder(T("move.done"), "DE"));
  EXPECT_FALSE(p.configRefresh().moveCard()->button().get_visible());
  testkit::Screenshot(w, "move-card-done");
  // Lets the waiting handler finish now, so it does not sit out its ten seconds.
  sync.Open();
}

// An answer that names no country: the card names the server as the service listed it.
TEST_F(Server, MoveAnswerWithoutACountryNamesTheListedServer) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  // The answer has previousCountryCode but no countryCode. The card must not take the old "nl" for
  // the target, nor leave the placeholder open; it falls back to the listed name.
  Service().ReplyData("POST", "me/orders/o1/move",
                      core::Json{{"orderId", "o1"}, {"previousCountryCode", "nl"}});
  moveOffered(w);
  ASSERT_FALSE(HasFailure());
  testkit::Gate sync;  // the sync after the move would name the server anew
  Service().Handle("GET", "me/locations", [sync](const httplib::Request&, httplib::Response& res) {
    sync.Wait(10s);
    res.status = 503;
  });
  testkit::Click(&p.configRefresh().moveCard()->button());
  // The end of busy marks the order's answer as handled, so the text read next is the final one
  // and not "move.working".
  ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().move.busy; }));
  const std::string text = p.configRefresh().moveCard()->text().get_text().raw();
  EXPECT_EQ(text.find("%s"), std::string::npos) << text;
  EXPECT_EQ(text, fillPlaceholder(T("move.done"), "Netherlands"));
  sync.Open();
}

TEST_F(Server, MoveOrderResults) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  failConnect(w);
  // card says whether the card stays, button whether another try is offered. key is read only when
  // card is true, so the row without a card leaves it empty.
  struct Case {
    const char* name;
    int status;
    const char* code;
    bool card;
    const char* key;
    bool button;
  };
  const Case cases[] = {
      {"not possible", 404, "", false, "", false},
      {"rate limited", 429, "", true, "move.rateLimited", false},
      {"no target", 409, "error.seat_move.no_target", true, "move.none", false},
      {"anything else", 500, "", true, "move.failed", true},
  };
  // All rows share one window, so each new offer also has to replace the result that the row
  // before it left on the card.
  for (const auto& c : cases) {
    Service().ReplyError("POST", "me/orders/o1/move", c.status, c.code);
    p.configRefresh().offerMove(*p.store().Get("acct:42"));
    ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); })) << c.name;
    testkit::Click(&p.configRefresh().moveCard()->button());
    // Waits on busy and not on a text, because the 404 row takes the card away and has no text to
    // wait for.
    ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().move.busy; })) << c.name;
    EXPECT_EQ(testkit::Shown(*p.configRefresh().moveCard()), c.card) << c.name;
    if (c.card) {
      EXPECT_EQ(p.configRefresh().moveCard()->text().get_text().raw(), T(c.key)) << c.name;
      EXPECT_EQ(p.configRefresh().moveCard()->button().get_visible(), c.button) << c.name;
    }
  }
  // None of the four refused orders may start a tunnel, not even the 500 that leaves the button
  // for another try.
  EXPECT_TRUE(engine_->ConnectCalls().empty());
}

TEST_F(Server, OfferThatArrivesAfterTheTunnelRecoveredIsDropped) {
  signIn();
  testkit::Gate answer;
  Service().Handle("GET", "me/orders/o1/move/options",
                   [answer](const httplib::Request&, httplib::Response& res) {
                     answer.Wait(10s);
                     res.set_content(R"({"success":true,"data":{"countries":["DE"]}})",
                                     "application/json");
                   });
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  failConnect(w);
  p.configRefresh().offerMove(*p.store().Get("acct:42"));
  // The look-up has to be in flight before the tunnel recovers; otherwise the recovery would come
  // first and no late answer would be tested.
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", "me/orders/o1/move/options") == 1; }));
  // The failure is cleared before Connected is fired, so the window does not see a tunnel that is
  // up and still has a failure.
  engine_->SetFailure(vpn::FailureNone);
  engine_->FireState(vpn::Connected);
  testkit::drainMainLoop();
  answer.Open();
  testkit::settle();
  EXPECT_FALSE(p.configRefresh().moveCard()->get_visible());
  // A hidden card is not enough: the kept offer must be gone too, or a later repaint could bring
  // it back.
  EXPECT_TRUE(p.configRefresh().state().move.forID.empty());
}

TEST_F(Server, NoTrafficEntersTheChainAndTrafficBackWithdrawsTheOffer) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  // The start's own sync is waited for before the counts are taken, so it cannot arrive later and
  // look like a call made by the recovery.
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", "me/locations") == 1; }))
      << "the quiet sync at start";
  const size_t before = Service().Count("GET", "vpn/users/42/wg-config");
  // The second argument names the outside interface that calls are bound to. "nosuch0" does not
  // exist, so the refetch cannot leave the machine.
  Machine().SetNetwork("lo@0100007F", "nosuch0");
  engine_->FireNoTraffic(true);
  // fetching is also false before a fetch has begun, so the settle afterwards gives a late one the
  // time to show itself.
  ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().fetching; }));
  testkit::settle();
  EXPECT_EQ(Service().Count("GET", "vpn/users/42/wg-config"), before)
      << "bound to a missing outside interface, no call may reach the service";
  EXPECT_EQ(Service().Count("GET", "me/locations"), 1u);
  EXPECT_FALSE(p.configRefresh().moveCard()->get_visible());

  Machine().SetNetwork("lo@0100007F", "lo");
  // The same report is fired again, now with a usable interface: the first attempt ended without
  // an offer and must not block this one.
  engine_->FireNoTraffic(true);
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); }))
      << "the unchanged configuration leads on to the move offer";
  auto fetch = Service().Last("GET", "vpn/users/42/wg-config");
  ASSERT_TRUE(fetch);
  EXPECT_EQ(fetch->Header("X-Quarn-Connect-Result"), "failed");
  // No disconnect takes place here; traffic flowing again is reason enough to withdraw the offer.
  engine_->FireNoTraffic(false);
  testkit::drainMainLoop();
  EXPECT_FALSE(p.configRefresh().moveCard()->get_visible());
}

TEST_F(Server, ImportedProfileNeverOffersAMove) {
  signIn();
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  ASSERT_TRUE(runUntil([&] { return Service().Count("GET", "me/locations") == 1; }))
      << "the quiet sync at start";
  // All three ways to an offer are tried: no traffic, a failed connect and the direct call. The
  // locations count staying at 1 shows that no look-up was made either, although the user is
  // signed in.
  engine_->FireNoTraffic(true);
  failConnect(w);
  p.configRefresh().offerMove(*p.store().Get("imp:1"));
  testkit::settle();
  EXPECT_FALSE(p.configRefresh().moveCard()->get_visible());
  EXPECT_EQ(Service().Count("GET", "me/locations"), 1u);
}

// An account sync that brings a new configuration leaves a healthy tunnel alone and
// reconnects one that carries no traffic.
TEST_F(Server, AccountSyncReconnectsOnlyATunnelThatNeedsIt) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  tunnels::SavedTunnel fresh = *p.store().Get("acct:42");
  fresh.Conf = testkit::ImportedProfile("x", "x", "fresh.example.net").Conf;
  // The store gets the new configuration first, so it agrees with the profile handed to
  // afterAccountSync() and a reconnect would pick it up.
  ASSERT_TRUE(p.store().UpdateAccountConf("acct:42", fresh.Conf));
  p.configRefresh().afterAccountSync({fresh}, {}, {});
  testkit::drainMainLoop();
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "healthy and not moved";

  engine_->FireNoTraffic(true);
  Service().ClearRequests();
  // The same sync result as before; only the missing traffic differs, so it alone accounts for the
  // reconnect.
  p.configRefresh().afterAccountSync({fresh}, {}, {});
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  EXPECT_EQ(engine_->ConnectCalls().back().conf, fresh.Conf);
  // A reconnect caused by a sync spends from the same budget of two as one caused by a failure,
  // leaving one.
  EXPECT_EQ(p.configRefresh().state().budget.Left(), 1);
}

// While the old tunnel still goes down, a third pick only retargets the switch, and a
// press of Connect supersedes it: the picker returns to the selected profile.
TEST_F(Server, PickDuringTheTeardownRetargetsAndConnectSupersedes) {
  testkit::VirtualTime time;
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net"),
                           testkit::ImportedProfile("imp:2", "Lab", "b.example.net"),
                           testkit::ImportedProfile("imp:3", "Cabin", "c.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  // Keeps the old tunnel going down, so the second pick falls into a switch already under way.
  // "imp:2" must then never be started: the second connect is already "imp:3".
  engine_->HoldDisconnects();
  p.serverCard()->picker().set_selected(1);
  p.serverCard()->picker().set_selected(2);
  engine_->ReleaseDisconnects();
  ASSERT_TRUE(time.AdvanceUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  EXPECT_EQ(engine_->ConnectCalls()[1].conf,
            testkit::ImportedProfile("imp:3", "Cabin", "c.example.net").Conf);
  EXPECT_EQ(p.selectedID(), "imp:3");
  const auto calls = engine_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Disconnect"), 1) << "one teardown";

  engine_->FireState(vpn::Connected);
  testkit::drainMainLoop();
  engine_->HoldDisconnects();
  p.serverCard()->picker().set_selected(0);
  // This press comes while the switch to row 0 still waits for the teardown. It ends the switch,
  // so "imp:3" stays selected and the picker has to go back to row 2.
  testkit::Click(p.connect());
  engine_->ReleaseDisconnects();
  ASSERT_TRUE(time.AdvanceUntil([&] { return p.serverSwitch().state().switchActive == 0; }));
  EXPECT_EQ(p.selectedID(), "imp:3");
  EXPECT_EQ(p.serverCard()->picker().get_selected(), 2u)
      << "the picker shows the selected profile again";
  // Lets a start that was still planned come due; the count staying at 2 shows that the switch
  // left none behind.
  time.Advance(300ms);
  testkit::settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), 2u) << "nothing started";
}

// A sign-out or another environment while a switch waits for the old tunnel to go: what
// the pick began is over, and its target never starts.
class SwitchUnderANewWord : public Server, public ::testing::WithParamInterface<bool> {};

TEST_P(SwitchUnderANewWord, TargetNeverStarts) {
  // True signs the user out, false changes the environment. Both profiles are imported ones, so
  // the switch does not depend on the account's servers.
  const bool signOut = GetParam();
  testkit::VirtualTime time;
  ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
  Service().AddAccount("ana@example.com", "token-1");
  ConnectWindow& w = open({testkit::ImportedProfile("imp:1", "Office", "a.example.net"),
                           testkit::ImportedProfile("imp:2", "Lab", "b.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  engine_->HoldDisconnects();
  p.serverCard()->picker().set_selected(1);
  // Makes sure the switch is really waiting; without this, "the target never starts" would also
  // hold if no switch had begun.
  ASSERT_NE(p.serverSwitch().state().switchActive, 0);
  if (signOut) {
    p.account().logout();
  } else {
    p.switchEnvironment();
  }
  engine_->ReleaseDisconnects();
  // The released teardown must still close the switch's state, even though its target is dropped.
  ASSERT_TRUE(time.AdvanceUntil([&] { return p.serverSwitch().state().switchActive == 0; }));
  time.Advance(300ms);
  testkit::settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "the switch's target started";
  EXPECT_FALSE(p.serverSwitch().state().switchHeldBlock);
}

INSTANTIATE_TEST_SUITE_P(Server, SwitchUnderANewWord, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "SignOut" : "Environment"; });

// The kill-switch banner's Reconnect is a press: an automatic reconnect that waited on a
// refetch begun before it gives way.
TEST_F(Server, BannerReconnectEndsAnAutomaticReconnectBegunBeforeIt) {
  signIn();
  ASSERT_TRUE(config::SetKillSwitch("acct:42", true));
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  connect(w);
  testkit::Latch held;
  // Installed only after the connect, so that a fetch made by the start itself is not held and the
  // one arrival counted below is the refetch after the failure.
  Service().Handle(
      "GET", "vpn/users/42/wg-config", [held](const httplib::Request&, httplib::Response& res) {
        held.Wait();
        res.set_content(testkit::ImportedProfile("x", "x", "de.example.net").Conf, "text/plain");
      });
  // Set before the failure, so the disconnect finds the block in place and the banner with its
  // Reconnect comes up.
  engine_->SetKillSwitchHeld(true);
  failConnect(w);
  ASSERT_TRUE(runUntil([&] { return held.Arrived() == 1; }));
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.killSwitchSetting().banner()); }));
  testkit::Click(testkit::FindButton(*p.killSwitchSetting().banner(), T("ks.blocked.reconnect")));
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
  engine_->FireState(vpn::Connected);
  // The released answer carries a changed configuration, which normally leads to a reconnect.
  // After the press it must not: a third connect would tear at the tunnel just started.
  held.Open();
  ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().fetching; }));
  testkit::settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), 2u) << "the automatic reconnect ran after the press";
}

// Another environment ends the move card: it goes, and its button orders nothing.
TEST_F(Server, AnotherEnvironmentEndsTheMoveCard) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  moveOffered(w);
  ASSERT_FALSE(HasFailure());
  p.switchEnvironment();
  EXPECT_FALSE(testkit::Shown(*p.configRefresh().moveCard()));
  // Pressed although the card is hidden, so the test covers the ended offer as well as the missing
  // card.
  testkit::Click(&p.configRefresh().moveCard()->button());
  testkit::settle();
  EXPECT_EQ(Service().Count("POST", "me/orders/o1/move"), 0u);
}

TEST_F(Server, MoveAnswerAfterADisconnectStartsNothing) {
  signIn();
  testkit::Latch ordered;
  Service().Handle("POST", "me/orders/o1/move",
                   [ordered](const httplib::Request&, httplib::Response& res) {
                     ordered.Wait();
                     res.set_content(fakes::Envelope(core::Json{{"orderId", "o1"},
                                                                {"countryCode", "DE"},
                                                                {"previousCountryCode", "nl"},
                                                                {"configRefetchRequired", true}}),
                                     "application/json");
                   });
  Service().Reply("GET", "vpn/users/42/wg-config", 200,
                  testkit::ImportedProfile("x", "x", "de.example.net").Conf, "text/plain");
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  failConnect(w);
  p.configRefresh().offerMove(*p.store().Get("acct:42"));
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); }));
  testkit::Click(&p.configRefresh().moveCard()->button());
  // From here the order is at the service and its answer is held, so everything the user does next
  // happens before the move is known.
  ASSERT_TRUE(runUntil([&] { return ordered.Arrived() == 1; }));
  connect(w);  // the user's own start, then the Disconnect
  // The same button ends the tunnel while it is up, so this press is the user's Disconnect.
  testkit::Click(p.connect());
  // The engine may report Disconnected while the window is still finishing the end, so both are
  // waited for before the answer is let go.
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Disconnected && !p.ending(); }));
  ordered.Open();
  ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().move.busy; }));
  testkit::settle();
  // The one connect is the user's own. The answer asks for a refetch of the configuration, but
  // that must not bring the ended tunnel back.
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "the late move reconnected";
  EXPECT_EQ(p.engine().State(), vpn::Disconnected);
}

// The move ordered from the card is the user's order: the program's own end of the tunnel
// meanwhile (the consumer stale guard's disconnect) does not drop it, and the moved server
// is connected; a Disconnect the user pressed meanwhile does.
class MoveAfterAnEnd : public Server, public ::testing::WithParamInterface<bool> {};

TEST_P(MoveAfterAnEnd, ConnectsTheMovedServerUnlessTheUserDisconnected) {
  // True presses Disconnect while the order is out; false lets the stale guard end the tunnel. The
  // tunnel is down either way, so only who ended it can decide what the answer may do.
  const bool userDisconnects = GetParam();
  signIn();
  const tunnels::SavedTunnel nl = account("42", "Netherlands", "nl.example.net");
  const std::string de = testkit::ImportedProfile("x", "x", "de.example.net").Conf;
  // Written by the test and read on the service's thread, hence atomic. It is shared so that a
  // request still running when the test returns does not read a dead local.
  auto moved = std::make_shared<std::atomic<bool>>(false);
  // Until the move this serves the same text as the stored profile, so the refetch finds nothing
  // new and leads to the offer; after it, the new server's.
  Service().Handle("GET", "vpn/users/42/wg-config",
                   [moved, nl, de](const httplib::Request&, httplib::Response& res) {
                     res.set_content(*moved ? de : nl.Conf, "text/plain");
                   });
  testkit::Latch ordered;
  Service().Handle("POST", "me/orders/o1/move",
                   [ordered](const httplib::Request&, httplib::Response& res) {
                     ordered.Wait();
                     res.set_content(fakes::Envelope(core::Json{{"orderId", "o1"},
                                                                {"countryCode", "DE"},
                                                                {"previousCountryCode", "nl"},
                                                                {"configRefetchRequired", true}}),
                                     "application/json");
                   });
  ConnectWindow& w = open({nl});
  ConnectWindowProbe p{w};
  connect(w);
  // The unchanged configuration leads the chain on to the offer.
  engine_->FireNoTraffic(true);
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); }));
  testkit::Click(&p.configRefresh().moveCard()->button());
  ASSERT_TRUE(runUntil([&] { return ordered.Arrived() == 1; }));
  if (userDisconnects) {
    testkit::Click(p.connect());
  } else {
    engine_->FireStale();
  }
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Disconnected && !p.ending(); }));
  *moved = true;
  // The flag is already set, so the refetch that follows the answer gets the moved server's
  // configuration.
  ordered.Open();
  ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().move.busy; }));
  if (userDisconnects) {
    testkit::settle();
    EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "the move outlived the user's Disconnect";
    // The user's Disconnect also ends the card, so no result of the move is shown for a tunnel the
    // user gave up.
    EXPECT_FALSE(testkit::Shown(*p.configRefresh().moveCard()));
    return;
  }
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }))
      << "the move was dropped with the tunnel the program ended";
  EXPECT_EQ(engine_->ConnectCalls().back().conf, de);
  EXPECT_EQ(p.configRefresh().state().move.result, "move.done");
  EXPECT_TRUE(testkit::Shown(*p.configRefresh().moveCard()));
}

INSTANTIATE_TEST_SUITE_P(Move, MoveAfterAnEnd, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "UserDisconnect" : "Stale"; });

// A move the service made on its own is found by the lookup; the quiet sync after it
// reconnects only when the user did nothing meanwhile: Connect and Cancel while it runs
// are the user's last word.
class MoveFollowUp : public Server, public ::testing::WithParamInterface<bool> {};

TEST_P(MoveFollowUp, ReconnectsOnlyWhenTheUserDidNothing) {
  // True presses Connect and then Cancel while the sync is held; false leaves the window alone and
  // expects the automatic reconnect.
  const bool userActs = GetParam();
  signIn();
  auto moved = std::make_shared<std::atomic<bool>>(false);
  // The flag changes the country the service lists without any order from the card, which is how
  // the look-up can find a move the service made itself.
  Service().Handle("GET", "me/locations", [moved](const httplib::Request&, httplib::Response& res) {
    res.set_content(fakes::Envelope(core::Json::array(
                        {core::Json{{"orderId", "o1"},
                                    {"vpnUserId", "42"},
                                    {"countryCode", *moved ? "DE" : "NL"},
                                    {"countryName", *moved ? "Germany" : "Netherlands"},
                                    {"serverName", "Server 1"},
                                    {"status", "active"}}})),
                    "application/json");
  });
  testkit::Latch held;
  Service().Handle(
      "GET", "vpn/users/42/wg-config",
      [moved, held](const httplib::Request&, httplib::Response& res) {
        // Holds only requests made after the move, so the fetches at start and after the failure
        // go through and the arrivals count from zero.
        if (*moved) held.Wait();
        res.set_content(
            testkit::ImportedProfile("x", "x", *moved ? "de.example.net" : "nl.example.net").Conf,
            "text/plain");
      });
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  testkit::settle();
  failConnect(w);
  testkit::settle();
  // Taken after the failure has settled, so any connect it caused is part of the baseline and only
  // the follow-up's reconnect is counted.
  const size_t before = engine_->ConnectCalls().size();

  *moved = true;
  p.configRefresh().offerMove(*p.store().Get("acct:42"));
  ASSERT_TRUE(runUntil([&] { return held.Arrived() == 1; })) << "the quiet sync after the move";
  if (userActs) {
    testkit::Click(p.connect());
    // The second arrival is the start's own fetch, held beside the sync's. The start is still
    // pending at this point, which is what makes the next press a Cancel.
    ASSERT_TRUE(runUntil([&] { return p.pendingStart() && held.Arrived() == 2; }));
    testkit::Click(p.connect());  // Cancel
    ASSERT_FALSE(p.pendingStart());
  }
  held.Open();
  if (!userActs) {
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == before + 1; }))
        << "the sync brought the moved server's configuration";
    EXPECT_EQ(engine_->ConnectCalls().back().conf, p.store().Get("acct:42")->Conf);
    return;
  }
  // The changed country shows that the sync stored its result. Only then does an unchanged connect
  // count mean the reconnect was held back and not just late.
  ASSERT_TRUE(runUntil([&] { return p.store().Get("acct:42")->CountryCode != "nl"; }))
      << "the sync went through";
  testkit::settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), before) << "the cancelled start came up by itself";
  EXPECT_EQ(p.engine().State(), vpn::Disconnected);
}

INSTANTIATE_TEST_SUITE_P(Move, MoveFollowUp, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ConnectCancel" : "Idle"; });

// The card keeps what the order answered, not its text: a language switch shows it anew.
TEST_F(Server, MoveResultFollowsALanguageSwitch) {
  signIn();
  ConnectWindow& w = open({account("42", "Netherlands", "nl.example.net")});
  ConnectWindowProbe p{w};
  failConnect(w);
  // A 429 leaves a card with a text and no button, so both the result and the hidden button have
  // to survive the language switch.
  Service().ReplyError("POST", "me/orders/o1/move", 429, "");
  p.configRefresh().offerMove(*p.store().Get("acct:42"));
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.configRefresh().moveCard()); }));
  testkit::Click(&p.configRefresh().moveCard()->button());
  ASSERT_TRUE(runUntil([&] { return !p.configRefresh().state().move.busy; }));
  ASSERT_EQ(p.configRefresh().moveCard()->text().get_text().raw(), T("move.rateLimited"));
  w.applyLanguage("fr");
  ASSERT_TRUE(testkit::Shown(*p.configRefresh().moveCard()));
  EXPECT_EQ(p.configRefresh().moveCard()->text().get_text().raw(),
            i18n::New("fr").T("move.rateLimited"));
  EXPECT_FALSE(p.configRefresh().moveCard()->button().get_visible());
}

}  // namespace
}  // namespace quarn::ui
