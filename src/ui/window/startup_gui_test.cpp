// The window's start against the fake engine: a tunnel of an earlier run adopted or
// dropped, the connect on launch after that teardown, the update link and a quit with
// nothing up.
#include <gtest/gtest.h>
#include <gtkmm/linkbutton.h>

#include <algorithm>

#include "config/settings.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using testkit::runUntil;

bool has(const std::vector<std::string>& calls, const std::string& name) {
  return std::find(calls.begin(), calls.end(), name) != calls.end();
}

class Startup : public testkit::GuiTest {
 protected:
  ConnectWindow& open() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  void connectOnLaunch() {
    ASSERT_TRUE(config::UpdateSettings([](config::Settings& s) { s.ConnectOnLaunch = true; }));
  }
  // Runs the main loop a while, so that a step that should not happen had its chance.
  void settle() {
    auto until = std::chrono::steady_clock::now() + 300ms;
    runUntil([&] { return std::chrono::steady_clock::now() > until; });
  }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
};

TEST_F(Startup, AdoptsTheRunningTunnelOfASavedProfile) {
  tunnels::SavedTunnel home = testkit::ImportedProfile("imp:1", "Home", "home.example.net");
  tunnels::SavedTunnel office = testkit::ImportedProfile("imp:2", "Office", "vpn.example.net");
  SaveProfiles({home, office});
  connectOnLaunch();
  testkit::FakeEngine::SetStartExisting({office.Conf, true});
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  EXPECT_EQ(p.selectedID(), "imp:2");
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Office");
  settle();
  EXPECT_TRUE(has(engine_->Calls(), "Adopt"));
  EXPECT_TRUE(engine_->ConnectCalls().empty()) << "a second connect on launch";
  EXPECT_FALSE(has(engine_->Calls(), "StartDropExisting"));
  testkit::Screenshot(w, "startup-adopted");
}

// Once per process: the adoption runs with the first window only.
TEST_F(Startup, AnAdoptionWhoseBlockFailedShowsTheKillSwitchOff) {
  tunnels::SavedTunnel office = testkit::ImportedProfile("imp:2", "Office", "vpn.example.net");
  SaveProfiles({office});
  ASSERT_TRUE(config::SetKillSwitch(office.ID, true));
  testkit::FakeEngine::SetStartExisting({office.Conf, true});
  testkit::FakeEngine::SetStartKillSwitchResult(Fail(Error("vpn: pkexec: exit status 126")));
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  EXPECT_TRUE(has(engine_->Calls(), "Adopt"));
  EXPECT_FALSE(engine_->KillSwitchHeld());
  EXPECT_FALSE(p.killSwitchSetting().row()->switchWidget().get_active())
      << "the row says what the engine holds";
  EXPECT_EQ(p.killSwitchSetting().row()->summary().get_text().raw(),
            i18n::New("en").T("ks.summary.off"));
  EXPECT_FALSE(config::KillSwitchOn(office.ID));
}

TEST_F(Startup, ForeignTunnelGoesAndTheConnectOnLaunchWaitsForIt) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  connectOnLaunch();
  testkit::FakeEngine::SetStartExisting({"[Interface]\nAddress = 10.9.0.2/32\n", true}, true);
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(has(engine_->Calls(), "StartDropExisting"));
  settle();
  // A press during the teardown does nothing either.
  testkit::Click(p.connect());
  settle();
  EXPECT_TRUE(engine_->ConnectCalls().empty()) << "a connect raced the leftover teardown";
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));

  engine_->ReleaseDrop();
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  std::vector<std::string> calls = engine_->Calls();
  EXPECT_LT(std::find(calls.begin(), calls.end(), "DropExisting done"),
            std::find(calls.begin(), calls.end(), "ConnectWith"));
  EXPECT_FALSE(has(calls, "Adopt"));
  settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), 1u);
}

// With nothing left by an earlier run, the connect on launch follows the window's start
// steps at once: none of them is a word of the user's.
TEST_F(Startup, ConnectOnLaunchStartsTheSelectedProfile) {
  const tunnels::SavedTunnel office = testkit::ImportedProfile("imp:1", "Office");
  SaveProfiles({office});
  connectOnLaunch();
  open();
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
  EXPECT_EQ(engine_->ConnectCalls()[0].conf, office.Conf);
  EXPECT_FALSE(has(engine_->Calls(), "StartDropExisting"));
}

// The connect on launch that waits for the teardown of an earlier run's tunnel starts only
// when the user said nothing newer meanwhile: a pick or a sign-out ends it.
class LaunchAfterDrop : public Startup, public ::testing::WithParamInterface<const char*> {};

TEST_P(LaunchAfterDrop, StartsOnlyWhenTheUserSaidNothingNewer) {
  const std::string act = GetParam();
  const tunnels::SavedTunnel office = testkit::ImportedProfile("imp:1", "Office");
  SaveProfiles({office, testkit::ImportedProfile("imp:2", "Lab", "lab.example.net")});
  if (act == "SignOut") {
    ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
    Service().AddAccount("ana@example.com", "token-1");
  }
  connectOnLaunch();
  testkit::FakeEngine::SetStartExisting({"[Interface]\nAddress = 10.9.0.2/32\n", true}, true);
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(has(engine_->Calls(), "StartDropExisting"));
  // The connect on launch is decided and waits for the teardown.
  ASSERT_TRUE(runUntil([&] { return p.launchHeld(); }));
  ASSERT_EQ(p.selectedID(), office.ID);
  if (act == "Pick") p.serverCard()->picker().set_selected(1);
  if (act == "SignOut") p.account().logout();

  engine_->ReleaseDrop();
  if (act == "Nothing") {
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    EXPECT_EQ(engine_->ConnectCalls()[0].conf, office.Conf);
    return;
  }
  // The teardown's end decides the connect on launch at once.
  ASSERT_TRUE(runUntil([&] { return !p.ending(); }));
  testkit::settle();
  EXPECT_TRUE(engine_->ConnectCalls().empty()) << "the connect on launch outlived a newer word";
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
}

INSTANTIATE_TEST_SUITE_P(Startup, LaunchAfterDrop, ::testing::Values("Nothing", "Pick", "SignOut"),
                         [](const auto& info) { return std::string(info.param); });

TEST_F(Startup, QuitWithNothingUpTakesNothingDown) {
  SaveProfiles({testkit::ImportedProfile("imp:1", "Office")});
  open();
  Shutdown();
  EXPECT_FALSE(has(engine_->Calls(), "Disconnect"));
  EXPECT_EQ(liveWindow(), nullptr);
}

TEST_F(Startup, NewerReleaseShowsTheUpdateLink) {
  testkit::NewerReleaseSite site;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return p.update()->get_visible(); }));
  gboolean handled = FALSE;
  g_signal_emit_by_name(p.update()->gobj(), "activate-link", &handled);
  ASSERT_TRUE(runUntil([&] { return !CallsOf("xdg-open").empty(); }));
  EXPECT_EQ(CallsOf("xdg-open").back(), "https://download.example/quarn-9.deb");
}

}  // namespace
}  // namespace quarn::ui
