// The card activation dialog under Xvfb against the fake portal: checking, the code form,
// the activation and the switch to the device key, the failure tables, the limit and the
// endings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "activation/hooks.hpp"
#include "configsig/keys.hpp"
#include "core/clock.hpp"
#include "core/hooks.hpp"
#include "fakes/portal/activation.hpp"
#include "fakes/portal/presence.hpp"
#include "gateway/hooks.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/store.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/idle.hpp"
#include "ui/gateway/activate.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using testkit::runUntil;
using testkit::Shown;

// Fixture around one stored card profile: the constructor points portal clients at the fake server
// and imports the signed card, so the store is filled before a test launches its window. Tests
// either call connected() or launch the window themselves when the engine or the store must be
// prepared first.
class Activation : public testkit::GuiTest {
 protected:
  Activation() {
    GetDeps().newPortalClient = [this](const gateway::Portal&) {
      return std::make_shared<gateway::HTTPClient>(Portal().BaseUrl());
    };
    const std::string text =
        "# quarn-gateway: acme\n"
        "# quarn-card: v1\n"
        "# quarn-activation: act_abcdefghijklmnopqrstuvwxyz\n"
        "# quarn-card-expires: 2099-03-01T10:00:00Z\n"
        "# quarn-portal: http://10.8.0.1:8080/\n"
        "[Interface]\nPrivateKey = GHCOQ5ujPhg56Fj8AGcHN9dRPWDpcqq34FNunfRNwj1=\n"
        "Address = 10.8.0.2/32\nDNS = 10.8.0.53\n\n"
        "[Peer]\nPublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\n"
        "Endpoint = gw.example:51820\nAllowedIPs = 0.0.0.0/0\n";
    // Members are initialised before the constructor body runs, so the test key table of keys_ is
    // already in place when the card signed here is imported.
    auto card = testsigner::SignCard(text, testsigner::TestSeed());
    EXPECT_TRUE(card);
    // A constructor cannot use ASSERT_*, so a failed signing is only recorded above and the import
    // then runs on an empty string and fails its own check as well.
    auto imported = tunnels::Store::Open()->Import(card.value_or(""), "Acme");
    EXPECT_TRUE(imported.second);
    id_ = imported.first.ID;
  }

  // The window connected to the card, the dialog open.
  ConnectWindow& connected() {
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    ConnectWindowProbe p{w};
    auto profile = p.store().Get(id_);
    bool back = false;
    // The connection is made in two steps: the callback reports that the connect call has
    // answered, then the Connected state is fired by hand. The second wait is needed because the
    // window's engine takes the fired state over from the main loop.
    ConnectWindowProbe{w}.tunnel().connectTunnel(*profile, [&](Status) { back = true; });
    EXPECT_TRUE(runUntil([&] { return back; }));
    Engines().back()->FireState(vpn::Connected);
    EXPECT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connected; }));
    Engines().back()->SetHandshakeOnStart(true);  // the switched tunnel answers at once
    ConnectWindowProbe{w}.activation().startActivation();
    // Checked without running the main loop, so startActivation() has to create the dialog before
    // it returns.
    EXPECT_NE(ConnectWindowProbe{w}.activation().dialog(), nullptr);
    return w;
  }
  // A visible code box is not enough: the waiting line must be gone too, so a form whose check or
  // activation still runs does not count as ready for typing.
  static bool codeFormShown(ActivationDialog& d) {
    return Shown(*d.codeBox) && !d.waiting->get_visible();
  }
  // Types a code and waits for the answer.
  static void submit(ActivationDialog& d, const std::string& code) {
    // Emits the entry's own "activate" signal, as Enter would. The wait works because busy is set
    // before the emit returns; otherwise it would be over before the answer came. As d.busy is
    // read until the end, a caller whose code ends the attempt must hold the dialog's shared
    // pointer.
    d.entry->set_text(code);
    g_signal_emit_by_name(d.entry->gobj(), "activate");
    EXPECT_TRUE(runUntil([&] { return !d.busy; }));
  }
  // The message window of an ended attempt, or nullptr.
  Gtk::Window* messageWindow() const {
    // The activation dialog carries the same title, so the label with the ended text is what tells
    // the message window apart from it.
    for (Gtk::Window* t : Gtk::Window::list_toplevels()) {
      if (t->get_visible() && t->get_title().raw() == T("act.title") &&
          testkit::FindLabel(*t, T("act.ended")) != nullptr) {
        return t;
      }
    }
    return nullptr;
  }
  // Counts over the whole life of the newest engine. A test that ends several attempts has to
  // compare with the count taken before each one.
  size_t disconnects() const {
    size_t n = 0;
    for (const auto& c : Engines().back()->Calls()) n += c == "Disconnect";
    return n;
  }
  // Looks up the English text whatever language the window shows; after a language switch a test
  // needs its own translator.
  std::string T(const std::string& key) const { return en_.T(key); }

  Override<std::function<std::string()>> unbound_{gateway::hooks().portal_interface,
                                                  [] { return std::string(); }};
  configsig::ScopedKeyTableForTesting keys_{testsigner::TestKeys()};
  // Made again to drop per-test answers of the activation routes.
  void resetPortal() {
    // The new fake is made while the old one still exists, and the old one is destroyed on return,
    // after the swap. The new one knows no code, so a test that needs the code form must call
    // SetCode() again.
    auto fresh = std::make_unique<testkit::FakeActivation>(Portal());
    act_.swap(fresh);
  }
  std::unique_ptr<testkit::FakeActivation> act_ =
      std::make_unique<testkit::FakeActivation>(Portal());
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  i18n::Translator en_ = i18n::New("en");
  std::string id_;
};

// No code is set on the fake portal, so the dialog runs from its check through the activation to
// its end without any input.
TEST_F(Activation, WithoutACodeTheDeviceIsActivatedAndTheTunnelSwitched) {
  ConnectWindow& w = connected();
  ConnectWindowProbe p{w};
  ASSERT_TRUE(runUntil([&] { return ConnectWindowProbe{w}.activation().dialog() == nullptr; }));
  EXPECT_FALSE(ConnectWindowProbe{w}.activation().activating());
  // Read from the store after the dialog is gone, since the profile is saved once the switch has
  // answered.
  auto stored = p.store().Get(id_);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Activated);
  EXPECT_TRUE(stored->PendingKey.empty());
  EXPECT_FALSE(act_->BoundKey().empty());
  // The live tunnel runs on the device key now.
  auto calls = Engines().back()->ConnectCalls();
  // The first connect call came from connected(), the second is the switch to the device key.
  ASSERT_GE(calls.size(), 2u);
  // The running tunnel and the saved profile must hold the same configuration, or the next connect
  // would use another key than the one in use now.
  EXPECT_EQ(calls.back().conf, stored->Conf);
  EXPECT_FALSE(calls.back().killSwitch);
  // The switch is a further connect call on the live tunnel; an explicit disconnect would show up
  // here.
  EXPECT_EQ(disconnects(), 0u);
}

// Walks the limit of three: the first wrong code leaves 3 - 1 = 2 attempts, the second leaves 1,
// and the third ends the attempt, closes the dialog and takes the tunnel down.
TEST_F(Activation, ThreeWrongCodesEndTheAttemptAndTheConnection) {
  act_->SetCode("ABCD1234");
  ConnectWindow& w = connected();
  ConnectWindowProbe p{w};
  ActivationDialog& d = *ConnectWindowProbe{w}.activation().dialog();
  ASSERT_TRUE(runUntil([&] { return codeFormShown(d); }));
  EXPECT_FALSE(d.msg->get_visible());
  EXPECT_EQ(d.win->get_title().raw(), T("act.title"));
  EXPECT_TRUE(d.win->get_modal());
  testkit::Screenshot(*d.win, "activation-code");

  submit(d, "WRONG111");
  EXPECT_EQ(d.msg->get_text().raw(), "Incorrect code. You have 2 attempts left.");
  // A refused code is cleared, so the next one is typed into an empty field.
  EXPECT_TRUE(d.entry->get_text().empty());
  submit(d, "WRONG222");
  EXPECT_EQ(d.msg->get_text().raw(), "Incorrect code. You have 1 attempts left.");
  auto keep = ConnectWindowProbe{w}.activation().dialog();  // the record outlives its end here
  submit(d, "WRONG333");
  // The dialog is released while the answer is handled, but the message window follows the
  // disconnect and therefore has to be waited for.
  EXPECT_EQ(ConnectWindowProbe{w}.activation().dialog(), nullptr);
  ASSERT_TRUE(runUntil([&] { return messageWindow() != nullptr; }));
  EXPECT_EQ(disconnects(), 1u);
  EXPECT_FALSE(p.store().Get(id_)->Activated);
}

// The third wrong code asks for a disconnect that fails. The text saying the attempt ended would
// then be untrue, so the window about the failed disconnect must be the one shown.
TEST_F(Activation, AFailedDisconnectAtTheEndKeepsItsOwnMessageOnly) {
  act_->SetCode("ABCD1234");
  ConnectWindow& w = connected();
  ConnectWindowProbe p{w};
  ActivationDialog& d = *ConnectWindowProbe{w}.activation().dialog();
  ASSERT_TRUE(runUntil([&] { return codeFormShown(d); }));
  submit(d, "WRONG111");
  submit(d, "WRONG222");
  // d is a plain reference into this record and submit() still reads d.busy after the attempt has
  // ended, so a shared pointer must keep it alive.
  auto keep = ConnectWindowProbe{w}.activation().dialog();
  // Set before the last wrong code, because that answer starts the disconnect.
  Engines().back()->SetDisconnectResult(Fail(Error("vpn: awg-quick down: exit status 1")));
  submit(d, "WRONG333");
  auto failedShown = [&] {
    for (Gtk::Window* t : Gtk::Window::list_toplevels())
      if (t->get_visible() && t->get_title().raw() == T("conn.disconnectFailed")) return true;
    return false;
  };
  ASSERT_TRUE(runUntil(failedShown));
  // Lets work already queued on the main loop run, so a second message window would have appeared
  // before its absence is checked.
  testkit::drainMainLoop();
  EXPECT_EQ(messageWindow(), nullptr) << "the tunnel is still up: nothing says it was closed";
  EXPECT_EQ(p.engine().State(), vpn::Connected);
}

TEST_F(Activation, TheRightCodeAfterAWrongOneActivates) {
  act_->SetCode("ABCD-1234");
  ConnectWindow& w = connected();
  ConnectWindowProbe p{w};
  ActivationDialog& d = *ConnectWindowProbe{w}.activation().dialog();
  ASSERT_TRUE(runUntil([&] { return codeFormShown(d); }));
  submit(d, "WRONG111");
  // The attempt may end while d is still in use, so the record is held until the test is over.
  auto keep = ConnectWindowProbe{w}.activation().dialog();
  // Lower case and surrounding spaces must not count as a wrong code: this has to match ABCD-1234.
  d.entry->set_text(" abcd-1234 ");
  g_signal_emit_by_name(d.entry->gobj(), "activate");
  g_signal_emit_by_name(d.entry->gobj(), "activate");  // ignored while the first runs
  ASSERT_TRUE(runUntil([&] { return ConnectWindowProbe{w}.activation().dialog() == nullptr; }));
  EXPECT_TRUE(p.store().Get(id_)->Activated);
  // One start for the wrong code and one for the right one. A third would mean that the second
  // Enter was not ignored while the first call ran.
  EXPECT_EQ(Portal().Count("POST", "/api/activation/start"), 2u);
}

// Runs the portal's failures through one window and connection. An answer that a new code can cure
// keeps the form with a line of text; the others replace it with the failure view, where the retry
// button shows only if checking again can help.
TEST_F(Activation, PortalErrorsShowTheirLineOrTheFailureView) {
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    int status;
    std::string body;
    bool codeForm;  // else the failure view
    // Translation key of the expected line; the test compares the shown text with its English
    // translation.
    std::string key;
    bool retry;
  };
  // For instance, a 409 with already_activated gives the "used" text without a retry, while a 500
  // with an unknown error gives the generic text with one. A 200 whose body is not JSON counts as
  // unreachable.
  const Case cases[] = {
      {"bad code", "POST", "/api/activation/start", 400, R"({"error":"bad_code"})", true,
       "act.err.format", false},
      {"rate limited", "POST", "/api/activation/start", 429, R"({"error":"rate_limited"})", true,
       "act.err.rateLimited", false},
      {"used", "POST", "/api/activation/start", 409, R"({"error":"already_activated"})", false,
       "act.err.used", false},
      {"expired", "GET", "/api/activation/status", 200,
       R"({"card":true,"state":"expired","keyOrigin":"card","authorization":"code"})", false,
       "act.err.expired", false},
      {"other", "POST", "/api/activation/start", 500, R"({"error":"boom"})", false,
       "act.err.generic", true},
      {"unreachable", "GET", "/api/activation/status", 200, "not json", false,
       "act.err.unreachable", true},
  };
  // The activation gets a clock that this test never moves, so no real time passes for it between
  // the cases.
  auto clock = std::make_shared<core::ManualClock>();
  Override clock_hook(activation::hooks().clock, std::shared_ptr<core::Clock>(clock));
  act_->SetCode("ABCD1234");
  ConnectWindow& w = connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Ends the previous round's attempt without a disconnect, so that the next case finds the
    // tunnel still up.
    ConnectWindowProbe{w}.activation().stopActivation();
    resetPortal();
    act_->SetCode("ABCD1234");
    // The order matters: the reset drops the previous case's answer, so the code and this case's
    // reply have to be set after it and before the dialog starts its check.
    Portal().Reply(c.method, c.path, c.status, c.body);
    ConnectWindowProbe{w}.activation().startActivation();
    auto d = ConnectWindowProbe{w}.activation().dialog();
    ASSERT_TRUE(d);
    // A start error needs a submitted code first. The cases on the status route fail during the
    // opening check and never reach the form.
    if (std::string(c.path) == "/api/activation/start") {
      ASSERT_TRUE(runUntil([&] { return codeFormShown(*d); }));
      submit(*d, "ABCD1234");
    }
    if (c.codeForm) {
      // The form was already visible before the submit, so the wait also asks for the message
      // line.
      ASSERT_TRUE(runUntil([&] { return codeFormShown(*d) && d->msg->get_visible(); }));
      EXPECT_EQ(d->msg->get_text().raw(), T(c.key));
    } else {
      ASSERT_TRUE(runUntil([&] { return Shown(*d->failBox); }));
      EXPECT_EQ(d->failMsg->get_text().raw(), T(c.key));
      EXPECT_EQ(d->retry->get_visible(), c.retry);
      EXPECT_FALSE(d->codeBox->get_visible());
      if (std::string(c.name) == "used") testkit::Screenshot(*d->win, "activation-used");
    }
    EXPECT_FALSE(ConnectWindowProbe{w}.activation().activating());
    // The count runs over all rounds so far, so it also shows that stopActivation() at the top of
    // the loop took nothing down.
    EXPECT_EQ(disconnects(), 0u);
  }
}

// No code is set, so the dialog starts the activation by itself and is told 401 code_required.
// That is a request for input and not a failed try, hence the form without a message.
TEST_F(Activation, CodeRequiredOpensTheFormWithoutAnErrorAndTryAgainChecksAgain) {
  Portal().Reply("POST", "/api/activation/start", 401, R"({"error":"code_required"})");
  ConnectWindow& w = connected();
  auto d = ConnectWindowProbe{w}.activation().dialog();
  ASSERT_TRUE(runUntil([&] { return codeFormShown(*d); }));
  EXPECT_FALSE(d->msg->get_visible());

  // Replaces the 401 before the code is sent, so that the same route now leads to the failure view
  // with its retry button.
  Portal().Reply("POST", "/api/activation/start", 500, R"({"error":"boom"})");
  submit(*d, "ABCD1234");
  ASSERT_TRUE(runUntil([&] { return Shown(*d->failBox); }));
  // The opening check has already been counted, so only a number above this one proves that the
  // retry asked the portal again.
  const size_t checks = Portal().Count("GET", "/api/activation/status");
  testkit::Click(d->retry);
  // Read right after the click, before the main loop runs: the retry must show the checking text
  // at once.
  EXPECT_EQ(d->waiting->get_text().raw(), T("act.checking"));
  ASSERT_TRUE(runUntil([&] { return Portal().Count("GET", "/api/activation/status") > checks; }));
}

// Ends one attempt after another on the same window. A cancel, a closed window and the time limit
// give the attempt up and must disconnect; stopActivation() comes from a session that is ending
// anyway and must leave the tunnel alone.
TEST_F(Activation, EndingsCloseAndOnlyTheAbandonedOnesDisconnect) {
  struct Case {
    const char* name;
    std::function<void(ConnectWindow&)> end;
    bool disconnects;
  };
  const Case cases[] = {
      {"cancel",
       [](ConnectWindow& w) {
         testkit::Click(ConnectWindowProbe{w}.activation().dialog()->cancelB);
       },
       true},
      {"title bar close",
       [](ConnectWindow& w) { ConnectWindowProbe{w}.activation().dialog()->win->close(); }, true},
      {"ten minutes", [](ConnectWindow& w) { ConnectWindowProbe{w}.fireActivationLimit(); }, true},
      {"session stopped",
       [](ConnectWindow& w) { ConnectWindowProbe{w}.activation().stopActivation(); }, false},
  };
  act_->SetCode("ABCD1234");
  ConnectWindow& w = connected();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first round uses the dialog opened by connected(); later rounds open a new one, although
    // the round before has asked for a disconnect.
    if (ConnectWindowProbe{w}.activation().dialog() == nullptr)
      ConnectWindowProbe{w}.activation().startActivation();
    // Holding the record lets the test look at done and ctx after the window has dropped the
    // dialog.
    auto d = ConnectWindowProbe{w}.activation().dialog();
    ASSERT_TRUE(d);
    ASSERT_TRUE(runUntil([&] { return codeFormShown(*d); }));
    EXPECT_TRUE(d->limitTimer.connected());
    const size_t before = disconnects();
    c.end(w);
    EXPECT_EQ(ConnectWindowProbe{w}.activation().dialog(), nullptr);
    // Both must be set by the time the ending returns: done marks the attempt as over, and the
    // finished context cancels what still runs for it.
    EXPECT_TRUE(d->done);
    EXPECT_TRUE(d->ctx.Done());
    testkit::drainMainLoop();
    if (c.disconnects) {
      ASSERT_TRUE(runUntil([&] { return messageWindow() != nullptr; }));
      EXPECT_EQ(disconnects(), before + 1);
      // Left open, this window would be found again in the next round, and the last case expects
      // none.
      messageWindow()->close();
    } else {
      EXPECT_EQ(disconnects(), before);
      EXPECT_EQ(messageWindow(), nullptr);
    }
    testkit::drainMainLoop();
  }
}

// Changes the stored card behind the store's import check, so that the signature no longer fits
// when the activation reads the card.
TEST_F(Activation, AStoredCardThatNoLongerVerifiesDisconnectsWithoutADialog) {
  auto all = tunnels::Store::Open()->List();
  ASSERT_EQ(all.size(), 1u);
  // The replacement has the same length, so only the signed content changes and not the shape of
  // the card.
  all[0].Card.replace(all[0].Card.find("acme"), 4, "evil");
  // Saved before the launch, so the window starts with the changed card.
  SaveProfiles(all);
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  ConnectWindowProbe p{w};
  bool back = false;
  ConnectWindowProbe{w}.tunnel().connectTunnel(*p.store().Get(id_), [&](Status) { back = true; });
  ASSERT_TRUE(runUntil([&] { return back; }));
  ConnectWindowProbe{w}.activation().startActivation();
  EXPECT_EQ(ConnectWindowProbe{w}.activation().dialog(), nullptr);
  ASSERT_TRUE(runUntil([&] { return disconnects() == 1; }));
}

TEST_F(Activation, ThePresenceProofGoesOnlyToAPortalTheProfileNames) {
  testkit::FakePresence presence{Portal()};
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  ConnectWindowProbe{w}.activation().proveSilently(
      gateway::Portal{"10.8.0.53", 8080, false});  // from the DNS setting
  ConnectWindowProbe{w}.activation().proveSilently(gateway::Portal{"10.8.0.1", 8080, true});
  ASSERT_TRUE(runUntil([&] { return presence.Registrations() + presence.Proofs() >= 1; }));
  // A proof for the portal the profile does not name would come after the first.
  testkit::settle();
  EXPECT_EQ(presence.Registrations() + presence.Proofs(), 1);
  EXPECT_EQ(presence.Refused(), 0);
  EXPECT_EQ(presence.Keys().size(), 1u);
  EXPECT_EQ(Portal().Count("POST", "/api/mfa/device/challenge"), 1u);
}

// The cancel arrives while the engine is still inside the connect call of the switch. That call
// cannot be taken back, so the disconnect has to win after it returns.
TEST_F(Activation, CancelDuringTheSwitchEndsWithNoTunnel) {
  ConnectWindow& w = Launch(App(), config::Config{}, sess_);
  ConnectWindowProbe p{w};
  // connected() is no use here: the first connect must go through, and the hold must be set before
  // the activation starts.
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  bool back = false;
  ConnectWindowProbe{w}.tunnel().connectTunnel(*p.store().Get(id_), [&](Status) { back = true; });
  ASSERT_TRUE(runUntil([&] { return back; }));
  engine->FireState(vpn::Connected);
  ASSERT_TRUE(runUntil([&] { return p.engine().State() == vpn::Connected; }));
  engine->SetHandshakeOnStart(true);
  engine->HoldConnects();
  ConnectWindowProbe{w}.activation().startActivation();
  ASSERT_NE(ConnectWindowProbe{w}.activation().dialog(), nullptr);
  // Call one is the first connect, call two the held switch, so the cancel below surely falls into
  // the switch.
  ASSERT_TRUE(runUntil([&] { return engine->ConnectCalls().size() == 2; }))
      << "the activation's switch never began";
  testkit::Click(ConnectWindowProbe{w}.activation().dialog()->cancelB);
  // Runs the main loop for 300 ms with the connect still held, so the cancel is handled before the
  // switch can finish.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  runUntil([&] { return std::chrono::steady_clock::now() > until; });
  engine->ReleaseConnects();
  ASSERT_TRUE(runUntil([&] { return messageWindow() != nullptr; }));
  testkit::settle();
  EXPECT_EQ(engine->State(), vpn::Disconnected) << "a tunnel came back after the cancel";
  // The last call must be the disconnect; a connect after it would have brought the tunnel back.
  EXPECT_EQ(engine->Calls().back(), "Disconnect");
  EXPECT_FALSE(p.ending());
}

// A Disconnect pressed while the activation waits for the portal (its check, or the commit
// before the switch to the device key) ends it: the late answer switches nothing, which
// would bring back the tunnel going down. With no newer word the switch follows.
class ActivationOvertaken : public Activation, public ::testing::WithParamInterface<const char*> {};

// Holds one portal call at a time: the bind for Commit, the status check for Idle and Check. Idle
// then lets it go on undisturbed and expects the switch; the other two press Disconnect first and
// expect none.
TEST_P(ActivationOvertaken, SwitchesOnlyWhenTheUserSaidNothingNewer) {
  const std::string when = GetParam();
  // The handlers capture the latch by value, so its copies share one state: Open() here frees the
  // wait inside the server's handler.
  testkit::Latch held;
  if (when == "Commit") {
    act_->OnBind([held](const std::string&) { held.Wait(); });
  } else {
    Portal().Server().Handle(
        "GET", "/api/activation/status", [held](const httplib::Request&, httplib::Response& res) {
          held.Wait();
          res.set_content(R"({"card":true,"state":"active","keyOrigin":"card",)"
                          R"("authorization":"none"})",
                          "application/json");
        });
  }
  ConnectWindow& w = connected();
  ConnectWindowProbe p{w};
  std::shared_ptr<testkit::FakeEngine> engine = Engines().back();
  // The call has reached the portal, so what the user does from here on is newer than the request.
  ASSERT_TRUE(runUntil([&] { return held.Arrived() == 1; }));
  const size_t connects = engine->ConnectCalls().size();
  if (when == "Idle") {
    held.Open();
    // The profile is stored once the switch has answered, so wait for the activation's end.
    ASSERT_TRUE(runUntil([&] {
      return engine->ConnectCalls().size() == connects + 1 && p.activation().dialog() == nullptr;
    })) << "the activation's switch";
    EXPECT_TRUE(p.store().Get(id_)->Activated);
    EXPECT_EQ(engine->ConnectCalls().back().conf, p.store().Get(id_)->Conf);
    return;
  }
  // Keeps the teardown unfinished, so that the late answer arrives while the tunnel is still going
  // down.
  engine->HoldDisconnects();
  testkit::Click(p.connect());
  ASSERT_TRUE(p.ending());
  // Nothing but the held call and the held teardown runs; the call's answer is handled once
  // its task is over.
  ASSERT_TRUE(runUntil([&] { return RunningTasks() == 2; }));
  held.Open();
  // One task left means that the held portal call is over and the teardown is not. Draining the
  // main loop then handles the late answer at that very moment.
  ASSERT_TRUE(runUntil([&] { return RunningTasks() == 1; }));
  testkit::drainMainLoop();
  engine->ReleaseDisconnects();
  ASSERT_TRUE(runUntil([&] { return !p.ending() && p.activation().dialog() == nullptr; }));
  testkit::settle();
  // Checked for this run alone, since in the Commit run the activation is already past its check
  // when it is held.
  if (when == "Check") {
    EXPECT_EQ(Portal().Count("POST", "/api/activation/start"), 0u)
        << "the late check began an activation";
  }
  EXPECT_EQ(engine->ConnectCalls().size(), connects) << "a switch after the disconnect";
  EXPECT_EQ(engine->State(), vpn::Disconnected);
}

// The value is both the switch inside the test and the suffix of its name, so it must be a valid
// identifier and match the strings compared there.
INSTANTIATE_TEST_SUITE_P(Activation, ActivationOvertaken,
                         ::testing::Values("Idle", "Check", "Commit"),
                         [](const auto& info) { return std::string(info.param); });

// While a card is activated the main screen says so and is never painted secure; a language
// switch keeps the attempt at its step, with the code typed so far, in the new language.
TEST_F(Activation, MainScreenShowsTheActivationAndALanguageSwitchKeepsItsStep) {
  act_->SetCode("ABCD1234");
  ConnectWindow& w = connected();
  ConnectWindowProbe p{w};
  ActivationDialog& d = *ConnectWindowProbe{w}.activation().dialog();
  ASSERT_TRUE(runUntil([&] { return codeFormShown(d); }));
  // The tunnel is up during the activation, so the button offers to disconnect although its style
  // is still that of connecting.
  EXPECT_EQ(p.connectLbl()->get_text().raw(), T("conn.disconnect"));
  EXPECT_EQ(p.status()->get_text().raw(), T("act.title"));
  EXPECT_EQ(p.serverCard()->status().get_text().raw(), T("act.title"));
  EXPECT_EQ(p.substatus()->get_text().raw(), "");
  EXPECT_TRUE(p.connect()->has_css_class("quarn-connecting"));
  EXPECT_FALSE(p.connect()->has_css_class("quarn-connected"));
  EXPECT_TRUE(p.status()->has_css_class("quarn-waiting"));
  EXPECT_FALSE(p.mfaAction()->get_visible());
  testkit::Screenshot(w, "main-card-activation");

  // Leaves a message with a number in it and a half-typed code, the two things the language switch
  // could lose.
  submit(d, "WRONG111");
  d.entry->set_text("ABCD");
  w.applyLanguage("fr");
  const i18n::Translator fr = i18n::New("fr");
  // The same address proves that the dialog was changed in place; a reopened one would have lost
  // its count of failures.
  ASSERT_EQ(ConnectWindowProbe{w}.activation().dialog().get(), &d) << "the attempt goes on";
  EXPECT_TRUE(d.win->get_visible());
  EXPECT_EQ(d.win->get_title().raw(), fr.T("act.title"));
  EXPECT_TRUE(codeFormShown(d));
  EXPECT_TRUE(d.msg->get_visible());
  // The line is built again in French with the count kept from before, 3 - 1 = 2.
  EXPECT_EQ(d.msg->get_text().raw(), "Code incorrect. Il vous reste 2 tentatives.");
  EXPECT_EQ(d.entry->get_text().raw(), "ABCD");
  EXPECT_NE(testkit::FindLabel(*d.win, fr.T("act.code.body")), nullptr);
  EXPECT_EQ(p.status()->get_text().raw(), fr.T("act.title"));
  EXPECT_EQ(disconnects(), 0u);
  // Finishes the attempt after the switch, which shows that the translated form still takes a
  // code.
  d.entry->set_text("ABCD1234");
  g_signal_emit_by_name(d.entry->gobj(), "activate");
  ASSERT_TRUE(runUntil([&] { return ConnectWindowProbe{w}.activation().dialog() == nullptr; }));
  EXPECT_TRUE(p.store().Get(id_)->Activated);
}

}  // namespace
}  // namespace quarn::ui
