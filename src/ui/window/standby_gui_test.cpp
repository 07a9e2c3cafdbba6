// The standby notice and the consumer stale guard under Xvfb against the fake engine and
// a fake notification server on the private bus.
#include <gtest/gtest.h>

#include "gui/fake_notify.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/window/connect.hpp"
#include "vpn/fake_machine.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;
using Helper = vpn::FakeMachine::Helper;

class Standby : public testkit::GuiTest {
 protected:
  // Takes a profile to Connected by hand: the click starts the connect, and the fake engine
  // reports the state only when FireState tells it to. The profile must be a consumer one. A
  // gateway tunnel arms neither of the two guards waited for here, so its test goes through these
  // steps itself.
  ConnectWindow& connected(const tunnels::SavedTunnel& t) {
    SaveProfiles({t});
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    testkit::Click(ConnectWindowProbe{w}.connect());
    // Which guard is armed depends on the standby helper, so either one will do. This is an EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(runUntil([&] { return has("ArmStandby") || has("ArmConsumerStaleGuard"); }));
    engine_->FireState(vpn::Connected);
    testkit::drainMainLoop();
    return w;
  }
  // The message may stand in the main window or in a window of its own.
  static bool shown(const std::string& text) {
    return testkit::FindLabelInWindows(text) != nullptr;
  }
  // Exact match over all the calls engine_ has recorded, so a call once made stays true. A
  // negative check therefore says that it was not made at any time up to now.
  bool has(const std::string& call) const {
    for (const std::string& c : engine_->Calls()) {
      if (c == call) return true;
    }
    return false;
  }

  testkit::FakeNotifications notes_;
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
};

// The two cases differ only in the server's host, which is enough for the notice to take the home
// wording; the title stays the same.
TEST_F(Standby, EnteringSendsTheNoticeAndLeavingWithdrawsIt) {
  struct Case {
    const char* name;
    std::string host;
    const char* bodyKey;
  };
  const Case cases[] = {
      {"a server", "vpn.example.net", "conn.standby.hint"},
      {"a home", "home-ann.example.net", "home.conn.standby.hint"},
  };
  // Set before connecting, because the choice between standby and the plain stale guard is made
  // when the guard is armed.
  Machine().SetHelper(Helper::Standby, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    connected(testkit::ImportedProfile("imp:1", "Office", c.host));
    EXPECT_TRUE(has("ArmStandby"));
    // notes_ lives through both cases, so the count is compared with its value before this step
    // and not with 1.
    const size_t before = notes_.Sent().size();
    engine_->FireStandby(true);
    ASSERT_TRUE(runUntil([&] { return notes_.Sent().size() == before + 1; }));
    testkit::SentNote n;
    ASSERT_TRUE(notes_.Has("quarn-standby", &n));
    EXPECT_EQ(n.title, en_.T("conn.reconnecting"));
    EXPECT_EQ(n.body, en_.T(c.bodyKey));
    EXPECT_FALSE(n.withdrawn);
    engine_->FireStandby(false);
    // The withdrawal is posted to the main loop, so the note is looked up afresh at each pass
    // until its flag turns. It is still found under its id after that.
    ASSERT_TRUE(runUntil([&] { return notes_.Has("quarn-standby", &n) && n.withdrawn; }));
    EXPECT_FALSE(has("Disconnect")) << "standby keeps the tunnel";
    DropWindows();
  }
}

TEST_F(Standby, ANoticeOvertakenByTheTunnelsEndOrByLeavingStandbyIsNotSent) {
  struct Case {
    const char* name;
    bool disconnect;  // else the engine leaves standby before the notice is handled
  };
  Machine().SetHelper(Helper::Standby, true);
  for (const Case c : {Case{"the user disconnects", true}, Case{"standby is over", false}}) {
    SCOPED_TRACE(c.name);
    ConnectWindow& w = connected(testkit::ImportedProfile("imp:1", "Office"));
    // Control: a notice nothing overtook is sent.
    size_t before = notes_.Sent().size();
    engine_->FireStandby(true);
    ASSERT_TRUE(runUntil([&] { return notes_.Sent().size() == before + 1; }));
    engine_->FireStandby(false);
    // Standby() tells what the engine holds; the drain after it lets the window handle the leaving
    // too, so nothing of the control round is left when the count is taken again.
    ASSERT_TRUE(runUntil([&] { return !engine_->Standby(); }));
    testkit::drainMainLoop();

    before = notes_.Sent().size();
    // A held disconnect keeps the teardown open while the queued notice is handled, so the case
    // meets a tunnel that is ending and not one already gone.
    if (c.disconnect) engine_->HoldDisconnects();
    // Both on their way before the window's loop runs again.
    engine_->FireStandby(true);
    if (c.disconnect) {
      testkit::Click(ConnectWindowProbe{w}.connect());
      ASSERT_TRUE(runUntil([&] { return has("Disconnect"); }));
      testkit::drainMainLoop();
      engine_->ReleaseDisconnects();
      ASSERT_TRUE(runUntil([&] { return engine_->State() == vpn::Disconnected; }));
    } else {
      // By the time the first report is handled the engine is out of standby again, so onStandby
      // treats it as a leaving and sends nothing.
      engine_->FireStandby(false);
    }
    testkit::drainMainLoop();
    // An unchanged count means something only after a late notice has had its chance to arrive.
    notes_.Settle(G_APPLICATION(App()->gobj()));
    EXPECT_EQ(notes_.Sent().size(), before);
    DropWindows();
  }
}

TEST_F(Standby, StaleTunnelIsTakenDownWithTheDroppedNotice) {
  ConnectWindow& w = connected(testkit::ImportedProfile("imp:1", "Office"));
  EXPECT_TRUE(has("ArmConsumerStaleGuard")) << "no standby helper: the stale guard";
  EXPECT_FALSE(has("ArmStandby"));
  EXPECT_EQ(engine_->StaleWindow(), std::chrono::seconds(240));
  // Stands for the window having run out, so the test does not wait 240 seconds. The disconnect
  // may come by way of a config refresh, hence the wait below.
  engine_->FireStale();
  ASSERT_TRUE(runUntil([&] { return has("Disconnect"); }));
  ASSERT_TRUE(runUntil([&] { return shown(en_.T("ks.dropped.notice")); }));
  EXPECT_TRUE(shown(en_.T("conn.disconnected")));
  // A window that is not in front also gets the desktop notice.
  if (!w.is_active()) {
    EXPECT_TRUE(runUntil([&] { return notes_.Has("quarn-mfa"); }));
  }
  testkit::Screenshot(w, "stale-dropped");
}

// Each case leaves one reason to do nothing: in the first the tunnel is not down but the block is
// held, in the second nothing is held but the tunnel is already down.
TEST_F(Standby, StaleReportBehindTheKillSwitchOrAfterTheEndDoesNothing) {
  struct Case {
    const char* name;
    bool held;
    vpn::State state;
  };
  for (const Case c : {Case{"kill switch holds", true, vpn::Connecting},
                       Case{"already down", false, vpn::Disconnected}}) {
    SCOPED_TRACE(c.name);
    connected(testkit::ImportedProfile("imp:1", "Office"));
    engine_->SetKillSwitchHeld(c.held);
    engine_->FireState(c.state);
    engine_->FireStale();
    testkit::drainMainLoop();
    // The second drain gives work posted during the first its turn, so a late disconnect would
    // still show.
    testkit::drainMainLoop();
    EXPECT_FALSE(has("Disconnect"));
    DropWindows();
  }
}

TEST_F(Standby, GatewayTunnelGetsOnlyItsOwnStaleGuard) {
  // With the helper present, a missing ArmStandby can only come from the profile being a
  // gateway's, not from the machine lacking standby.
  Machine().SetHelper(Helper::Standby, true);
  tunnels::SavedTunnel gw = testkit::ImportedProfile("imp:gw", "Acme");
  gw.Conf =
      "# quarn-gateway: acme\n# quarn-portal: http://10.7.0.1:8080/\n"
      "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\n"
      "Address = 10.7.0.2/24\n[Peer]\nPublicKey = p\nAllowedIPs = 10.7.0.0/24\n";
  SaveProfiles({gw});
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  engine_ = Engines().back();
  testkit::Click(ConnectWindowProbe{w}.connect());
  // Waits for the connect call itself, since no consumer guard will be armed to wait for.
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  engine_->FireState(vpn::Connected);
  testkit::drainMainLoop();
  EXPECT_FALSE(has("ArmStandby"));
  EXPECT_FALSE(has("ArmConsumerStaleGuard"));

  ConnectWindowProbe{w}.tunnel().armStaleGuard();
  EXPECT_TRUE(has("ArmStaleGuard"));
  EXPECT_EQ(engine_->StaleWindow(), std::chrono::seconds(240));
  // The guard was armed with a function and not a number, so the same arming now answers 600
  // seconds, the 10 minutes of the stay-connected preference.
  stayFlag().store(true);
  EXPECT_EQ(engine_->StaleWindow(), std::chrono::seconds(600)) << "read at each check";
  // The flag is not a member of the fixture, so the test puts it back itself.
  stayFlag().store(false);

  engine_->FireStale();
  ASSERT_TRUE(runUntil([&] { return has("Disconnect"); }));
  EXPECT_TRUE(runUntil([&] { return shown(en_.T("stay.endedUnreachable")); }));
}

}  // namespace
}  // namespace quarn::ui
