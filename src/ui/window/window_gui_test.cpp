// The main window under Xvfb: its widget trees, what each screen shows, the drawer, the
// environment switch, closing and the engine's callbacks.
#include <gtest/gtest.h>
#include <gtkmm/checkbutton.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/popover.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "config/language.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/kit.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/base/rules.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;
using testkit::Shown;

tunnels::SavedTunnel profile(const std::string& id, const std::string& label,
                             const std::string& host) {
  return testkit::ImportedProfile(id, label, host);
}

// Tests here fill the stores first and call open() after, so the window meets the profiles and the
// session at launch. Expected texts are looked up through a translator and not spelled out, which
// keeps a change of wording from failing them.
class Window : public testkit::GuiTest {
 protected:
  ConnectWindow& open() { return Launch(App(), config::Config{}, sess_); }
  ConnectWindowProbe probe(ConnectWindow& w) { return {w}; }
  void saveProfiles(const std::vector<tunnels::SavedTunnel>& list) { SaveProfiles(list); }
  // An empty `email` stands for a session without an address, and an empty `had` for a
  // subscription not known. A failed ASSERT leaves only this helper: the calling test runs on.
  void signIn(const std::string& email, std::optional<bool> had) {
    ASSERT_TRUE(sess_->Save("token-1", email));
    ASSERT_TRUE(sess_->SaveHadSubscription(had));
  }

  // The same store goes to Launch() and to a later Activate(), so what signIn() saves is what the
  // window reads.
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  i18n::Translator en_ = i18n::New("en");
};

// With no profile and no session the empty screen replaces the connection view. It offers sign-in,
// sign-up and the purchase widgets, but not the choose button, which belongs to a signed-in
// account. The menu button stays, as the drawer is there without a profile too.
TEST_F(Window, EmptyScreenSignedOut) {
  ConnectWindow& w = open();
  auto p = probe(w);
  EXPECT_EQ(w.get_title().raw(), "Quarn");
  EXPECT_FALSE(w.get_resizable());
  int width = 0, height = 0;
  w.get_default_size(width, height);
  EXPECT_EQ(width, 400);
  EXPECT_EQ(height, 720);
  EXPECT_EQ(liveWindow(), &w);
  EXPECT_EQ(newestWindow(), &w);
  EXPECT_TRUE(p.header()->has_css_class("quarn-headerbar"));
  EXPECT_TRUE(p.title()->has_css_class("quarn-title"));

  EXPECT_TRUE(Shown(*p.emptyBox()));
  EXPECT_FALSE(Shown(*p.connBox()));
  EXPECT_TRUE(p.menuBtn()->get_visible());
  EXPECT_EQ(p.emptyTitle()->get_text().raw(), en_.T("home.noServerYet"));
  EXPECT_EQ(p.emptyExplain()->get_text().raw(), en_.T("home.emptyExplain"));
  EXPECT_TRUE(Shown(*p.emptyExplain()));
  EXPECT_TRUE(Shown(*p.emptySignIn()));
  EXPECT_TRUE(Shown(*p.emptySignUp()));
  EXPECT_FALSE(p.emptyChoose()->get_visible());
  for (Gtk::Widget* wgt : p.emptyPurchase()) EXPECT_TRUE(Shown(*wgt));
  EXPECT_NE(testkit::FindButton(*p.emptyBox(), en_.T("home.privacy")), nullptr);
  EXPECT_EQ(p.engine().State(), vpn::Disconnected);
  testkit::Screenshot(w, "empty-signed-out");
}

// Only a known `false` offers the choose button. Both `true` and an unknown subscription get the
// neutral text, so an account whose state is not known is not told that it never subscribed.
// Without an e-mail there is no address to put into the sentence, and the explanation is hidden.
TEST_F(Window, EmptyScreenSignedInFollowsTheSubscription) {
  struct Case {
    const char* name;
    std::string email;
    std::optional<bool> had;
    std::string explain;  // "" hidden
    bool choose;
  };
  const std::string mail = "ana@example.com";
  const Case cases[] = {
      {"never subscribed", mail, false,
       fillPlaceholder(en_.T("home.emptySignedIn"), ltrIsolate(mail)), true},
      {"never subscribed, no e-mail", "", false, "", true},
      {"subscribed", mail, true, en_.T("home.emptySignedInNeutral"), false},
      {"not known", mail, std::nullopt, en_.T("home.emptySignedInNeutral"), false},
  };
  // The rounds share one store: signIn() overwrites the session of the round before, and the
  // window is opened only after that.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    signIn(c.email, c.had);
    ConnectWindow& w = open();
    auto p = probe(w);
    EXPECT_TRUE(Shown(*p.emptyBox()));
    EXPECT_FALSE(p.emptySignIn()->get_visible());
    EXPECT_FALSE(p.emptySignUp()->get_visible());
    EXPECT_EQ(Shown(*p.emptyExplain()), !c.explain.empty());
    if (!c.explain.empty()) {
      EXPECT_EQ(p.emptyExplain()->get_text().raw(), c.explain);
    }
    EXPECT_EQ(Shown(*p.emptyChoose()), c.choose);
    for (Gtk::Widget* wgt : p.emptyPurchase()) EXPECT_FALSE(wgt->get_visible());
    // Compared as an optional, because `!c.had` would also hold for the unknown case. Of the four
    // rows only the first passes both conditions, so one screenshot is taken.
    if (c.had == std::optional<bool>(false) && !c.email.empty()) {
      testkit::Screenshot(w, "empty-never-subscribed");
    }
    // The next round launches again with another session, so the window of this one is dropped
    // first.
    DropWindows();
  }
}

TEST_F(Window, ConnectedScreenPaintsEngineStateFromAnotherThread) {
  saveProfiles({profile("imp:1", "Office", "vpn.example.net")});
  ConnectWindow& w = open();
  auto p = probe(w);
  EXPECT_TRUE(Shown(*p.connBox()));
  EXPECT_FALSE(Shown(*p.emptyBox()));
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Office");
  EXPECT_EQ(p.serverCard()->endpoint().get_text().raw(), "vpn.example.net");
  EXPECT_TRUE(Shown(p.serverCard()->endpoint()));
  EXPECT_EQ(p.serverCard()->icon().get_icon_name().raw(), "folder-download-symbolic");
  EXPECT_FALSE(p.serverCard()->picker().get_visible()) << "one profile: no picker";
  EXPECT_EQ(p.connectLbl()->get_text().raw(), en_.T("conn.connect"));
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), en_.T("conn.disconnected"));

  // One launch makes one engine, so index 0 below is the engine of the window under test.
  ASSERT_EQ(Engines().size(), 1u);
  // FireState() returns the id of the thread that ran the callback. Checking that it is not the
  // test's own thread gives the next lines their meaning: a callback on this thread would not show
  // that the paint is handed over.
  const std::thread::id fired = Engines()[0]->FireState(vpn::Connected);
  EXPECT_NE(fired, std::this_thread::get_id());
  // The callback only posted; the window changes when the GTK thread runs the idle.
  EXPECT_TRUE(p.connect()->has_css_class("quarn-disconnected"));
  // runUntil() lets the main loop turn, which the posted idle needs; a plain check here would
  // still find the old style.
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  EXPECT_FALSE(p.connect()->has_css_class("quarn-disconnected"));
  EXPECT_EQ(p.connectLbl()->get_text().raw(), en_.T("conn.disconnect"));
  testkit::Screenshot(w, "connected");
}

TEST_F(Window, PickerShowsWithMoreThanOneProfileAndKeepsTheLastSelected) {
  saveProfiles(
      {profile("imp:1", "Office", "a.example.net"), profile("imp:2", "Home lab", "b.example.net")});
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // open() reads it. The content is the profile's ID, not its position: "imp:2" is second in the
  // list, so the picker must select index 1.
  std::ofstream(Home().ConfigDir() + "/quarn/last.txt") << "imp:2";
  ConnectWindow& w = open();
  auto p = probe(w);
  EXPECT_TRUE(Shown(p.serverCard()->picker()));
  EXPECT_EQ(p.serverCard()->picker().get_selected(), 1u);
  EXPECT_EQ(p.serverCard()->label().get_text().raw(), "Home lab");
}

// The revealer has two states: get_reveal_child() changes with the press, while
// get_child_revealed() turns true when the transition has ended. The logic is checked on the
// first, and the screenshot waits for the second.
TEST_F(Window, DrawerOpensFromTheMenuAndClosesOnTheScrim) {
  saveProfiles({profile("imp:1", "Office", "vpn.example.net")});
  ConnectWindow& w = open();
  auto p = probe(w);
  EXPECT_FALSE(p.drawer()->get_reveal_child());
  EXPECT_FALSE(p.drawer()->scrim().get_visible());
  testkit::Click(p.menuBtn());
  EXPECT_TRUE(p.drawer()->get_reveal_child());
  EXPECT_TRUE(p.drawer()->scrim().get_visible());
  // Signed out, one removable import.
  EXPECT_TRUE(p.drawer()->menuSignIn().get_visible());
  EXPECT_TRUE(p.drawer()->menuSignUp().get_visible());
  EXPECT_FALSE(p.drawer()->menuSync().get_visible());
  EXPECT_FALSE(p.drawer()->menuPasskey().get_visible());
  EXPECT_FALSE(p.drawer()->menuLogout().get_visible());
  EXPECT_TRUE(p.drawer()->menuManage().get_visible());
  EXPECT_TRUE(p.drawer()->menuRemove().get_visible());
  EXPECT_FALSE(p.drawer()->envLine().get_visible());
  EXPECT_FALSE(p.drawer()->accountLine().get_visible());
  // U+2066 and U+2069 open and close a left-to-right isolate, so the number and its brackets keep
  // their order inside right-to-left text as well.
  EXPECT_EQ(p.drawer()->versionLine().get_text().raw(), "Version \u20660.3.23 (84)\u2069");
  ASSERT_TRUE(runUntil([&] { return p.drawer()->get_child_revealed(); }));
  testkit::Screenshot(w, "drawer");

  testkit::PressGesture(p.drawer()->scrim());
  EXPECT_FALSE(p.drawer()->get_reveal_child());
  EXPECT_FALSE(p.drawer()->scrim().get_visible());
}

// The mirror of the signed-out drawer: the account items show, and sign-in and sign-up go. No
// profile is saved here, so manage and remove are hidden as well.
TEST_F(Window, DrawerFollowsTheSignedInSession) {
  signIn("ana@example.com", true);
  ConnectWindow& w = open();
  auto p = probe(w);
  EXPECT_TRUE(p.drawer()->menuSync().get_visible());
  EXPECT_TRUE(p.drawer()->menuPasskey().get_visible());
  EXPECT_TRUE(p.drawer()->menuLogout().get_visible());
  EXPECT_FALSE(p.drawer()->menuSignIn().get_visible());
  EXPECT_FALSE(p.drawer()->menuSignUp().get_visible());
  EXPECT_FALSE(p.drawer()->menuManage().get_visible());
  EXPECT_FALSE(p.drawer()->menuRemove().get_visible());
  EXPECT_TRUE(p.drawer()->accountLine().get_visible());
  EXPECT_EQ(p.drawer()->accountLine().get_text().raw(), ltrIsolate("ana@example.com"));
}

TEST_F(Window, DrawerItemClosesTheDrawerThenActs) {
  ConnectWindow& w = open();
  auto p = probe(w);
  testkit::Click(p.menuBtn());
  // The search starts at the drawer because the empty screen has a privacy button with the same
  // text, and that one would not exercise closing the drawer.
  Gtk::Button* privacy = testkit::FindButton(*p.drawer(), en_.T("home.privacy"));
  ASSERT_NE(privacy, nullptr);
  testkit::Click(privacy);
  EXPECT_FALSE(p.drawer()->get_reveal_child());
  const std::string url = Service().Origin() + "/web/en/privacy";
  // The opener's call may be recorded after the click returns, so the test waits for it before
  // comparing the whole list, which also proves that it ran once.
  ASSERT_TRUE(runUntil([&] { return !CallsOf("xdg-open").empty(); }));
  EXPECT_EQ(CallsOf("xdg-open"), std::vector<std::string>{url});

  testkit::Click(p.menuBtn());
  testkit::Click(testkit::FindButton(*p.drawer(), en_.T("about.title")));
  EXPECT_FALSE(p.drawer()->get_reveal_child());
  // About opens inside the program: it appears among the window's tracked dialogs, where the
  // privacy item started an external opener.
  ASSERT_EQ(p.windows().size(), 1u);
  EXPECT_EQ(p.windows()[0]->get_title().raw(), en_.T("about.title"));
}

// Under the QA environment the privacy page gets the "/qa-web" path, while the choose page keeps
// plain "/client/choose". Language and environment are set before the launch, so the first build
// of the view already uses them.
TEST_F(Window, WebPagesFollowLanguageAndEnvironmentButChooseStaysOnProduction) {
  ASSERT_TRUE(config::Lang().SetCurrent("ru"));
  ASSERT_TRUE(config::Env().SetCurrent("qa"));
  // A session known to have had no subscription is the state in which the choose button is shown.
  signIn("ana@example.com", false);
  ConnectWindow& w = open();
  auto p = probe(w);
  const i18n::Translator ru = i18n::New("ru");
  // Each opener runs on its own: the second press waits for the first call, so the
  // calls come in the order of the presses.
  testkit::Click(testkit::FindButton(*p.emptyBox(), ru.T("home.privacy")));
  ASSERT_TRUE(runUntil([&] { return CallsOf("xdg-open").size() == 1; }));
  testkit::Click(p.emptyChoose());
  const std::string origin = Service().Origin();
  ASSERT_TRUE(runUntil([&] { return CallsOf("xdg-open").size() == 2; }));
  // Russian has no web pages of its own: the English ones of the QA site.
  EXPECT_EQ(CallsOf("xdg-open"),
            (std::vector<std::string>{origin + "/qa-web/en/privacy", origin + "/client/choose"}));
}

TEST_F(Window, ShutdownTakesARunningTunnelDown) {
  saveProfiles({profile("imp:1", "Office", "vpn.example.net")});
  open();
  Engines()[0]->FireState(vpn::Connected);
  // The state must be Connected before Shutdown(), since with nothing up it takes another path and
  // leaves the engine alone.
  ASSERT_TRUE(runUntil([&] { return Engines()[0]->State() == vpn::Connected; }));
  // Taken before Shutdown(), as the test reads the engine's calls when no window is live any more.
  auto engine = Engines()[0];
  Shutdown();
  EXPECT_EQ(liveWindow(), nullptr);
  // The state was fired by hand and not reached through a start, so the single Disconnect is all
  // the engine may have recorded.
  EXPECT_EQ(engine->Calls(), std::vector<std::string>{"Disconnect"});
}

// A quit while a start waits at its privilege prompt: the teardown waits for that start on
// the GTK thread, which draws nothing meanwhile, so no window of ours is left on screen.
TEST_F(Window, ShutdownHidesTheWindowsBeforeItsTeardownWaits) {
  saveProfiles({profile("imp:1", "Office", "vpn.example.net")});
  ConnectWindow& w = open();
  auto p = probe(w);
  auto engine = Engines()[0];
  testkit::Click(p.menuBtn());
  testkit::Click(testkit::FindButton(*p.drawer(), en_.T("about.title")));
  ASSERT_EQ(p.windows().size(), 1u);
  Gtk::Window* about = p.windows()[0];
  ASSERT_TRUE(about->get_visible());
  // The held start keeps the engine in Connecting, which stands for the privilege prompt. The wait
  // below needs both signs: the window counts a start in flight, and the engine has taken it up.
  engine->HoldConnects();
  testkit::Click(p.connect());
  ASSERT_TRUE(runUntil([&] { return p.startInFlight() && engine->State() == vpn::Connecting; }));

  engine->HoldDisconnects();
  // Three outcomes are told apart: empty means that the teardown was never seen, true that a
  // window was still shown, false that both were hidden. A plain bool starting at false would pass
  // when the teardown never began.
  std::optional<bool> shownWhileWaiting;
  // Shutdown() blocks the GTK thread while the disconnect is held, so another thread has to look
  // at the windows and let it go.
  std::thread watch([&] {
    auto tearingDown = [&] {
      auto calls = engine->Calls();
      return std::find(calls.begin(), calls.end(), "Disconnect") != calls.end();
    };
    (void)testkit::Eventually(tearingDown, std::chrono::seconds(30));  // read again below
    // The GTK thread waits inside the teardown once the call is recorded (the fake's lock
    // orders what it did before): reading the windows here races nothing.
    if (tearingDown()) shownWhileWaiting = w.get_visible() || about->get_visible();
    // Released even when the wait above timed out; otherwise Shutdown() could stay blocked and the
    // test would hang instead of failing.
    engine->ReleaseDisconnects();
  });
  Shutdown();
  // Joined before the ASSERT below: that one returns from the test when it fails, and destroying a
  // joinable thread ends the process.
  watch.join();
  ASSERT_TRUE(shownWhileWaiting.has_value()) << "the teardown never began";
  EXPECT_FALSE(*shownWhileWaiting) << "a window stayed shown while the teardown waited";
  EXPECT_EQ(liveWindow(), nullptr);
  EXPECT_EQ(engine->State(), vpn::Disconnected);
}

// The marker file holds the same ID as the fake machine's current boot, "boot-a", so it stands for
// a block left in this boot. The engine must record no call at all; the one command is the
// helper's "off", run through pkexec.
TEST_F(Window, ShutdownWithNothingUpOnlyRemovesALeftoverBlock) {
  Machine().SetHelper(vpn::FakeMachine::Helper::KillSwitch, true);
  Machine().SetBootID("boot-a");
  ASSERT_TRUE(core::MkdirAll(core::DirName(Machine().MarkerPath()), 0700));
  ASSERT_TRUE(core::WriteFileMode(Machine().MarkerPath(), "boot-a\n", 0600));
  open();
  auto engine = Engines()[0];
  Shutdown();
  EXPECT_EQ(liveWindow(), nullptr);
  EXPECT_TRUE(engine->Calls().empty());
  EXPECT_EQ(Machine().Commands(),
            (std::vector<vpn::Argv>{{"pkexec", vpn::KillSwitchHelperPath(), "off"}}));
  Shutdown();  // no live window: nothing
  EXPECT_EQ(Machine().Commands().size(), 1u);
}

TEST_F(Window, EnvironmentSwitchOnlyInDeveloperMode) {
  ConnectWindow& w = open();
  auto p = probe(w);
  testkit::PressGesture(*p.title());
  testkit::PressGesture(*p.emptyTitle());
  EXPECT_EQ(p.envPopover(), nullptr) << "production without developer mode";
  // Starting at 1 makes kUnlockTaps - 1 presses, one short of the unlock. The single press after
  // these checks is the one that must switch developer mode on and open the popover.
  for (int i = 1; i < config::kUnlockTaps; ++i) testkit::PressGesture(p.drawer()->versionLine());
  EXPECT_EQ(p.envPopover(), nullptr) << "short of the unlock";
  EXPECT_FALSE(p.drawer()->devNotice().get_visible());

  testkit::PressGesture(p.drawer()->versionLine());
  ASSERT_NE(p.envPopover(), nullptr);
  EXPECT_TRUE(p.drawer()->devNotice().get_visible());
  EXPECT_TRUE(p.drawer()->envLine().get_visible());
  EXPECT_EQ(p.drawer()->envLine().get_text().raw(),
            en_.T("env.title") + ": " + en_.T("env.production"));
  EXPECT_NE(testkit::FindButton(*p.envPopover(), "✓ " + en_.T("env.production")), nullptr);
  // Closing the drawer takes the notice away but not developer mode: the environment line stays.
  w.closeDrawer();
  EXPECT_FALSE(p.drawer()->devNotice().get_visible());
  EXPECT_TRUE(p.drawer()->envLine().get_visible());

  // The check mark is part of the current entry's text, so the QA button is still found by its
  // bare name here.
  testkit::Click(testkit::FindButton(*p.envPopover(), en_.T("env.qa")));
  EXPECT_EQ(config::Env().Current(), "qa");
  EXPECT_EQ(p.drawer()->envLine().get_text().raw(), en_.T("env.title") + ": " + en_.T("env.qa"));

  // A popover open over a view that is rebuilt goes with it.
  testkit::PressGesture(*p.title());
  ASSERT_NE(p.envPopover(), nullptr);
  w.applyLanguage("fr");
  EXPECT_EQ(p.envPopover(), nullptr);
  testkit::PressGesture(*p.title());
  // The environment is "qa" by now, which offers the switch even without developer mode. This
  // press therefore shows that the rebuilt title still reacts, not that the unlock survived.
  EXPECT_NE(p.envPopover(), nullptr);
}

TEST_F(Window, QAEnvironmentOffersTheSwitchWithoutDeveloperMode) {
  ASSERT_TRUE(config::Env().SetCurrent("qa"));
  ConnectWindow& w = open();
  auto p = probe(w);
  EXPECT_TRUE(p.drawer()->envLine().get_visible());
  testkit::PressGesture(*p.title());
  ASSERT_NE(p.envPopover(), nullptr);
  EXPECT_NE(testkit::FindButton(*p.envPopover(), "✓ " + en_.T("env.qa")), nullptr);
}

// Closing only hides: the window stays the live one, and a second activation shows it again
// without making another window or engine. The drawer was open at the close and must be shut when
// the window returns.
TEST_F(Window, ClosingHidesAndActivateShowsTheSameWindow) {
  ConnectWindow& w = open();
  auto p = probe(w);
  // Mapped first, so that the close acts on a window that was really on screen.
  ASSERT_TRUE(runUntil([&] { return w.get_mapped(); }));
  testkit::Click(p.menuBtn());
  w.close();
  EXPECT_FALSE(w.get_visible());
  EXPECT_EQ(liveWindow(), &w);
  Activate(App(), config::Config{}, sess_);
  EXPECT_EQ(liveWindow(), &w);
  EXPECT_TRUE(w.get_visible());
  EXPECT_FALSE(p.drawer()->get_reveal_child());
  ASSERT_EQ(Engines().size(), 1u);
}

TEST_F(Window, LanguageChangeRebuildsInPlaceAndKeepsTheOneEngine) {
  saveProfiles({profile("imp:1", "Office", "vpn.example.net")});
  ConnectWindow& w = open();
  auto p = probe(w);
  ASSERT_EQ(Engines().size(), 1u);
  Engines()[0]->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  // Made() is a static count that may include engines of earlier tests, so it is compared with its
  // value before the change and not with 1.
  const int made = testkit::FakeEngine::Made();

  w.onLanguage();
  ASSERT_EQ(p.windows().size(), 1u);
  Gtk::Window* dialog = p.windows()[0];
  // The lookup finds the label inside the choice; its parent is the check button that can be
  // activated.
  auto* hebrew = dynamic_cast<Gtk::CheckButton*>(
      testkit::FindLabel(*dialog, config::LanguageDisplayName("he"))->get_parent());
  ASSERT_NE(hebrew, nullptr);
  hebrew->set_active(true);
  testkit::Click(testkit::FindButton(*dialog, en_.T("language.apply")));

  const i18n::Translator he = i18n::New("he");
  // Two separate things must follow: the stored setting, which the next launch reads, and the
  // translator the open window already holds.
  EXPECT_EQ(config::Lang().Current(), "he");
  EXPECT_EQ(w.tr().Lang(), "he");
  EXPECT_EQ(liveWindow(), &w);
  EXPECT_EQ(w.get_direction(), Gtk::TextDirection::RTL);
  // No new state was fired since the rebuild, so the "disconnect" text and the connected style can
  // only come from asking the kept engine for its present state.
  EXPECT_EQ(p.connectLbl()->get_text().raw(), he.T("conn.disconnect"));
  EXPECT_TRUE(p.connect()->has_css_class("quarn-connected"));
  EXPECT_EQ(testkit::FakeEngine::Made(), made) << "a second engine was made";
  EXPECT_EQ(Engines().size(), 1u);
  EXPECT_TRUE(Engines()[0]->Calls().empty()) << "the tunnel was touched";
  EXPECT_EQ(p.engine().State(), vpn::Connected);
  EXPECT_TRUE(p.windows().empty()) << "the chooser closed";
  testkit::Screenshot(w, "hebrew-connected");
  testkit::Click(p.menuBtn());
  ASSERT_TRUE(runUntil([&] { return p.drawer()->get_child_revealed(); }));
  EXPECT_NE(testkit::FindButton(*p.drawer(), he.T("menu.language")), nullptr);
  testkit::Screenshot(w, "hebrew-drawer");

  // Back to a left-to-right language: every widget of the rebuilt view follows.
  w.applyLanguage("en");
  EXPECT_EQ(w.get_direction(), Gtk::TextDirection::LTR);
  EXPECT_EQ(p.connectLbl()->get_direction(), Gtk::TextDirection::LTR);
  EXPECT_EQ(p.connectLbl()->get_text().raw(), en_.T("conn.disconnect"));
  EXPECT_EQ(Engines().size(), 1u);
}

// Two kinds of child are open at the change: a tracked window and a confirm card. Both belong to
// the old view and must go without leaving the menu button disabled, and the card's close function
// must still be harmless to call.
TEST_F(Window, LanguageChangeClosesOpenWindowsQuietly) {
  ConnectWindow& w = open();
  auto p = probe(w);
  testkit::Click(p.menuBtn());
  testkit::Click(testkit::FindButton(*p.drawer(), en_.T("home.license")));
  ASSERT_EQ(p.windows().size(), 1u);
  auto closeCard = w.confirmDialog("Delete?", "", "Delete", [] {});
  w.applyLanguage("fr");
  EXPECT_TRUE(p.windows().empty());
  EXPECT_TRUE(p.menuBtn()->get_sensitive());
  closeCard();  // a card of the old view: nothing left to close
  EXPECT_EQ(p.emptyTitle()->get_text().raw(), i18n::New("fr").T("home.noServerYet"));
  EXPECT_EQ(w.get_direction(), Gtk::TextDirection::LTR);
}

}  // namespace
}  // namespace quarn::ui
