// The connect button under Xvfb against the fake engine: the road to ConnectWith on a
// worker, the second press, the missing engine, a failed start, the wait for a network
// and the refresh before a connect; the picker's selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/clock.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/window/connect.hpp"
#include "vpn/fake_machine.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::runUntil;

// Builds a WireGuard config in which only the endpoint's host varies, so a test can compare whole
// strings to tell which profile was started. For "a.example.net" the endpoint line reads
// a.example.net:51820. Whatever is passed as `extra` lands ahead of [Interface], and the text
// carries no portal line of its own.
std::string confFor(const std::string& host, const std::string& extra = "") {
  return extra +
         "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\n"
         "Address = 10.7.0.2/32\n\n[Peer]\nPublicKey = "
         "d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\nEndpoint = " +
         host + ":51820\nAllowedIPs = 0.0.0.0/0\n";
}

// Fills only the four fields given; the rest keep their defaults. A test that needs an order
// behind an account profile sets OrderID itself.
tunnels::SavedTunnel saved(const std::string& id, const std::string& label, std::string conf,
                           std::string_view source = tunnels::kSourceImport) {
  tunnels::SavedTunnel t;
  t.ID = id;
  t.Label = label;
  t.Conf = std::move(conf);
  t.Source = std::string(source);
  return t;
}

// Fixture for one window over a fake engine. A test signs in and sets up service answers before
// open() where the window should find them at its start, and touches engine_ only after open(),
// since it is null until then.
class Connect : public testkit::GuiTest {
 protected:
  // The profile list has to be on disk before Launch, because the window reads its profiles from
  // there. Each call overwrites the list and points engine_ at the engine of the newest window, so
  // a test may open several windows in turn.
  ConnectWindow& open(const std::vector<tunnels::SavedTunnel>& list) {
    std::string dir = Home().ConfigDir() + "/quarn";
    std::filesystem::create_directories(dir);
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // file is complete when Launch runs.
    std::ofstream(dir + "/tunnels.json") << tunnels::EncodeList(list);
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  void press(ConnectWindow& w) { testkit::Click(ConnectWindowProbe{w}.connect()); }
  // Moves time on by a few ticks of the start wait, so that a timer that should not act
  // has had its chances, and waits for what they started.
  void letTicksPass() {
    time_.Advance(800ms);
    testkit::settle();
  }
  // The pair of empty strings stands for a machine without a route; goOnline gives one back.
  // Neither tells the window, which finds out at its next check.
  void goOffline() { Machine().SetNetwork("", ""); }
  void goOnline() { Machine().SetNetwork("eth0@0101A8C0", "eth0"); }
  std::string T(const char* key) const { return en_.T(key); }

  // Drives the timers of the start wait. How long an outage has lasted is measured on
  // Machine().Clock(), which is advanced separately, so the tests of the six-second limit have to
  // move both.
  testkit::VirtualTime time_;
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Connect, PressConnectsOnAWorkerAndASecondPressDisconnects) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  press(w);
  // The press only hands the start to a worker, so the call may not be recorded yet when press()
  // returns.
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  const auto call = engine_->ConnectCalls()[0];
  EXPECT_EQ(call.conf, confFor("vpn.example.net"));
  EXPECT_TRUE(call.probes.empty()) << "no portal: the engine's default probe";
  EXPECT_FALSE(call.killSwitch);
  // The test body runs on the GTK thread, so a differing thread id proves that the start left it.
  EXPECT_NE(call.thread, std::this_thread::get_id())
      << "the privileged start ran on the GTK thread";
  EXPECT_EQ(p.store().LastSelected(), "imp:1");

  // The start has already been issued, so the state is fed by hand; the next press then meets a
  // tunnel that is coming up and has to end it.
  engine_->FireState(vpn::Connecting);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connecting"); }));
  testkit::Screenshot(w, "connect-connecting");
  press(w);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-disconnected"); }));
  // The whole sequence is compared, order included: the probe is set before the start, the guard
  // is armed after it, and the second press adds one Disconnect and no second start.
  EXPECT_EQ(engine_->Calls(), (std::vector<std::string>{"SetDataProbe", "ConnectWith",
                                                        "ArmConsumerStaleGuard", "Disconnect"}));
  EXPECT_EQ(p.connectLbl()->get_text().raw(), T("conn.connect"));
}

TEST_F(Connect, PressWhileTheStartRunsCancelsIt) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  // Keeps ConnectWith from returning, so that the second press falls inside the start instead of
  // after it.
  engine_->HoldConnects();
  press(w);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connecting"); }))
      << "the engine reports Connecting while it starts";
  press(w);
  // The engine's teardown cancels the start; the start's answer is nobody's.
  ASSERT_TRUE(
      runUntil([&] { return !p.ending() && p.connect()->has_css_class("quarn-disconnected"); }));
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }))
      << "the next press starts again";
  // No ArmConsumerStaleGuard here, unlike after a start that succeeded: the first start was
  // cancelled, and the second has only been issued.
  EXPECT_EQ(engine_->Calls(), (std::vector<std::string>{"SetDataProbe", "ConnectWith", "Disconnect",
                                                        "SetDataProbe", "ConnectWith"}));
  EXPECT_EQ(engine_->Failure(), vpn::FailureNone) << "the cancelled start showed as a failure";
}

// A pick, a sign-out: each ends a start under way before anything else starts.
TEST_F(Connect, PickOrSignOutDuringAStartCancelsIt) {
  // Id, order and config match the server that the sign-out case registers below (42, o1, the same
  // config), so the account's profile and the service agree.
  tunnels::SavedTunnel mine =
      saved("acct:42", "Netherlands", confFor("nl.example.net"), tunnels::kSourceAccount);
  mine.Imported = false;
  mine.OrderID = "o1";
  const tunnels::SavedTunnel office = saved("imp:1", "Office", confFor("a.example.net"));
  const tunnels::SavedTunnel lab = saved("imp:2", "Lab", confFor("b.example.net"));
  // A use noted for each: no in-use check before their connects.
  for (const std::string& id : {mine.ID, office.ID, lab.ID}) {
    profileUseStore().NoteUsed(id, core::SystemClock().Now());
  }
  // `connects` also tells the cases apart: 2 is the pick, whose new profile starts after the old
  // start is cancelled, and 1 is the sign-out, after which nothing may start. The pick comes first
  // because sess_ is shared and only the later case signs in.
  struct Case {
    const char* name;
    std::vector<tunnels::SavedTunnel> list;
    std::function<void(ConnectWindow&)> act;
    size_t connects;  // ConnectWith calls at the end
  };
  const Case cases[] = {
      {"pick",
       {office, lab},
       [](ConnectWindow& w) { ConnectWindowProbe{w}.serverCard()->picker().set_selected(1); },
       2},
      {"sign-out", {mine}, [](ConnectWindow& w) { ConnectWindowProbe{w}.account().logout(); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.connects == 1) {  // signed in, the account's server at the service
      ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
      Service().AddAccount("ana@example.com", "token-1");
      fakes::FakeServer server;
      server.order_id = "o1";
      server.vpn_user_id = "42";
      server.wg_config = mine.Conf;
      Service().AddServer(server);
    }
    ConnectWindow& w = open(c.list);
    ConnectWindowProbe p{w};
    engine_->HoldConnects();
    press(w);
    ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connecting; }));
    c.act(w);
    // For the pick this waits for the second ConnectWith. For the sign-out the count is 1 already,
    // so only the end of the teardown is left to wait for.
    ASSERT_TRUE(time_.AdvanceUntil([&] {
      return engine_->ConnectCalls().size() == c.connects && !p.ending();
    })) << ::testing::PrintToString(engine_->Calls());
    letTicksPass();
    const auto calls = engine_->Calls();
    // Either form of teardown will do; what matters is that the held start was taken down.
    EXPECT_NE(std::find_if(calls.begin(), calls.end(),
                           [](const std::string& x) {
                             return x == "Disconnect" || x == "DisconnectKeepingBlock";
                           }),
              calls.end())
        << "nothing took the start down";
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ArmConsumerStaleGuard"), 0)
        << "the cancelled start armed its guard";
    EXPECT_EQ(engine_->Failure(), vpn::FailureNone) << "the cancelled start showed as a failure";
    EXPECT_EQ(engine_->ConnectCalls().size(), c.connects);
    if (c.connects == 2) {
      EXPECT_EQ(engine_->ConnectCalls()[1].conf, lab.Conf);
      EXPECT_EQ(p.connTunnel()->ID, lab.ID);
    } else {
      EXPECT_EQ(p.engine().State(), vpn::Disconnected);
      EXPECT_FALSE(sess_->IsLoggedIn());
    }
    // Lets the held starts answer late. A late answer must not lead to another connect, so the
    // count has to stay as it was.
    engine_->ReleaseConnects();
    letTicksPass();
    EXPECT_EQ(engine_->ConnectCalls().size(), c.connects);
    // The next case opens its own window and engine, so its call list starts empty.
    DropWindows();
  }
}

TEST_F(Connect, MissingEngineSaysSoAndStartsNothing) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  // Taken away after the window is up, so the press itself has to notice that the engine is gone.
  engine_->SetEngineAvailable(false);
  press(w);
  // Read without waiting: the text is set during the press. The call list stays empty too, so not
  // even SetDataProbe comes before this check.
  EXPECT_EQ(ConnectWindowProbe{w}.status()->get_text().raw(), T("conn.engineMissing"));
  letTicksPass();
  EXPECT_TRUE(engine_->Calls().empty());
}

TEST_F(Connect, FailedStartShowsConnectionFailed) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  engine_->SetConnectResult(Fail(Error("vpn: awg-quick up: exit status 1")));
  press(w);
  // The error comes back from the worker, hence the wait. An ordinary awg-quick error ends as the
  // generic failure, with the button ready for another press.
  ASSERT_TRUE(runUntil([&] { return engine_->Failure() == vpn::FailureGeneric; }));
  EXPECT_EQ(p.substatus()->get_text().raw(), T("conn.failed"));
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  testkit::Screenshot(w, "connect-failed");
}

TEST_F(Connect, GatewayPortalIsTheProbe) {
  const std::string conf =
      "# quarn-gateway: acme\n# quarn-portal: http://10.7.0.1:8080/\n"
      "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\n"
      "Address = 10.7.0.2/24\n[Peer]\nPublicKey = p\nAllowedIPs = 10.7.0.0/24\n";
  ConnectWindow& w = open({saved("imp:1", "Acme", conf)});
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_EQ(engine_->ConnectCalls()[0].probes, std::vector<std::string>{"10.7.0.1:8080"});
}

// Without a route the press still shows as connecting, but the start is only pending. The route's
// return is seen at a later tick of the wait, so time has to be advanced before ConnectWith comes.
TEST_F(Connect, OfflineStartWaitsForTheRoute) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  goOffline();
  press(w);
  EXPECT_TRUE(p.pendingStart());
  EXPECT_TRUE(p.connect()->has_css_class("quarn-connecting"));
  testkit::Screenshot(w, "connect-waiting-for-network");
  letTicksPass();
  EXPECT_TRUE(engine_->ConnectCalls().empty());
  goOnline();
  ASSERT_TRUE(time_.AdvanceUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_FALSE(p.pendingStart());
}

TEST_F(Connect, OfflineStartGivesUpAfterSixSeconds) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  goOffline();
  press(w);
  // Five seconds of outage, then ticks that look at it: still under the limit, so the wait must
  // hold.
  Machine().Clock().Advance(5s);
  letTicksPass();
  EXPECT_TRUE(p.pendingStart()) << "gave up before 6 s";
  // 5 s + 1 s reaches the limit, but the wait gives up only when a tick reads the clock, hence
  // AdvanceUntil.
  Machine().Clock().Advance(1s);
  ASSERT_TRUE(time_.AdvanceUntil([&] { return engine_->Failure() == vpn::FailureNoInternet; }));
  EXPECT_FALSE(p.pendingStart());
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  EXPECT_EQ(p.substatus()->get_text().raw(), T("conn.noInternet.tap"));
  EXPECT_TRUE(engine_->ConnectCalls().empty());
}

TEST_F(Connect, NetworkCheckShowsOfflineOnlyAfterSixSeconds) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  goOffline();
  // The first check without a route starts the count. The check at 5 s still shows the plain
  // disconnected text, and the one at 6 s shows no internet.
  w.tickNetwork();
  Machine().Clock().Advance(5s);
  w.tickNetwork();
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), T("conn.disconnected")) << "a short outage";
  Machine().Clock().Advance(1s);
  w.tickNetwork();
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), T("conn.noInternet"));

  // Set by hand, as a start that gave up would leave it, to show that a check with a route clears
  // the failure as well as the card's text.
  engine_->SetFailure(vpn::FailureNoInternet);
  goOnline();
  w.tickNetwork();
  EXPECT_EQ(engine_->Failure(), vpn::FailureNone) << "the first check with a route clears it";
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), T("conn.disconnected"));
  EXPECT_EQ(p.substatus()->get_text().raw(), "");
}

TEST_F(Connect, CancelledWaitNeverStartsTheOldProfile) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("a.example.net")),
                           saved("imp:2", "Lab", confFor("b.example.net"))});
  ConnectWindowProbe p{w};
  goOffline();
  press(w);  // a wait for Office
  press(w);  // cancelled
  EXPECT_FALSE(p.pendingStart());
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  // Nothing runs or waits at this point, so the pick only changes the selection.
  p.serverCard()->picker().set_selected(1);
  press(w);  // a wait for Lab, within the old wait's tick
  EXPECT_TRUE(p.pendingStart());
  goOnline();
  ASSERT_TRUE(time_.AdvanceUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  // Gives a leftover timer of the first wait its chance to fire before the calls are counted
  // again.
  letTicksPass();
  ASSERT_EQ(engine_->ConnectCalls().size(), 1u);
  EXPECT_EQ(engine_->ConnectCalls()[0].conf, confFor("b.example.net"))
      << "the cancelled wait's timer started its own profile";
}

TEST_F(Connect, RefreshDroppedForAnotherSelectionEndsThePendingStart) {
  ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
  testkit::Gate answer;
  // Holds the refresh open until the test has changed the selection. The handler has its own copy
  // of the gate, which Open() on the local one releases, and the 10 s bound keeps a failed test
  // from hanging the server.
  Service().Handle("GET", "vpn/users/42/wg-config",
                   [&, answer](const httplib::Request&, httplib::Response& res) {
                     answer.Wait(10s);
                     res.set_content(confFor("new.example.net"), "text/plain");
                   });
  ConnectWindow& w =
      open({saved("acct:42", "Paris", confFor("paris.example.net"), tunnels::kSourceAccount),
            saved("imp:1", "Office", confFor("vpn.example.net"))});
  ConnectWindowProbe p{w};
  // With no earlier selection stored, the first profile in the list is selected; the refresh is
  // for this account profile.
  ASSERT_EQ(p.selectedID(), "acct:42");
  press(w);
  EXPECT_TRUE(p.pendingStart()) << "the refresh before the connect";
  EXPECT_TRUE(p.connect()->has_css_class("quarn-connecting"));
  // Selected without a pick (a pick would switch servers), as an import or a sync does.
  w.selectTunnel("imp:1");
  ASSERT_EQ(p.selectedID(), "imp:1");
  answer.Open();
  // The answer belongs to a profile that is no longer selected, so it must clear the pending start
  // and connect neither Paris nor Office.
  ASSERT_TRUE(runUntil([&] { return !p.pendingStart(); }));
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  letTicksPass();
  EXPECT_TRUE(engine_->ConnectCalls().empty());
}

TEST_F(Connect, RefreshBeforeAConnectUsesTheNewConfig) {
  ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
  Service().Handle("GET", "vpn/users/42/wg-config",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(confFor("new.example.net"), "text/plain");
                   });
  ConnectWindow& w =
      open({saved("acct:42", "Paris", confFor("paris.example.net"), tunnels::kSourceAccount)});
  press(w);
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  // The fetched config is used for this very connect and also saved over the old one, all from a
  // single request.
  EXPECT_EQ(engine_->ConnectCalls()[0].conf, confFor("new.example.net"));
  EXPECT_EQ(ConnectWindowProbe{w}.store().Get("acct:42")->Conf, confFor("new.example.net"));
  EXPECT_EQ(Service().Count("GET", "vpn/users/42/wg-config"), 1u);
}

// The refresh is decided at the press. With no route then, it is left out and not made up for when
// the route returns, so the saved config is started and the service sees no request.
TEST_F(Connect, WithoutARouteTheRefreshIsSkipped) {
  ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
  Service().Handle("GET", "vpn/users/42/wg-config",
                   [&](const httplib::Request&, httplib::Response& res) {
                     res.set_content(confFor("new.example.net"), "text/plain");
                   });
  ConnectWindow& w =
      open({saved("acct:42", "Paris", confFor("paris.example.net"), tunnels::kSourceAccount)});
  goOffline();
  press(w);
  goOnline();
  ASSERT_TRUE(time_.AdvanceUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_EQ(engine_->ConnectCalls()[0].conf, confFor("paris.example.net"));
  EXPECT_EQ(Service().Count("GET", "vpn/users/42/wg-config"), 0u);
}

TEST_F(Connect, PickerSelectsAndReloadFallsBackToTheFirst) {
  ConnectWindow& w = open({saved("imp:1", "Office", confFor("a.example.net")),
                           saved("imp:2", "Lab", confFor("b.example.net")),
                           saved("imp:3", "Cabin", confFor("c.example.net"))});
  ConnectWindowProbe p{w};
  ASSERT_TRUE(p.serverCard()->picker().get_visible());
  EXPECT_EQ(p.selectedID(), "imp:1");
  // Positions count from 0, so 2 is the third profile, Cabin. A pick also becomes the stored last
  // selected, and the card shows the endpoint's host without its port.
  p.serverCard()->picker().set_selected(2);
  EXPECT_EQ(p.selectedID(), "imp:3");
  EXPECT_EQ(p.store().LastSelected(), "imp:3");
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Cabin");
  EXPECT_EQ(p.serverCard()->endpoint().get_text().raw(), "c.example.net");

  // imp:3 is both the current and the last selected profile, so removing it leaves reload() only
  // the first in the list to fall back on.
  ASSERT_TRUE(p.store().Remove("imp:3"));
  w.reload();
  EXPECT_EQ(p.selectedID(), "imp:1") << "neither the selection nor the last selected is listed";
  EXPECT_EQ(p.serverCard()->picker().get_selected(), 0u);
  EXPECT_EQ(p.serverCard()->picker().get_model()->get_n_items(), 2u);
  p.store().SetLastSelected("imp:2");
  ASSERT_TRUE(p.store().Remove("imp:1"));
  w.reload();
  EXPECT_EQ(p.selectedID(), "imp:2");
  EXPECT_FALSE(p.serverCard()->picker().get_visible()) << "one profile left";
}

}  // namespace
}  // namespace quarn::ui
