// The gateway session in the window against the fake portal and the fake engine: the
// phases, the end of a per-connection grant before the teardown (user disconnect and
// quit), a lost end settled by the next connection, the end messages and a failed
// teardown; a reclaim from the verification dialog, with a code or resuming a stored
// replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gdk/gdkkeysyms.h>
#include <gtkmm/entry.h>
#include <gtkmm/stack.h>
#include "config/mfapending.hpp"
#include "config/settings.hpp"
#include "configsig/canonical.hpp"
#include "configsig/keys.hpp"
#include "configsig/wgkey.hpp"

#include "core/timefmt.hpp"
#include "fakes/portal/codes.hpp"
#include "fakes/portal/reclaim.hpp"
#include "fakes/portal/totp.hpp"
#include "gateway/hooks.hpp"
#include "gui/fake_notify.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "gui/tray_host.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/store.hpp"
#include "ui/base/deps.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/tray/tray.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"

namespace quarn::ui {
namespace {

using gateway::EndReason;
using gateway::Phase;
using testkit::runUntil;

// The one profile ID that the stored tunnel, the pending-end mark and the pending replacement are
// all looked up by.
const char* const kID = "imp:gw";

tunnels::SavedTunnel gatewayProfile() {
  tunnels::SavedTunnel t = testkit::ImportedProfile(kID, "Acme");
  t.Conf =
      "# quarn-gateway: acme\n# quarn-portal: http://10.7.0.1:8080/\n"
      "[Interface]\nPrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=\n"
      "Address = 10.7.0.2/24\n[Peer]\nPublicKey = p\nAllowedIPs = 10.7.0.0/24\n";
  return t;
}

// Counts exact matches and gives an int, so results compare with the tests' own int counters
// without a signed/unsigned mix.
int countOf(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

// Base for the window tests: it stores one gateway profile and points the portal client at the
// fake. A test sets the portal's answers first, then calls open() for a window and connect() to
// bring the tunnel up and wait for a phase. The fake engine records its calls in order, which is
// how the tests prove what happened before what.
class Gateway : public testkit::GuiTest {
 protected:
  Gateway() {
    // The profile's portal lives inside the tunnel; here it is the fake on loopback.
    GetDeps().newPortalClient = [this](const gateway::Portal&) {
      // The portal passed in is ignored: whatever address the profile names, the client talks to
      // the fake's base URL.
      return std::make_shared<gateway::HTTPClient>(Portal().BaseUrl());
    };
    gateway::hooks().portal_interface = [] { return std::string(); };
    SaveProfiles({gatewayProfile()});
  }
  // The hooks are shared by the whole process, so the replaced one is put back for the tests that
  // follow.
  ~Gateway() override { gateway::hooks().portal_interface = saved_; }
  ConnectWindow& open() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    // Takes the engine of the window just launched. After a second open() in the same test,
    // engine_ refers to the new window's engine.
    engine_ = Engines().back();
    return w;
  }
  // Presses Connect and reports the tunnel up; gives once the session reached `phase`.
  void connect(ConnectWindow& w, Phase phase) {
    // Compared with the count before the click rather than with 1, so a test can connect again in
    // the same window.
    const size_t before = engine_->ConnectCalls().size();
    testkit::Click(ConnectWindowProbe{w}.connect());
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == before + 1; }));
    // The recorded connect must also be the engine's latest call before the state is fired; the
    // drain after it lets work already posted to the GTK thread finish.
    ASSERT_TRUE(runUntil([&] { return engine_->Calls().back() == "ConnectWith"; }));
    testkit::drainMainLoop();
    engine_->FireState(vpn::Connected);
    // The pointer is tested first because the window has no session until it has handled the
    // Connected event. A failed ASSERT here leaves only this helper, and the calling test goes on.
    ASSERT_TRUE(runUntil([&] {
      auto s = ConnectWindowProbe{w}.mfa();
      return s != nullptr && s->Snapshot().Phase == phase;
    })) << "phase "
        << static_cast<int>(phase);
    testkit::drainMainLoop();
  }
  // Makes the portal answer that access is granted for this connection only. It has to come before
  // connect(), since Snapshot().PerConnection follows from that answer and decides whether a
  // disconnect tells the portal.
  void perConnectionGrant() {
    Portal().SetAuthorized(true);
    Portal().SetStatusExtra({{"session", "connection"}});
  }
  // The open message window, or nullptr.
  Gtk::Window* message(ConnectWindow& w) {
    const auto& ws = ConnectWindowProbe{w}.windows();
    return ws.empty() ? nullptr : ws.back();
  }
  std::string T(const char* key) const { return en_.T(key); }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  // Default member initialisers run before the constructor body, so this copies the hook before
  // the constructor replaces it.
  std::function<std::string()> saved_ = gateway::hooks().portal_interface;
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(Gateway, PhasesDecideWhetherTrafficIsHeld) {
  struct Case {
    const char* name;
    bool required, authorized;
    Phase phase;
    bool blocks;
  };
  // Traffic is held only in the last row: required is true and authorized is false, which gives
  // PhaseVerify and blocks() true. With no verification required, the missing grant does not
  // matter.
  const Case cases[] = {
      {"not required", false, false, Phase::PhaseOpen, false},
      {"granted", true, true, Phase::PhaseAuthorized, false},
      {"code needed", true, false, Phase::PhaseVerify, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Portal().SetRequired(c.required);
    Portal().SetAuthorized(c.authorized);
    ConnectWindow& w = open();
    ConnectWindowProbe p{w};
    ConnectWindowProbe{w}.gatewaySession().showDialog();
    EXPECT_EQ(p.mfaDlg(), nullptr) << "no session, no dialog";
    connect(w, c.phase);
    EXPECT_EQ(ConnectWindowProbe{w}.gatewaySession().blocks(), c.blocks);
    // Verify now in any phase: the session's one dialog, made over the main window when
    // none is open yet (the phase that needs a code opened it already).
    if (p.mfaDlg() == nullptr) w.set_visible(false);
    ConnectWindowProbe{w}.gatewaySession().showDialog();
    EXPECT_TRUE(w.get_visible());
    ASSERT_NE(p.mfaDlg(), nullptr);
    EXPECT_TRUE(p.mfaDlg()->window().get_visible());
    const MfaDialog* shown = p.mfaDlg().get();
    ConnectWindowProbe{w}.gatewaySession().showDialog();
    EXPECT_EQ(p.mfaDlg().get(), shown) << "presented again, not made twice";
    // Every case starts from a new window and engine, so the dialog and session of one row cannot
    // satisfy the checks of the next.
    DropWindows();
    testkit::drainMainLoop();
  }
}

TEST_F(Gateway, UserDisconnectEndsThePerConnectionGrantWhileTheTunnelIsUp) {
  perConnectionGrant();
  // Starts at -1 to tell a handler that never ran from one that saw no disconnect. The values are
  // atomic because the server may run the handler on another thread.
  std::atomic<int> disconnectsAtEnd{-1};
  std::atomic<bool> markedAtEnd{false};
  ConnectWindow& w = open();
  // The handler takes its readings while the request is being served. It thus records whether the
  // tunnel was still up and the mark already stored when the portal heard of the end, an order
  // that could not be seen afterwards.
  Portal().Server().Handle("POST", "/api/mfa/session/end",
                           [&](const httplib::Request&, httplib::Response& res) {
                             disconnectsAtEnd = countOf(engine_->Calls(), "Disconnect");
                             markedAtEnd = config::PendingSessionEnd(kID);
                             res.status = 200;
                             res.set_content("{}", "application/json");
                           });
  connect(w, Phase::PhaseAuthorized);
  ASSERT_TRUE(ConnectWindowProbe{w}.mfa()->Snapshot().PerConnection);

  // An automatic disconnect leaves the portal alone.
  bool autoDone = false;
  // The first argument says whether the user asked. With false, endsGrantAtPortal rules the portal
  // call out although the grant is per connection and the tunnel is up.
  ConnectWindowProbe{w}.tunnel().disconnect(false, [&] { autoDone = true; }, {});
  ASSERT_TRUE(runUntil([&] { return autoDone; }));
  EXPECT_EQ(Portal().Count("POST", "/api/mfa/session/end"), 0u);
  EXPECT_EQ(ConnectWindowProbe{w}.mfa(), nullptr);

  connect(w, Phase::PhaseAuthorized);
  testkit::Click(ConnectWindowProbe{w}.connect());
  // The automatic disconnect above counted as one and the user's makes two. The handler must have
  // seen 1: the first was over and the second had not begun when the portal was told.
  ASSERT_TRUE(runUntil([&] { return countOf(engine_->Calls(), "Disconnect") == 2; }));
  EXPECT_EQ(Portal().Count("POST", "/api/mfa/session/end"), 1u);
  EXPECT_EQ(disconnectsAtEnd.load(), 1) << "the tunnel went down before the portal heard";
  EXPECT_TRUE(markedAtEnd.load());
  EXPECT_FALSE(config::PendingSessionEnd(kID)) << "a confirmed end keeps its mark";
  // The engine's call is recorded before the window has finished ending, so the session pointer is
  // checked only after ending() turns false.
  ASSERT_TRUE(runUntil([&] { return !ConnectWindowProbe{w}.ending(); }));
  EXPECT_EQ(ConnectWindowProbe{w}.mfa(), nullptr);
}

TEST_F(Gateway, LostEndStaysMarkedUntilTheNextConnectionVerifies) {
  perConnectionGrant();
  // With a 503 the end counts as failed, so settleSessionEnd keeps the mark. The teardown must go
  // ahead all the same.
  Portal().Reply("POST", "/api/mfa/session/end", 503, "{}");
  ConnectWindow& w = open();
  connect(w, Phase::PhaseAuthorized);
  testkit::Click(ConnectWindowProbe{w}.connect());
  ASSERT_TRUE(runUntil([&] { return countOf(engine_->Calls(), "Disconnect") == 1; }));
  ASSERT_TRUE(runUntil([&] { return !ConnectWindowProbe{w}.ending(); }));
  EXPECT_TRUE(config::PendingSessionEnd(kID));

  // The portal still grants the connection, but the marked profile verifies once.
  connect(w, Phase::PhaseVerify);
  EXPECT_TRUE(ConnectWindowProbe{w}.gatewaySession().blocks());
  std::shared_ptr<gateway::Session> s = ConnectWindowProbe{w}.mfa();
  // Verify waits for the portal's answer, so it runs off the GTK thread. The join makes sure the
  // answer is in before the main loop is pumped for the callbacks that follow from it.
  std::thread([s] { (void)s->Verify(Context::Background(), "123456"); }).join();
  // The mark is cleared by the OnPendingSessionEndCleared callback that startMfa installed, not by
  // the disconnect path.
  ASSERT_TRUE(runUntil([&] { return !config::PendingSessionEnd(kID); }));
  EXPECT_EQ(s->Snapshot().Phase, Phase::PhaseAuthorized);
}

TEST_F(Gateway, QuitEndsThePerConnectionGrantBeforeTheTeardown) {
  perConnectionGrant();
  std::atomic<int> disconnectsAtEnd{-1};
  ConnectWindow& w = open();
  Portal().Server().Handle("POST", "/api/mfa/session/end",
                           [&](const httplib::Request&, httplib::Response& res) {
                             disconnectsAtEnd = countOf(engine_->Calls(), "Disconnect");
                             res.status = 200;
                             res.set_content("{}", "application/json");
                           });
  connect(w, Phase::PhaseAuthorized);
  // Nothing is pumped after this call: both the portal request and the teardown must be over when
  // Shutdown returns. The handler saw 0 disconnects and the total is then 1, so the portal came
  // first.
  Shutdown();
  EXPECT_EQ(disconnectsAtEnd.load(), 0);
  EXPECT_EQ(countOf(engine_->Calls(), "Disconnect"), 1);
  EXPECT_FALSE(config::PendingSessionEnd(kID));
}

TEST_F(Gateway, SessionEndsCloseTheConnectionWithTheirMessage) {
  struct Case {
    EndReason reason;
    const char *title, *body, *button;
  };
  // One row for each end reason that speaks to the user. The session in use elsewhere has its own
  // title and button; the others share both and differ in the body.
  const Case cases[] = {
      {EndReason::EndFailures, "mfa.endedTitle", "mfa.endedFailures", "mfa.ok"},
      {EndReason::EndTimeout, "mfa.endedTitle", "mfa.endedTimeout", "mfa.ok"},
      {EndReason::EndInUseElsewhere, "clone.app.title", "clone.app.body", "clone.app.ok"},
      {EndReason::EndPeriod, "mfa.endedTitle", "stay.endedPeriod", "mfa.ok"},
      {EndReason::EndUnconfirmed, "mfa.endedTitle", "stay.endedUnconfirmed", "mfa.ok"},
  };
  Portal().SetAuthorized(true);
  ConnectWindow& w = open();
  int downs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    connect(w, Phase::PhaseAuthorized);
    // The reason is handed to the window directly instead of driving the portal into each state.
    // The current session goes with it, because an end reported for any other session is dropped.
    ConnectWindowProbe{w}.mfaEnded(ConnectWindowProbe{w}.mfa(), c.reason);
    ++downs;
    ASSERT_TRUE(runUntil([&] { return message(w) != nullptr; }));
    EXPECT_EQ(countOf(engine_->Calls(), "Disconnect"), downs);
    Gtk::Window* m = message(w);
    EXPECT_EQ(m->get_title().raw(), T(c.title));
    // The whole list is compared, so an extra line fails the test just as a missing one does.
    EXPECT_EQ(testkit::VisibleTexts(*m),
              (std::vector<std::string>{T(c.title), T(c.body), T(c.button)}));
    if (c.reason == EndReason::EndInUseElsewhere) testkit::Screenshot(*m, "mfa-in-use-elsewhere");
    testkit::Click(testkit::FindButton(*m, T(c.button)));
    // The message has to be gone before the next row connects, or message(w) would find the old
    // one again.
    ASSERT_TRUE(runUntil([&] { return message(w) == nullptr; }));
  }

  // A cancelled session disconnects without a word; a late callback of it is ignored.
  connect(w, Phase::PhaseAuthorized);
  // Held here so that the session object outlives the window's own reference and can be passed in
  // again below, when it is no longer the current one.
  std::shared_ptr<gateway::Session> s = ConnectWindowProbe{w}.mfa();
  s->Cancel();
  ASSERT_TRUE(runUntil([&] { return countOf(engine_->Calls(), "Disconnect") == downs + 1; }));
  ASSERT_TRUE(runUntil([&] { return !ConnectWindowProbe{w}.ending(); }));
  ConnectWindowProbe{w}.mfaEnded(s, EndReason::EndFailures);
  // Gives a message that was wrongly posted the chance to appear before the test states that there
  // is none.
  testkit::drainMainLoop();
  EXPECT_EQ(message(w), nullptr);
  EXPECT_EQ(countOf(engine_->Calls(), "Disconnect"), downs + 1);
}

TEST_F(Gateway, FailedTeardownSaysSoAndRunsOnlyTheFailure) {
  Portal().SetAuthorized(true);
  ConnectWindow& w = open();
  connect(w, Phase::PhaseAuthorized);
  // The fake now refuses the teardown, so its state stays Connected. The button must keep its
  // connected look, because the tunnel really is still up.
  engine_->SetDisconnectResult(Fail(Error("vpn: awg-quick down: exit status 1")));
  // Counters rather than flags, so a callback that ran twice would show. Exactly one failure and
  // no completion are expected.
  int done = 0, failed = 0;
  ConnectWindowProbe{w}.tunnel().disconnect(
      true, [&] { ++done; }, [&] { ++failed; });
  ASSERT_TRUE(runUntil([&] { return message(w) != nullptr; }));
  EXPECT_EQ(done, 0);
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(engine_->State(), vpn::Connected);
  EXPECT_TRUE(ConnectWindowProbe{w}.connect()->has_css_class("quarn-connected"));
  // A message without a body shows its title and its button only.
  EXPECT_EQ(testkit::VisibleTexts(*message(w)),
            (std::vector<std::string>{T("conn.disconnectFailed"), T("mfa.ok")}));
  testkit::Screenshot(*message(w), "mfa-disconnect-failed");
}

// The stay prompt: a grant ending within its window with the preference on.
class StayPrompt : public Gateway {
 protected:
  StayPrompt() {
    // The ASSERT macros cannot be used in a constructor, so a failed write is recorded and the
    // set-up goes on.
    EXPECT_TRUE(config::UpdateSettings([](config::Settings& s) { s.StayConnected = true; }));
    Portal().SetEnrolled(true);
    Portal().SetAuthorized(true);
    expiresIn(std::chrono::seconds(60));
  }
  // The portal reports an absolute UTC time, worked out when this is called. The constructor uses
  // 60 seconds to land in the stay phase, and a later call with an hour moves the end out of the
  // way.
  void expiresIn(std::chrono::seconds d) {
    Portal().SetStatusExtra(
        {{"expiresAt", core::FormatRfc3339Utc(std::chrono::system_clock::now() + d)}});
  }
  // May give nullptr when the prompt never opens, so callers assert on the result before using it.
  Gtk::Window* openPrompt(ConnectWindow& w) {
    connect(w, Phase::PhaseStay);
    EXPECT_TRUE(runUntil([&] { return ConnectWindowProbe{w}.stayWindow() != nullptr; }));
    testkit::drainMainLoop();
    return ConnectWindowProbe{w}.stayWindow();
  }
  // The first entry found in the window, or nullptr when it has none.
  static Gtk::Entry* entry(Gtk::Window& win) {
    for (Gtk::Widget* d : testkit::Descendants(win)) {
      if (auto* e = dynamic_cast<Gtk::Entry*>(d)) return e;
    }
    return nullptr;
  }
  // Matches by prefix because the texts looked for go on with a changing part, such as the
  // attempts or the time left.
  static bool showsStarting(Gtk::Window& win, const std::string& prefix) {
    for (const std::string& t : testkit::VisibleTexts(win)) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }
  // The clock is read once and used for both the fake portal's time and the code. Two readings
  // could fall on either side of a 30-second step and make a right code look wrong.
  std::string goodCode() {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    totp_.SetTime(now);
    return testkit::Totp("12345678901234567890123456789012", now);
  }

  // The label is searched for in all windows because the ending is told in a message of its own,
  // not in the prompt, which has to be closed by then.
  void expectEndedUnconfirmed(ConnectWindow& w) {
    ASSERT_TRUE(runUntil(
        [&] { return testkit::FindLabelInWindows(T("stay.endedUnconfirmed")) != nullptr; }));
    EXPECT_EQ(ConnectWindowProbe{w}.stayWindow(), nullptr);
    EXPECT_EQ(engine_->State(), vpn::Disconnected);
  }

  // Both fakes are members, so the notification service and the code routes are in place before a
  // test opens its window.
  testkit::FakeNotifications notes_;
  testkit::TotpRoutes totp_{Portal()};
};

TEST_F(StayPrompt, CountsDownAndAWrongCodeThenTheRightOneKeepTheConnection) {
  ConnectWindow& w = open();
  w.set_visible(false);
  // Taken before the connection starts, so the measured time can only be longer than the age of
  // the stay phase, never shorter.
  const auto before = std::chrono::steady_clock::now();
  Gtk::Window* win = openPrompt(w);
  ASSERT_NE(win, nullptr);
  EXPECT_TRUE(w.get_visible()) << "the prompt raises the main window";
  EXPECT_TRUE(runUntil([&] { return notes_.Has("quarn-stay"); }));
  testkit::SentNote note;
  ASSERT_TRUE(notes_.Has("quarn-stay", &note));
  EXPECT_EQ(note.title, T("stay.title"));
  EXPECT_EQ(note.body, T("stay.notifyBody"));
  // The translated text up to its placeholder; what follows it on the screen is the time left.
  const std::string lead = T("stay.body").substr(0, T("stay.body").find("%s"));
  // Two minutes from the start of the stay phase, less what this test took to get here
  // (a loaded machine may take seconds).
  const auto took =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - before);
  // Stays -1 when no visible line matches, and then fails the lower bound below.
  int shown = -1;
  for (const std::string& t : testkit::VisibleTexts(*win)) {
    int m = 0;
    int sec = 0;
    // The time is wrapped in a direction isolate. U+2066 takes three bytes in UTF-8, hence the + 3
    // before parsing. A line ending in "1:58" gives 1 * 60 + 58 = 118.
    if (t.starts_with(lead + "\u2066") &&
        std::sscanf(t.c_str() + lead.size() + 3, "%d:%2d", &m, &sec) == 2) {
      shown = m * 60 + sec;
    }
  }
  EXPECT_LE(shown, 120);
  // The took value is rounded up and one more second is allowed for the rounding of the display.
  // If getting here took 3 seconds, anything from 116 to 120 passes.
  EXPECT_GE(shown, 120 - took.count() - 1) << "took " << took.count() << " s";

  // No button is pressed: filling in six digits is enough to send the code.
  entry(*win)->set_text("000000");
  ASSERT_TRUE(runUntil([&] { return showsStarting(*win, T("mfa.err.digits.invalid")); }));
  // The rejected code is cleared from the field, so the next one can be typed at once.
  EXPECT_EQ(entry(*win)->get_text(), "");
  testkit::Screenshot(*win, "stay-wrong-code");

  // Moved before the right code is sent. With the old end, a minute after the set-up, the renewed
  // grant would still be about to run out.
  expiresIn(std::chrono::hours(1));
  entry(*win)->set_text(goodCode());
  ASSERT_TRUE(runUntil([&] { return ConnectWindowProbe{w}.stayWindow() == nullptr; }));
  // The tunnel was never taken down: staying connected renews the grant without a reconnect.
  EXPECT_EQ(countOf(engine_->Calls(), "Disconnect"), 0);
  EXPECT_EQ(engine_->State(), vpn::Connected);
}

TEST_F(StayPrompt, RateLimitHoldsTheConfirmButton) {
  // The first wrong code is answered as wrong, and the second one runs into a wait of 90 seconds.
  totp_.SetRateLimit(1, 90);
  ConnectWindow& w = open();
  Gtk::Window* win = openPrompt(w);
  ASSERT_NE(win, nullptr);
  entry(*win)->set_text("000000");
  ASSERT_TRUE(runUntil([&] { return showsStarting(*win, T("mfa.err.digits.invalid")); }));
  entry(*win)->set_text("111111");
  const std::string lead = T("mfa.errRateLimited").substr(0, T("mfa.errRateLimited").find("%s"));
  // A wait of 90 seconds reads 1:30 at first. Only the "1:" is matched, so the check holds for
  // about the first half minute of the countdown and does not depend on the exact second.
  ASSERT_TRUE(runUntil([&] { return showsStarting(*win, lead + "\u20661:"); }));
  EXPECT_FALSE(testkit::FindButton(*win, T("stay.confirmCode"))->get_sensitive());
  testkit::Screenshot(*win, "stay-rate-limited");
}

TEST_F(StayPrompt, DisconnectButtonEndsTheSessionUnconfirmed) {
  ConnectWindow& w = open();
  Gtk::Window* win = openPrompt(w);
  ASSERT_NE(win, nullptr);
  testkit::Screenshot(*win, "stay-dialog");
  // Declining, Escape and closing the window are tested apart, yet must all end alike: the tunnel
  // goes down with the message for an unconfirmed stay.
  testkit::Click(testkit::FindButton(*win, T("conn.disconnect")));
  expectEndedUnconfirmed(w);
}

TEST_F(StayPrompt, EscapeEndsTheSessionUnconfirmed) {
  ConnectWindow& w = open();
  Gtk::Window* win = openPrompt(w);
  ASSERT_NE(win, nullptr);
  testkit::PressKey(*win, GDK_KEY_Escape);
  expectEndedUnconfirmed(w);
}

TEST_F(StayPrompt, WindowCloseEndsTheSessionUnconfirmed) {
  ConnectWindow& w = open();
  Gtk::Window* win = openPrompt(w);
  ASSERT_NE(win, nullptr);
  // Asks the window to close the way its title-bar button does, so the prompt's own close handling
  // runs.
  win->close();
  expectEndedUnconfirmed(w);
}

TEST_F(Gateway, DrawerSwitchAndPreferenceFollowEachOther) {
  ConnectWindow& w = open();
  Gtk::Switch* sw = &ConnectWindowProbe{w}.drawer()->staySwitch();
  ASSERT_NE(sw, nullptr);
  // Off at the start, so both steps below are real changes and not repeats of the present value.
  EXPECT_FALSE(sw->get_active());
  sw->set_active(true);
  // Read without pumping the main loop: the switch's handler has stored the flag and the settings
  // by the time set_active returns.
  EXPECT_TRUE(stayFlag().load());
  EXPECT_TRUE(config::LoadSettings().StayConnected);
  // From another thread, as the tray's click task does.
  std::thread([] { setStayPref(false); }).join();
  // The preference was set on another thread, while a widget may only be touched on the GTK
  // thread. The switch therefore follows once the main loop has run.
  EXPECT_TRUE(runUntil([&] { return !sw->get_active(); }));
  EXPECT_FALSE(stayFlag().load());
  EXPECT_FALSE(config::LoadSettings().StayConnected);
}

// The portal flags the profile in use elsewhere; the dialog's claim takes it back with a code.
class ReclaimFromDialog : public Gateway {
 protected:
  ReclaimFromDialog() {
    // With this reason and an open reclaim offer in its status, the portal sends the session down
    // PathReclaim, which leads the dialog to its reclaim page.
    Portal().SetStatusExtra({{"reason", "profile_in_use_elsewhere"},
                             {"reclaim", {{"reclaimId", "rc-0"}, {"expiresInSec", 300}}}});
    // Taken back, the portal stops flagging the profile.
    routes_.OnCommit([this](const std::string&) { Portal().SetStatusExtra({}); });
  }
  // The signed template naming the new key in place of the old private key.
  static std::string templateFor(const std::string& pub) {
    std::string t = gatewayProfile().Conf;
    const std::string line = "PrivateKey = aGBhlL4pj42zrSDnsJAflG9jc32eoMFfiRYcmH9ze47=";
    t.replace(t.find(line), line.size(), "PrivateKey.pub = " + pub);
    return t;
  }
  static std::string totpNow() {
    return testkit::Totp("12345678901234567890123456789012",
                         std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count());
  }
  Gtk::Stack& stack(MfaDialog& d) {
    for (Gtk::Widget* x : testkit::Descendants(d.window())) {
      if (auto* st = dynamic_cast<Gtk::Stack*>(x)) return *st;
    }
    // A reference cannot be empty, so a dialog without a stack ends the test with an exception.
    throw std::runtime_error("no stack");
  }
  // The dialog on the reclaim page of a tunnel flagged in use elsewhere.
  MfaDialog& reclaimDialog(ConnectWindow& w) {
    connect(w, Phase::PhaseVerify);
    engine_->SetHandshakeOnStart(true);  // the switched tunnel answers at once
    // Checked before the dialog is asked for, so a wrong route shows up as the session's and not
    // as the dialog's.
    EXPECT_EQ(ConnectWindowProbe{w}.mfa()->Snapshot().Path, gateway::Path::PathReclaim);
    ConnectWindowProbe{w}.gatewaySession().showDialog();
    MfaDialog* d = ConnectWindowProbe{w}.mfaDlg().get();
    // ASSERT cannot be used in a function that returns a value, and going on would dereference
    // null, hence the exception.
    if (d == nullptr) throw std::runtime_error("no dialog");
    EXPECT_TRUE(
        runUntil([&] { return stack(*d).get_visible_child_name().raw() == mfapage::kReclaim; }));
    return *d;
  }
  // The tunnel runs the promoted profile and the dialog says it is done.
  void expectReclaimed(ConnectWindow& w, MfaDialog& d, size_t connectsBefore) {
    ASSERT_TRUE(
        runUntil([&] { return stack(d).get_visible_child_name().raw() == mfapage::kReclaimDone; }));
    const std::string pub = routes_.CommittedKey();
    // An empty key would make the comparison below meaningless: a missing profile gives an empty
    // string too, and the two would match.
    ASSERT_FALSE(pub.empty());
    const tunnels::Store& st = ConnectWindowProbe{w}.store();
    std::string stored;
    for (const tunnels::SavedTunnel& t : st.List()) {
      if (t.ID == kID) stored = t.Conf;
    }
    // The public key worked out from the stored private key must be the one the portal committed;
    // otherwise the two ends would hold different keys.
    EXPECT_EQ(configsig::PublicKey(tunnels::PrivateKeyValue(stored)).value_or(""), pub);
    // The replacement has moved from the pending slot into the profile itself, so nothing is left
    // to resume.
    EXPECT_FALSE(st.Pending(kID).has_value());
    const auto calls = engine_->ConnectCalls();
    ASSERT_EQ(calls.size(), connectsBefore + 1) << "one switch, no fallback";
    // The engine, the store and the window's running tunnel must all hold the same config text, or
    // a later reconnect would use another one than the switch did.
    EXPECT_EQ(calls.back().conf, stored);
    EXPECT_EQ(ConnectWindowProbe{w}.connTunnel()->Conf, stored);
    EXPECT_EQ(engine_->State(), vpn::Connected);
  }

  // The reclaim page with the code part open and the right code typed.
  Gtk::Widget& codeTyped(MfaDialog& d) {
    Gtk::Widget& rc = *stack(d).get_child_by_name(std::string(mfapage::kReclaim));
    testkit::Click(testkit::FindButton(rc, T("reclaim.button.code")));
    for (Gtk::Widget* x : testkit::Descendants(rc)) {
      if (auto* e = dynamic_cast<Gtk::Entry*>(x)) e->set_text(code_);
    }
    return rc;
  }

  // The right code sent from the reclaim page, the portal's commit held on its way; the
  // engine's connect calls before it.
  size_t commitHeld(ConnectWindow& w, const testkit::Latch& held) {
    // The portal's commit waits inside the request until the test opens the latch. The lambda
    // keeps its own copy, and since opening the test's copy releases it, copies share one state.
    routes_.OnCommit([held](const std::string&) { held.Wait(); });
    MfaDialog& d = reclaimDialog(w);
    Gtk::Widget& rc = codeTyped(d);
    // Counted with the dialog already open, so the profile's first connection is included and only
    // a switch could raise the number.
    const size_t before = engine_->ConnectCalls().size();
    testkit::Click(testkit::FindButton(rc, T("mfa.verifySubmit")));
    EXPECT_TRUE(runUntil([&] { return held.Arrived() == 1; }));
    return before;
  }

  // While this object lives, configs signed with the test signer's keys are accepted, which the
  // portal's signed template needs.
  configsig::ScopedKeyTableForTesting keys_{testsigner::TestKeys()};
  // Worked out once and given to both the page and the fake routes, so a step of the clock during
  // a test cannot part them. It must stay above routes_, as members are initialised in the order
  // they are declared.
  const std::string code_ = totpNow();
  testkit::ReclaimRoutes routes_{Portal(), &templateFor, code_};
};

TEST_F(ReclaimFromDialog, ClaimWithACodeSwitchesTheTunnelAndPromotesTheProfile) {
  ConnectWindow& w = open();
  MfaDialog& d = reclaimDialog(w);
  Gtk::Widget& rc = codeTyped(d);
  const size_t before = engine_->ConnectCalls().size();
  testkit::Click(testkit::FindButton(rc, T("mfa.verifySubmit")));
  expectReclaimed(w, d, before);
  // One commit for one claim: the switch did not send it again.
  EXPECT_EQ(routes_.Commits(), 1);
}

TEST_F(ReclaimFromDialog, ClaimWithAStoredReplacementResumesWithoutACode) {
  ConnectWindow& w = open();
  MfaDialog& d = reclaimDialog(w);
  // An earlier attempt stored its replacement and left the portal's ticket open for it.
  auto key = configsig::NewWireGuardKey();
  ASSERT_TRUE(key);
  std::string replacement = gatewayProfile().Conf;
  const std::string old = tunnels::PrivateKeyValue(replacement);
  // Only the private key changes, so the replacement is the profile as an interrupted claim would
  // have left it.
  replacement.replace(replacement.find(old), old.size(), key->private_key.Reveal());
  ASSERT_TRUE(ConnectWindowProbe{w}.store().SavePending(kID, replacement));
  // The portal's open ticket names the public half of the stored key. This match is what lets the
  // claim go on without a new code.
  routes_.OpenTicketFor(key->public_key);

  Gtk::Widget& rc = *stack(d).get_child_by_name(std::string(mfapage::kReclaim));
  const size_t before = engine_->ConnectCalls().size();
  testkit::Click(testkit::FindButton(rc, T("reclaim.button.code")));
  // The button is the same as in the claim with a code, but the code part must stay hidden, since
  // the stored replacement is enough.
  EXPECT_FALSE(testkit::Shown(*testkit::FindLabel(rc, T("reclaim.code.body"))));
  expectReclaimed(w, d, before);
  // The tunnel runs the stored replacement unchanged, not a config built anew.
  EXPECT_EQ(engine_->ConnectCalls().back().conf, replacement);
  // Resuming goes on with the open ticket; a new start would have asked for another one.
  EXPECT_EQ(Portal().Count("POST", "/api/mfa/reclaim/start"), 0u);
}

TEST_F(ReclaimFromDialog, AStoredReplacementThePortalNoLongerHoldsGivesWayToTheCode) {
  ConnectWindow& w = open();
  MfaDialog& d = reclaimDialog(w);
  auto mine = configsig::NewWireGuardKey();
  auto other = configsig::NewWireGuardKey();
  ASSERT_TRUE(mine && other);
  std::string replacement = gatewayProfile().Conf;
  const std::string old = tunnels::PrivateKeyValue(replacement);
  replacement.replace(replacement.find(old), old.size(), mine->private_key.Reveal());
  ASSERT_TRUE(ConnectWindowProbe{w}.store().SavePending(kID, replacement));
  // The portal holds a ticket for the other key, so the stored replacement can no longer be
  // committed.
  routes_.OpenTicketFor(other->public_key);  // a later start on another device

  Gtk::Widget& rc = *stack(d).get_child_by_name(std::string(mfapage::kReclaim));
  // Looked up while still hidden, so the wait below can watch this same label come into view.
  Gtk::Label* body = testkit::FindLabel(rc, T("reclaim.code.body"));
  testkit::Click(testkit::FindButton(rc, T("reclaim.button.code")));
  ASSERT_TRUE(runUntil([&] { return testkit::Shown(*body); })) << "the code part opens";
  // The outdated replacement is dropped, otherwise the next attempt would try to resume it again.
  EXPECT_FALSE(ConnectWindowProbe{w}.store().Pending(kID).has_value());
  // The user has not typed a code yet, so the page must not call one wrong.
  for (const std::string& t : testkit::VisibleTexts(rc)) EXPECT_NE(t, T("mfa.errBadCode"));
  EXPECT_EQ(Portal().Count("POST", "/api/mfa/reclaim/commit"), 0u);
  // With a code the claim starts afresh and goes through.
  const size_t before = engine_->ConnectCalls().size();
  codeTyped(d);
  testkit::Click(testkit::FindButton(rc, T("mfa.verifySubmit")));
  expectReclaimed(w, d, before);
}

TEST_F(ReclaimFromDialog, DisconnectDuringTheSwitchEndsWithNoTunnel) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  MfaDialog& d = reclaimDialog(w);
  Gtk::Widget& rc = codeTyped(d);
  const size_t before = engine_->ConnectCalls().size();
  // Set just before the claim is sent. The switch's connect call is then recorded but does not
  // finish, which leaves the claim in the middle of its switch.
  engine_->HoldConnects();
  testkit::Click(testkit::FindButton(rc, T("mfa.verifySubmit")));
  ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == before + 1; }))
      << "the reclaim's switch never began";
  testkit::Click(p.connect());
  // Whatever the reclaim does once its switch was cancelled, the disconnect ends down.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  // The condition looks only at the clock, so the main loop runs for the full 300 ms and the
  // result is of no interest. The claim gets that time to react to its cancelled switch while the
  // connect is still held.
  runUntil([&] { return std::chrono::steady_clock::now() > until; });
  engine_->ReleaseConnects();
  ASSERT_TRUE(runUntil([&] { return !p.ending() && p.mfa() == nullptr; }));
  testkit::settle();
  EXPECT_EQ(engine_->State(), vpn::Disconnected) << "a tunnel came back after the disconnect";
  // The order counts as well as the state: no connect may follow the last Disconnect.
  EXPECT_EQ(engine_->Calls().back(), "Disconnect");
}

// A Disconnect while the portal's commit is on its way ends the claim at once: the late
// answer switches nothing, and the tunnel stays down.
TEST_F(ReclaimFromDialog, DisconnectWhileTheCommitIsOnItsWaySwitchesNothing) {
  testkit::Latch held;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  const size_t before = commitHeld(w, held);
  // An ASSERT or EXPECT that failed inside the helper does not stop this test by itself; going on
  // without a held commit would prove nothing.
  ASSERT_FALSE(HasFailure());
  // Keeps the teardown unfinished, so the commit's answer arrives while the disconnect is still
  // under way, the moment a late switch could slip in.
  engine_->HoldDisconnects();
  testkit::Click(p.connect());
  // Checked right after the click, with the commit still held: the claim ends with the click and
  // does not wait for the portal.
  EXPECT_FALSE(p.reclaim().reclaiming());
  held.Open();
  engine_->ReleaseDisconnects();
  ASSERT_TRUE(runUntil([&] { return !p.ending() && p.mfa() == nullptr; }));
  // Lets late work from the answered commit run out before the connects are counted.
  testkit::settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), before) << "a switch after the disconnect";
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
}

// Another environment while the portal's commit is on its way: the claim's switch follows
// the word it began under, so it switches nothing once the commit answers.
TEST_F(ReclaimFromDialog, AnotherEnvironmentWhileTheCommitIsOnItsWaySwitchesNothing) {
  testkit::Latch held;
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  const size_t before = commitHeld(w, held);
  ASSERT_FALSE(HasFailure());
  p.switchEnvironment();
  held.Open();
  // The claim is not cancelled from here. It has to end by itself once the commit has answered,
  // and only then does the count of connects mean anything.
  ASSERT_TRUE(runUntil([&] { return !p.reclaim().reclaiming(); }));
  testkit::settle();
  EXPECT_EQ(engine_->ConnectCalls().size(), before) << "a switch after the environment changed";
}

// A tunnel whose gateway still holds the traffic is painted as waiting, never as secure,
// and the tray says the same; "Verify now" stands in for a dialog that is not open.
TEST_F(Gateway, HeldTrafficIsShownAsWaitingOnTheScreenAndInTheTray) {
  testkit::FakeTrayHost host;
  testkit::Latch firstAnswer;
  // The first status request hangs until the latch is opened, which keeps the session in
  // PhaseChecking for as long as the test needs. After that, requests are answered at once with a
  // verification still owed.
  Portal().Server().Handle("GET", "/api/mfa/status",
                           [firstAnswer](const httplib::Request&, httplib::Response& res) {
                             firstAnswer.Wait();
                             res.status = 200;
                             res.set_content(R"({"required":true,"authorized":false,)"
                                             R"("enrolled":true,"deviceLabel":"test laptop"})",
                                             "application/json");
                           });
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  connect(w, Phase::PhaseChecking);
  // Reads the four texts afresh at each call: the button, the status line, the line below it and
  // the server card.
  auto screen = [&] {
    return std::vector<std::string>{p.connectLbl()->get_text(), p.status()->get_text(),
                                    p.substatus()->get_text(), p.serverCard()->status().get_text()};
  };
  auto tooltip = [&] { return host.ItemProperty(TrayBusName(), "ToolTip").value_or(""); };
  const std::string waitingTip = "Quarn \xE2\x80\x94 " + T("mfa.waitingStatus");
  // Both must hold: the button in the given state and the status line marked as waiting.
  auto painted = [&](const char* state_class) {
    return p.connect()->has_css_class(state_class) && p.status()->has_css_class("quarn-waiting");
  };

  // The button already offers to disconnect because the tunnel is up. The line below stays empty
  // until the portal has answered.
  EXPECT_EQ(screen(), (std::vector<std::string>{T("conn.disconnect"), T("mfa.checkingStatus"), "",
                                                T("mfa.waitingStatus")}));
  EXPECT_TRUE(painted("quarn-connecting"));
  EXPECT_FALSE(p.connect()->has_css_class("quarn-connected"));
  // There is nothing to verify while the portal has not yet said that a code is needed.
  EXPECT_FALSE(p.mfaAction()->get_visible());
  // The tray's text reaches the host outside the window's own drawing, so it is waited for, while
  // the widgets above are read at once.
  EXPECT_TRUE(runUntil([&] { return tooltip() == waitingTip; })) << tooltip();
  testkit::Screenshot(w, "main-checking-access");
  EXPECT_LE(w.get_width(), 400) << "the long status line wraps inside the fixed width";

  firstAnswer.Open();
  ASSERT_TRUE(runUntil([&] { return p.mfaDlg() != nullptr; })) << "the dialog opens by itself";
  EXPECT_EQ(p.mfa()->Snapshot().Phase, Phase::PhaseVerify);
  EXPECT_FALSE(p.mfaAction()->get_visible()) << "offered only while no dialog is open";
  std::shared_ptr<MfaDialog> d = p.mfaDlg();
  // Forgetting comes first, so the window no longer counts the dialog as open and offers the
  // button again. The local pointer keeps the dialog alive for the close.
  p.gatewaySession().forgetDialog(d.get());
  d->closeQuietly();
  EXPECT_EQ(screen(), (std::vector<std::string>{T("conn.disconnect"), T("mfa.waitingStatus"),
                                                T("mfa.waitingSub"), T("mfa.waitingStatus")}));
  EXPECT_TRUE(painted("quarn-connecting"));
  ASSERT_TRUE(testkit::Shown(*p.mfaAction()));
  EXPECT_EQ(p.mfaAction()->get_label().raw(), T("mfa.verifyNow"));
  EXPECT_EQ(tooltip(), waitingTip);
  testkit::Screenshot(w, "main-verification-needed");

  testkit::Click(p.mfaAction());
  // A new dialog is there as soon as the click returns, and the button is hidden again in the same
  // step.
  ASSERT_NE(p.mfaDlg(), nullptr);
  EXPECT_FALSE(p.mfaAction()->get_visible());

  std::shared_ptr<gateway::Session> s = p.mfa();
  std::thread([s] { (void)s->Verify(Context::Background(), "123456"); }).join();
  // The secure look comes only now, after the portal accepted the code, although the tunnel has
  // been up all along.
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  EXPECT_EQ(p.status()->get_text().raw(), "");
  EXPECT_FALSE(p.status()->has_css_class("quarn-waiting"));
  EXPECT_TRUE(runUntil([&] {
    return tooltip() == "Quarn \xE2\x80\x94 " + T("conn.connected") + ": Acme";
  })) << tooltip();
}

// A profile imported while the gateway still checks access, and another while it waits
// for verification: the status line keeps the gateway's text, and the note about the
// arrival shows once the gateway lets the traffic through.
TEST_F(Gateway, AnImportBesideAHeldTunnelLeavesTheGatewaysLine) {
  configsig::ScopedKeyTableForTesting keys{testsigner::TestKeys()};
  testkit::Latch firstAnswer;
  Portal().Server().Handle("GET", "/api/mfa/status",
                           [firstAnswer](const httplib::Request&, httplib::Response& res) {
                             firstAnswer.Wait();
                             res.status = 200;
                             res.set_content(R"({"required":true,"authorized":false,)"
                                             R"("enrolled":true,"deviceLabel":"test laptop"})",
                                             "application/json");
                           });
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  connect(w, Phase::PhaseChecking);
  // Writes a signed profile file and imports it as the user would. The stream is a temporary that
  // closes at the end of its statement, so the file is complete before the import reads it. Each
  // call needs its own name and key, so that it adds a profile.
  auto importFile = [&](const std::string& name, const char* key) {
    const std::string dir = Home().Root() + "/files";
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/" + name + ".quarn";
    std::ofstream(path) << *testsigner::SignV1(
        std::string("[Interface]\nPrivateKey = ") + key +
        "\nAddress = 10.7.0.2/32\n\n[Peer]\nPublicKey = "
        "d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\nEndpoint = " +
        name + ".example.net:51820\nAllowedIPs = 0.0.0.0/0\n");
    p.profileImport().importFiles({path});
    testkit::drainMainLoop();
  };

  importFile("cabin", "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=");
  // The gateway's profile and the new one. The selection stays with the running tunnel, so the
  // import must not take over its status line either.
  ASSERT_EQ(p.store().List().size(), 2u);
  EXPECT_EQ(p.selectedID(), kID);
  EXPECT_EQ(p.status()->get_text().raw(), T("mfa.checkingStatus"));

  firstAnswer.Open();
  ASSERT_TRUE(runUntil([&] { return p.mfaDlg() != nullptr; }));
  ASSERT_EQ(p.mfa()->Snapshot().Phase, Phase::PhaseVerify);
  std::shared_ptr<MfaDialog> d = p.mfaDlg();
  p.gatewaySession().forgetDialog(d.get());
  d->closeQuietly();
  EXPECT_EQ(p.status()->get_text().raw(), T("mfa.waitingStatus"));
  // The second import comes in the other held phase, where both the status line and the line below
  // it belong to the gateway.
  importFile("lake", "Q0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0NDQ0M=");
  ASSERT_EQ(p.store().List().size(), 3u);
  EXPECT_EQ(p.status()->get_text().raw(), T("mfa.waitingStatus"));
  EXPECT_EQ(p.substatus()->get_text().raw(), T("mfa.waitingSub"));

  std::shared_ptr<gateway::Session> s = p.mfa();
  std::thread([s] { (void)s->Verify(Context::Background(), "123456"); }).join();
  ASSERT_TRUE(runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }));
  // Looks for the later of the two arrivals: the note was kept while the gateway held the line,
  // not lost.
  EXPECT_NE(p.status()->get_text().raw().find("lake"), std::string::npos)
      << "the note waited for the gateway: " << p.status()->get_text().raw();
}

// In the stay phase the previous grant still carries the traffic: the screen is secure, and
// "Verify now" leads to the stay prompt, not to the verification dialog.
TEST_F(StayPrompt, VerifyNowInTheStayPhaseOpensThePrompt) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  ASSERT_NE(openPrompt(w), nullptr);
  ASSERT_TRUE(p.mfa()->Snapshot().StayAuthorized);
  EXPECT_TRUE(p.connect()->has_css_class("quarn-connected"));
  // Hidden while the prompt is open, as it is for the verification dialog.
  EXPECT_FALSE(p.mfaAction()->get_visible());
  // Closing the prompt from the program leaves the session running, unlike the user closing it,
  // which ends the connection.
  p.stay().close();
  ASSERT_EQ(p.stayWindow(), nullptr);
  testkit::Click(p.mfaAction());
  EXPECT_NE(p.stayWindow(), nullptr);
  EXPECT_EQ(p.mfaDlg(), nullptr);
}

// A language switch opens the verification dialog again in the new language; the session
// it belongs to goes on untouched.
TEST_F(Gateway, LanguageSwitchOpensTheVerificationDialogAgainInTheNewLanguage) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  connect(w, Phase::PhaseVerify);
  ASSERT_TRUE(runUntil([&] { return p.mfaDlg() != nullptr; }));
  std::shared_ptr<gateway::Session> s = p.mfa();
  // A shared pointer keeps the old dialog alive through the switch, so the new one cannot get the
  // same address and the comparison below is sound.
  std::shared_ptr<MfaDialog> before = p.mfaDlg();
  w.applyLanguage("fr");
  // Not waited for: the new dialog must be there when applyLanguage returns.
  ASSERT_NE(p.mfaDlg(), nullptr);
  EXPECT_NE(p.mfaDlg(), before);
  EXPECT_FALSE(before->window().get_visible());
  EXPECT_TRUE(p.mfaDlg()->window().get_visible());
  EXPECT_EQ(p.mfaDlg()->window().get_title().raw(), i18n::New("fr").T("mfa.dialogTitle"));
  // The same session object in the same phase, with no disconnect: closing the old dialog must not
  // count as the user cancelling.
  EXPECT_EQ(p.mfa(), s);
  EXPECT_EQ(s->Snapshot().Phase, Phase::PhaseVerify);
  EXPECT_EQ(countOf(engine_->Calls(), "Disconnect"), 0);
}

TEST_F(StayPrompt, LanguageSwitchOpensThePromptAgainInTheNewLanguage) {
  ConnectWindow& w = open();
  ConnectWindowProbe p{w};
  // Only compared after the switch and never dereferenced, since the old prompt may be gone by
  // then.
  Gtk::Window* before = openPrompt(w);
  ASSERT_NE(before, nullptr);
  w.applyLanguage("fr");
  Gtk::Window* after = p.stayWindow();
  ASSERT_NE(after, nullptr);
  EXPECT_NE(after, before);
  EXPECT_EQ(after->get_title().raw(), i18n::New("fr").T("stay.title"));
  // An end caused by closing the old prompt would arrive through the main loop, so the loop is run
  // before the phase is read.
  testkit::drainMainLoop();
  EXPECT_EQ(p.mfa()->Snapshot().Phase, Phase::PhaseStay) << "the session was not ended";
  EXPECT_EQ(engine_->State(), vpn::Connected);
}

}  // namespace
}  // namespace quarn::ui
