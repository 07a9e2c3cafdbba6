// The kill-switch row, its confirmation and the banner under Xvfb against the fake
// engine: turning on asks first and only a granted prompt keeps it on, turning off takes
// down a tunnel that is not up, and the banner shows while the block stands.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/settings.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/window/connect.hpp"
#include "vpn/fake_machine.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;

// Each test works on one saved profile, "imp:1", and looks texts up in English unless it switches
// language. engine_ is null until open() has run, so startLive() and calls() may be used only
// after it.
class KillSwitch : public testkit::GuiTest {
 protected:
  // The profile is saved before the launch so the window has something to select. The last engine
  // in the list is taken anew each time, so a test that opens a second window counts that window's
  // calls from zero.
  ConnectWindow& open() {
    SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  // Starts the selected profile and lets the engine report `state`.
  void startLive(ConnectWindow& w, vpn::State state) {
    // Waits for exactly one connect, so it fits only the first start on an engine. A failed ASSERT
    // leaves just this helper; the calling test runs on.
    testkit::Click(ConnectWindowProbe{w}.connect());
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    engine_->FireState(state);
    // The fired state matters only once the window's own view of the engine has it. The drain
    // after it runs what is still queued, so callers can look at the widgets directly.
    ASSERT_TRUE(runUntil([&] { return ConnectWindowProbe{w}.engine().State() == state; }));
    testkit::drainMainLoop();
  }
  Gtk::Window* confirmation(ConnectWindow& w) const {
    for (Gtk::Window* x : Gtk::Window::list_toplevels()) {
      // The title is compared with the English text, so this finds nothing after a language
      // change. Null means "never opened" as well as "already closed", which is why tests that
      // answer the question assert non-null first.
      if (x != &w && x->get_visible() && x->get_title().raw() == en_.T("ks.confirm.title"))
        return x;
    }
    return nullptr;
  }
  int calls(const std::string& name) const {
    int n = 0;
    // The whole entry has to match, argument included, so "SetKillSwitch on" and "SetKillSwitch
    // off" are counted apart.
    for (const std::string& c : engine_->Calls()) n += c == name ? 1 : 0;
    return n;
  }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
};

// Both cases press the same button and only the engine's answer differs. Granted must leave the
// stored setting, the switch and the summary on; refused must leave all three off, though the
// engine was asked once either way.
TEST_F(KillSwitch, TurningOnAsksFirstAndKeepsOnlyWhatTheEngineHolds) {
  struct Case {
    const char* name;
    bool refused;
  };
  for (const Case c : {Case{"granted", false}, Case{"refused", true}}) {
    SCOPED_TRACE(c.name);
    ConnectWindow& w = open();
    ConnectWindowProbe p{w};
    startLive(w, vpn::Connected);
    if (c.refused) engine_->SetKillSwitchResult(std::unexpected(Error("pkexec: not authorized")));
    w.openDrawer();
    // Plays the user's flip: GTK emits state-set for a programmatic change too, so the row's
    // handler runs as it would for a click.
    p.killSwitchSetting().row()->switchWidget().set_active(true);
    EXPECT_FALSE(p.killSwitchSetting().row()->switchWidget().get_active())
        << "on only once the change is made";
    Gtk::Window* ask = confirmation(w);
    ASSERT_NE(ask, nullptr);
    EXPECT_TRUE(ask->get_modal());
    EXPECT_EQ(ask->get_transient_for(), &w);
    EXPECT_FALSE(config::KillSwitchOn("imp:1")) << "nothing stored before the answer";
    if (!c.refused) testkit::Screenshot(*ask, "killswitch-confirm");
    testkit::Click(testkit::FindButton(*ask, en_.T("ks.confirm.on")));
    // No further wait follows, so the checks below also expect the engine call and the stored
    // setting to be settled by the time the dialog is gone.
    ASSERT_TRUE(runUntil([&] { return confirmation(w) == nullptr; }));
    EXPECT_EQ(calls("SetKillSwitch on"), 1);
    EXPECT_EQ(calls("SetKillSwitch off"), 0);
    EXPECT_EQ(calls("Disconnect"), 0);
    EXPECT_EQ(config::KillSwitchOn("imp:1"), !c.refused);
    EXPECT_EQ(p.killSwitchSetting().row()->switchWidget().get_active(), !c.refused);
    EXPECT_EQ(p.killSwitchSetting().row()->summary().get_text().raw(),
              en_.T(c.refused ? "ks.summary.off" : "ks.summary.on"));
    if (!c.refused) {
      // A revealer reports its child as revealed only when the transition has ended; an earlier
      // screenshot would catch the drawer half open.
      ASSERT_TRUE(runUntil([&] { return p.drawer()->get_child_revealed(); }));
      testkit::Screenshot(w, "killswitch-row");
    }
    (void)config::SetKillSwitch("imp:1", false);
    // The next round launches its own window and engine. The setting lives outside the window and
    // would survive this, hence the reset to off just above.
    DropWindows();
  }
}

// Closing the question by key has to count as a no. No tunnel is started here, so this also shows
// that the question is asked while disconnected.
TEST_F(KillSwitch, EscapeInTheConfirmationChangesNothing) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  p.killSwitchSetting().row()->switchWidget().set_active(true);
  Gtk::Window* ask = confirmation(w);
  ASSERT_NE(ask, nullptr);
  // A GTK switch has two values: active is where the handle stands, state is what the backend
  // confirmed. While the question is open, state must still be off.
  EXPECT_FALSE(p.killSwitchSetting().row()->switchWidget().get_state());
  EXPECT_TRUE(testkit::PressKey(*ask, GDK_KEY_Escape));
  ASSERT_TRUE(runUntil([&] { return confirmation(w) == nullptr; }));
  EXPECT_FALSE(p.killSwitchSetting().row()->switchWidget().get_active());
  EXPECT_FALSE(config::KillSwitchOn("imp:1"));
  EXPECT_EQ(calls("SetKillSwitch on"), 0);
  EXPECT_EQ(calls("SetKillSwitch off"), 0) << "the switch snapping back is no change";
}

TEST_F(KillSwitch, TurningOffTakesDownOnlyATunnelThatIsNotUp) {
  struct Case {
    const char* name;
    vpn::State state;
    bool disconnects;
  };
  for (const Case c :
       {Case{"reconnecting", vpn::Connecting, true}, Case{"connected", vpn::Connected, false}}) {
    SCOPED_TRACE(c.name);
    // Stored before the window opens, so the row starts switched on and the connect below carries
    // the kill switch flag.
    ASSERT_TRUE(config::SetKillSwitch("imp:1", true));
    ConnectWindow& w = open();
    ConnectWindowProbe p{w};
    EXPECT_TRUE(p.killSwitchSetting().row()->switchWidget().get_active());
    startLive(w, c.state);
    EXPECT_TRUE(engine_->ConnectCalls()[0].killSwitch);
    p.killSwitchSetting().row()->switchWidget().set_active(false);
    EXPECT_EQ(confirmation(w), nullptr) << "turning off asks nothing";
    EXPECT_FALSE(config::KillSwitchOn("imp:1"));
    EXPECT_EQ(calls("SetKillSwitch off"), 1);
    if (c.disconnects) {
      // The disconnect may arrive after the toggle has returned, so this case waits for it. The
      // opposite case drains the loop first, so that a queued disconnect would be counted before
      // zero is expected.
      EXPECT_TRUE(runUntil([&] { return calls("Disconnect") == 1; }));
    } else {
      testkit::drainMainLoop();
      EXPECT_EQ(calls("Disconnect"), 0);
      EXPECT_EQ(p.engine().State(), vpn::Connected);
    }
    DropWindows();
  }
}

TEST_F(KillSwitch, ALanguageChangeRebuildsTheRowAndBannerWiredToTheSetting) {
  ASSERT_TRUE(config::SetKillSwitch("imp:1", true));
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  startLive(w, vpn::Connected);
  // The block is marked as held before the state is fired, so it already stands when the window
  // handles the disconnect and decides about the banner.
  engine_->SetKillSwitchHeld(true);
  engine_->FireState(vpn::Disconnected);
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.killSwitchSetting().banner()); }));
  // From here on the row and banner are fetched through the probe again, because a reference taken
  // earlier could point at a widget the rebuild replaced.
  w.applyLanguage("fr");
  const i18n::Translator fr = i18n::New("fr");
  EXPECT_TRUE(p.killSwitchSetting().row()->switchWidget().get_active());
  EXPECT_EQ(p.killSwitchSetting().row()->summary().get_text().raw(), fr.T("ks.summary.on"));
  ASSERT_TRUE(testkit::Shown(*p.killSwitchSetting().banner()));
  EXPECT_EQ(p.killSwitchSetting().banner()->body().get_text().raw(), fr.T("ks.blocked.banner"));
  // Pressing the rebuilt button proves more than its text: the new banner must still reach the
  // setting, and the new row must follow.
  testkit::Click(testkit::FindButton(*p.killSwitchSetting().banner(), fr.T("ks.blocked.turnoff")));
  EXPECT_FALSE(config::KillSwitchOn("imp:1"));
  EXPECT_EQ(calls("SetKillSwitch off"), 1);
  EXPECT_FALSE(p.killSwitchSetting().row()->switchWidget().get_active());
  EXPECT_EQ(p.killSwitchSetting().row()->summary().get_text().raw(), fr.T("ks.summary.off"));
}

TEST_F(KillSwitch, BannerWhileTheBlockHoldsTrafficAndItsWayOut) {
  ASSERT_TRUE(config::SetKillSwitch("imp:1", true));
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  // The setting alone is not enough for the banner; it comes below, once the tunnel is down while
  // the block is held.
  EXPECT_FALSE(p.killSwitchSetting().banner()->get_visible());
  startLive(w, vpn::Connected);
  engine_->SetKillSwitchHeld(true);
  engine_->FireState(vpn::Disconnected);
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*p.killSwitchSetting().banner()); }));
  EXPECT_EQ(p.killSwitchSetting().banner()->body().get_text().raw(), en_.T("ks.blocked.banner"));
  testkit::Screenshot(w, "killswitch-banner-blocked");

  // The banner's way out asks no confirmation: engine, stored setting and banner are checked right
  // after the click, with no wait between.
  testkit::Click(testkit::FindButton(*p.killSwitchSetting().banner(), en_.T("ks.blocked.turnoff")));
  EXPECT_EQ(calls("SetKillSwitch off"), 1);
  EXPECT_FALSE(config::KillSwitchOn("imp:1"));
  EXPECT_FALSE(p.killSwitchSetting().banner()->get_visible());
}

TEST_F(KillSwitch, BlockLeftByAnEarlierRunGoesAtStartAndNoBannerStays) {
  // An ofstream creates no directories and fails silently. Without this line there might be no
  // marker at all, and the check that it is gone would prove nothing.
  std::filesystem::create_directories(std::filesystem::path(Machine().MarkerPath()).parent_path());
  // The temporary stream closes at the end of the statement, so the marker is fully written before
  // the window launches.
  std::ofstream(Machine().MarkerPath()) << "boot-a\n";
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  testkit::drainMainLoop();
  EXPECT_FALSE(std::filesystem::exists(Machine().MarkerPath())) << "removed while nothing runs";
  EXPECT_FALSE(testkit::Shown(*p.killSwitchSetting().banner()));
}

TEST_F(KillSwitch, NoInternetBannerWhileWaitingBehindTheBlock) {
  ASSERT_TRUE(config::SetKillSwitch("imp:1", true));
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  startLive(w, vpn::Connecting);
  Machine().SetNetwork("", "");
  // The first tick sees the network gone; the second, six seconds later on the machine's fake
  // clock, sees that it stayed gone. The banner is checked only after both.
  w.tickNetwork();
  Machine().Clock().Advance(std::chrono::seconds(6));
  w.tickNetwork();
  ASSERT_TRUE(testkit::Shown(*p.killSwitchSetting().banner()));
  EXPECT_EQ(p.killSwitchSetting().banner()->body().get_text().raw(), en_.T("ks.noInternet.banner"));
  testkit::Screenshot(w, "killswitch-banner-no-internet");

  testkit::Click(
      testkit::FindButton(*p.killSwitchSetting().banner(), en_.T("ks.blocked.reconnect")));
  // startLive() made the first connect and its tunnel is still connecting, so the banner's button
  // has to bring the count from one to two.
  EXPECT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
}

TEST_F(KillSwitch, ToggleDuringAStartReachesTheEngineOnceTheStartIsBack) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  // Held before the click, so the start stays in flight while the switch is flipped and confirmed.
  engine_->HoldConnects();
  testkit::Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connecting; }));
  w.openDrawer();
  p.killSwitchSetting().row()->switchWidget().set_active(true);
  Gtk::Window* ask = confirmation(w);
  ASSERT_NE(ask, nullptr);
  testkit::Click(testkit::FindButton(*ask, en_.T("ks.confirm.on")));
  testkit::drainMainLoop();
  EXPECT_TRUE(config::KillSwitchOn("imp:1")) << "the setting is stored at once";
  EXPECT_EQ(calls("SetKillSwitch on"), 0) << "a block change raced the running start";
  engine_->ReleaseConnects();
  ASSERT_TRUE(runUntil([&] { return calls("SetKillSwitch on") == 1; }));
  // Being the last call, with one connect and no disconnect in all, shows the block was added to
  // the running tunnel and not through a restart.
  EXPECT_EQ(engine_->Calls().back(), "SetKillSwitch on");
  EXPECT_EQ(calls("Disconnect"), 0);
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u);
}

TEST_F(KillSwitch, BannerReconnectDuringAStartStartsNoSecondOne) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  engine_->HoldConnects();
  testkit::Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connecting; }));
  testkit::Click(
      testkit::FindButton(*p.killSwitchSetting().banner(), en_.T("ks.blocked.reconnect")));
  // Nothing can be waited for when nothing should happen, so the loop simply runs for 300 ms of
  // real time. The predicate only marks the time, hence the unused result.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  runUntil([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u) << "a second start ran beside the first";
  engine_->ReleaseConnects();
  // This call serves as the sign that the released start has come back; only then is a press of
  // Reconnect expected to work.
  ASSERT_TRUE(runUntil([&] { return calls("ArmConsumerStaleGuard") == 1; }));
  testkit::drainMainLoop();
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u);
  // Once the start is back, the banner's Reconnect starts again.
  testkit::Click(
      testkit::FindButton(*p.killSwitchSetting().banner(), en_.T("ks.blocked.reconnect")));
  EXPECT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 2; }));
}

}  // namespace
}  // namespace quarn::ui
