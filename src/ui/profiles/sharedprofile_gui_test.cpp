// The in-use check before a shared profile connects, its prompt's three choices and the
// replacement configuration, against the fake service.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "configsig/canonical.hpp"
#include "configsig/keys.hpp"
#include "core/clock.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/http.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/conftext.hpp"
#include "ui/base/deps.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using testkit::FindButton;
using testkit::FindLabel;
using testkit::runUntil;

constexpr const char* kCheck = "vpn/profiles/in-use-check";
constexpr const char* kSeparate = "vpn/profiles/separate";
constexpr const char* kDisconnectOther = "vpn/profiles/disconnect-other";

// The extra text lands in the [Interface] section, where a script hook belongs. The key is pasted
// unchecked, which lets a case pass an unusable one.
std::string confWithKey(const char* key, const std::string& extra = "") {
  return std::string("[Interface]\nPrivateKey = ") + key + "\nAddress = 10.7.0.2/32\n" + extra +
         "\n[Peer]\nPublicKey = d29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGU=\n"
         "Endpoint = vpn.example.net:51820\nAllowedIPs = 0.0.0.0/0\n";
}
// Tests search a conf for this text to tell the replacement from the profile stored before.
constexpr const char* kFreshKey = "YmVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=";

// Each test scripts the service's answers, then opens a window on profile_, presses connect and
// reads the outcome from the window, the engine's calls or the service's request counts. Tests
// that loop over cases take a new profile id and drop the windows each round, so that one case
// cannot influence the next.
class SharedProfile : public testkit::GuiTest {
 protected:
  SharedProfile() {
    GetDeps().clock = clock_;  // the three minutes are counted on it, not on the machine's
    Machine().SetNetwork("eth0@0101A8C0", "eth0");
    Service().AddAccount("ana@example.com", "token-1");
    // The saved session uses the token of the fake account, so the app starts signed in; one test
    // clears it to see that no check is sent then.
    EXPECT_TRUE(sess_->Save("token-1", "ana@example.com"));
  }
  // Saves profile_ as it is now, so changes to it must come before this call. The engine is
  // fetched again after each launch, which makes the call counts those of the newest window.
  ConnectWindow& open() {
    SaveProfiles({profile_});
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    return w;
  }
  void answer(bool in_use, bool separate, bool other) {
    Service().ReplyData(
        "POST", kCheck,
        core::Json{
            {"inUseElsewhere", in_use}, {"canSeparate", separate}, {"canDisconnectOther", other}});
  }
  void replacementIs(const std::string& path, const std::string& conf) {
    Service().ReplyData("POST", path, core::Json{{"config", conf}});
  }
  // A profile id never used here, so that the check runs (each connect notes a use).
  void freshProfile() { profile_.ID = "imp:" + std::to_string(++ids_); }
  // The same button starts a connect and, while a start is pending, cancels it.
  void press(ConnectWindow& w) { testkit::Click(ConnectWindowProbe{w}.connect()); }
  bool promptShown(ConnectWindow& w) { return FindLabel(w, T("shared.title")) != nullptr; }
  // Waits for exactly one connect. A failed EXPECT does not stop the test, so the empty case
  // returns "" instead of indexing into an empty list.
  std::string connectedConf() {
    EXPECT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    return engine_->ConnectCalls().empty() ? "" : engine_->ConnectCalls()[0].conf;
  }
  // profile_ must be in the window's store, since the lookup's result is dereferenced directly.
  std::string storedConf(ConnectWindow& w) {
    return ConnectWindowProbe{w}.store().Get(profile_.ID)->Conf;
  }
  std::string T(const char* key) const { return en_.T(key); }

  // Lives as long as the fixture, so what testsigner signs counts as validly signed throughout a
  // test.
  configsig::ScopedKeyTableForTesting keys_{testsigner::TestKeys()};
  tunnels::SavedTunnel profile_ = testkit::ImportedProfile("imp:1", "Office");
  // No test here moves this clock, so an age such as 179 s is exact however slowly the test runs.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  std::shared_ptr<testkit::FakeEngine> engine_;
  i18n::Translator en_ = i18n::New("en");
  // The first freshProfile() yields imp:1, the id profile_ already has, then imp:2 and so on. It
  // therefore belongs before a case's connect, not after it.
  int ids_ = 0;
};

TEST_F(SharedProfile, PromptOffersWhatTheServiceAllows) {
  struct Case {
    const char* name;
    bool separate, other;
    std::vector<std::string> buttons;
    std::string highlighted;
  };
  const Case cases[] = {
      {"both",
       true,
       true,
       {T("shared.separate"), T("shared.disconnectOther"), T("action.cancel")},
       T("shared.separate")},
      {"only disconnect",
       false,
       true,
       {T("shared.disconnectOther"), T("action.cancel")},
       T("shared.disconnectOther")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshProfile();
    answer(true, c.separate, c.other);
    ConnectWindow& w = open();
    press(w);
    ASSERT_TRUE(runUntil([&] { return promptShown(w); }));
    // The body holds the public key derived from the stored private key and nothing else, so the
    // private key stays on the device.
    EXPECT_EQ(Service().Last("POST", kCheck)->body,
              R"({"publicKey":")" + *configsig::PublicKey(tunnels::PrivateKeyValue(profile_.Conf)) +
                  R"("})");
    // With the prompt up the start no longer counts as pending: it waits for the user, not for the
    // service.
    EXPECT_FALSE(ConnectWindowProbe{w}.pendingStart());
    for (const std::string& label :
         {T("shared.separate"), T("shared.disconnectOther"), T("action.cancel")}) {
      Gtk::Button* b = FindButton(w, label);
      // All three labels are looked up in each case, so a button that should be absent is checked
      // as well as one that should be there.
      const bool want = std::find(c.buttons.begin(), c.buttons.end(), label) != c.buttons.end();
      ASSERT_EQ(b != nullptr, want) << label;
      if (b != nullptr) {
        // Just one button is highlighted: Separate where it is offered, else the disconnect.
        // Cancel stays plain in both cases.
        EXPECT_EQ(b->has_css_class("quarn-primary"), label == c.highlighted) << label;
      }
    }
    if (c.separate) testkit::Screenshot(w, "shared-profile-prompt");
    DropWindows();
  }
}

// Cancels from the second step, the confirmation of the disconnect, to show that choosing the
// disconnect alone sends no request.
TEST_F(SharedProfile, CancelLeavesTheTunnelDown) {
  answer(true, true, true);
  ConnectWindow& w = open();
  press(w);
  ASSERT_TRUE(runUntil([&] { return promptShown(w); }));
  testkit::Click(FindButton(w, T("shared.disconnectOther")));
  ASSERT_NE(FindLabel(w, T("shared.confirm.title")), nullptr);
  testkit::Click(FindButton(w, T("action.cancel")));
  // Runs what the click queued; without it the checks for absence below could pass too early.
  testkit::drainMainLoop();
  EXPECT_FALSE(promptShown(w));
  EXPECT_EQ(Service().Count("POST", kDisconnectOther), 0u);
  EXPECT_TRUE(engine_->ConnectCalls().empty());
  EXPECT_FALSE(ConnectWindowProbe{w}.pendingStart());
}

TEST_F(SharedProfile, EachWayOutStoresTheSignedReplacementAndConnects) {
  struct Case {
    const char* name;
    const char* path;
    std::vector<const char*> clicks;
  };
  // Separate acts on one click, while disconnecting the other device asks for confirmation and
  // needs two.
  const Case cases[] = {
      {"separate", kSeparate, {"shared.separate"}},
      {"disconnect other", kDisconnectOther, {"shared.disconnectOther", "shared.confirm.action"}},
  };
  const std::string fresh = confWithKey(kFreshKey);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshProfile();
    answer(true, true, true);
    replacementIs(c.path, *testsigner::SignV1(fresh));
    ConnectWindow& w = open();
    press(w);
    ASSERT_TRUE(runUntil([&] { return promptShown(w); }));
    for (const char* key : c.clicks) testkit::Click(FindButton(w, T(key)));
    const std::string connected = connectedConf();
    // Equality shows that the stored text is what connects; the key then shows that this text is
    // the replacement and not the old profile.
    EXPECT_EQ(connected, storedConf(w));
    EXPECT_NE(storedConf(w).find(kFreshKey), std::string::npos) << storedConf(w);
    EXPECT_EQ(Service().Count("POST", c.path), 1u);
    EXPECT_EQ(testkit::FindLabelInWindows(T("shared.failed")), nullptr);
    DropWindows();
  }
}

TEST_F(SharedProfile, RefusedReplacementKeepsTheStoredProfile) {
  struct Case {
    const char* name;
    std::string config;
  };
  // The replacement fails in three ways: no signature, a line added after signing, and a valid
  // signature over a conf with a script hook. The last shows that a good signature alone is not
  // enough.
  const Case cases[] = {
      {"unsigned", confWithKey(kFreshKey)},
      {"signature of other text", *testsigner::SignV1(confWithKey(kFreshKey)) + "# tampered\n"},
      {"script hook", *testsigner::SignV1(confWithKey(kFreshKey, "PostUp = touch /tmp/x\n"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshProfile();
    answer(true, true, false);
    replacementIs(kSeparate, c.config);
    ConnectWindow& w = open();
    press(w);
    ASSERT_TRUE(runUntil([&] { return promptShown(w); }));
    testkit::Click(FindButton(w, T("shared.separate")));
    // A refusal does not stop the connect: the old conf is used and stays stored, and the user
    // gets a notice.
    EXPECT_EQ(connectedConf(), profile_.Conf) << "the old profile connects";
    EXPECT_EQ(storedConf(w), profile_.Conf);
    EXPECT_NE(testkit::FindLabelInWindows(T("shared.failed")), nullptr);
    // The notice has a window of its own, reached through the label's root, so its button is
    // searched there. The condition guards the dereference, as the EXPECT above does not end the
    // test.
    if (Gtk::Label* l = testkit::FindLabelInWindows(T("shared.failed"))) {
      EXPECT_NE(FindButton(*dynamic_cast<Gtk::Widget*>(l->get_root()), T("mfa.ok")), nullptr);
    }
    DropWindows();
  }
}

TEST_F(SharedProfile, FailedOrSlowCheckLetsTheConnectGoOn) {
  // A service error counts as "not in use".
  Service().ReplyError("POST", kCheck, 500, "error.internal");
  {
    ConnectWindow& w = open();
    press(w);
    EXPECT_EQ(connectedConf(), profile_.Conf);
    EXPECT_FALSE(promptShown(w));
    DropWindows();
  }
  // A check that never answers gives up after its 3 s.
  testkit::Gate gate;
  // The handler runs on the server's thread and holds its own copy of the gate. Its 30 s limit is
  // far beyond the check's 3 s, so the check gives up first.
  Service().Handle("POST", kCheck, [&, gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait(std::chrono::seconds(30));
    res.status = 500;
  });
  SaveProfiles({});
  // The id used above has just connected, and that noted use would suppress the check this half
  // depends on.
  profile_.ID = "imp:2";  // never used
  ConnectWindow& w = open();
  engine_ = Engines().back();
  press(w);
  // The count runs on from the first half, whose failed check was number one.
  ASSERT_TRUE(runUntil([&] { return Service().Count("POST", kCheck) == 2; }));
  EXPECT_TRUE(ConnectWindowProbe{w}.pendingStart());
  // The gate is still closed here, so the connect can come only from the check giving up, not from
  // an answer.
  EXPECT_EQ(connectedConf(), profile_.Conf);
  EXPECT_FALSE(promptShown(w));
  // Releases the server's thread, which would otherwise sit out the rest of its wait.
  gate.Open();
}

TEST_F(SharedProfile, CheckOnlyForPlainProfilesUsedLongEnoughAgo) {
  using std::chrono::seconds;
  struct Case {
    const char* name;
    std::function<void(tunnels::SavedTunnel&)> shape;
    std::optional<seconds> usedAgo;
    bool checks;
  };
  // The limit is inclusive: a use exactly 180 s ago is checked again, one 179 s ago is not. An
  // empty usedAgo records no use at all. The last case has no key to derive a public key from, so
  // there is nothing to ask about.
  const Case cases[] = {
      {"never used", [](tunnels::SavedTunnel&) {}, std::nullopt, true},
      {"used 180 s ago", [](tunnels::SavedTunnel&) {}, seconds(180), true},
      {"used 179 s ago", [](tunnels::SavedTunnel&) {}, seconds(179), false},
      {"card awaiting activation", [](tunnels::SavedTunnel& t) { t.Card = "card"; }, std::nullopt,
       false},
      {"activated card",
       [](tunnels::SavedTunnel& t) {
         t.Card = "card";
         t.Activated = true;
       },
       std::nullopt, true},
      {"gateway profile",
       [](tunnels::SavedTunnel& t) { t.Conf = "# quarn-gateway: 10.0.0.1\n" + t.Conf; },
       std::nullopt, false},
      {"no usable private key", [](tunnels::SavedTunnel& t) { t.Conf = confWithKey("not-a-key"); },
       std::nullopt, false},
  };
  // "Not in use" lets every case connect without a prompt, so the cases differ just in whether a
  // request was sent.
  answer(false, false, false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    freshProfile();
    // Rebuilt from a plain import under the new id, so the card fields or conf shaped by the
    // previous case do not carry over.
    profile_ = [&] {
      tunnels::SavedTunnel t = testkit::ImportedProfile(profile_.ID, "Office");
      c.shape(t);
      return t;
    }();
    if (c.usedAgo) {
      profileUseStore().NoteUsed(profile_.ID, clock_->Now() - *c.usedAgo);
    }
    // The service counts across the whole test, so each case compares against its own starting
    // point.
    const size_t before = Service().Count("POST", kCheck);
    ConnectWindow& w = open();
    press(w);
    // Waiting for the connect first matters: a check comes before it, so the count read next is
    // final.
    EXPECT_EQ(connectedConf(), profile_.Conf);
    EXPECT_EQ(Service().Count("POST", kCheck) - before, c.checks ? 1u : 0u);
    DropWindows();
  }
}

TEST_F(SharedProfile, NoCheckWhenSignedOutOrRecentlyUsed) {
  // Any check sent by mistake would bring up the prompt and keep connectedConf() from seeing a
  // connect.
  answer(true, true, true);
  {
    ASSERT_TRUE(sess_->Clear());
    ConnectWindow& w = open();
    press(w);
    EXPECT_EQ(connectedConf(), profile_.Conf);
    DropWindows();
  }
  ASSERT_TRUE(sess_->Save("token-1", "ana@example.com"));
  profileUseStore().NoteUsed(profile_.ID, clock_->Now() - std::chrono::seconds(179));
  ConnectWindow& w = open();
  press(w);
  EXPECT_EQ(connectedConf(), profile_.Conf);
  // Covers both halves, since the count is never reset: neither the signed-out start nor the
  // recent use sent a request.
  EXPECT_EQ(Service().Count("POST", kCheck), 0u);
  (void)w;
}

TEST_F(SharedProfile, PressDuringTheCheckCancelsTheStart) {
  testkit::Gate gate;
  // Written on the server's thread and read from this one, hence atomic.
  std::atomic<bool> answered = false;
  Service().Handle("POST", kCheck, [&, gate](const httplib::Request&, httplib::Response& res) {
    gate.Wait(std::chrono::seconds(30));
    res.status = 200;
    // An answer that would open the prompt if it were still heeded, so its absence later means
    // something.
    res.set_content(R"({"success":true,"data":{"inUseElsewhere":true,"canSeparate":true,)"
                    R"("canDisconnectOther":true}})",
                    "application/json");
    answered = true;
  });
  ConnectWindow& w = open();
  press(w);
  ASSERT_TRUE(runUntil([&] { return Service().Count("POST", kCheck) == 1; }));
  // Must hold before the next press, which would otherwise begin a start instead of cancelling
  // one.
  ASSERT_TRUE(ConnectWindowProbe{w}.pendingStart());
  press(w);
  EXPECT_FALSE(ConnectWindowProbe{w}.pendingStart());
  gate.Open();
  // The late answer changes nothing: no prompt, no connect.
  ASSERT_TRUE(runUntil([&] { return answered.load(); }));
  // The flag is set before the handler returns, so the reply may still be on its way; this gives
  // the window time to receive it.
  testkit::settle();
  EXPECT_FALSE(promptShown(w));
  EXPECT_TRUE(engine_->ConnectCalls().empty());
}

// A wait that a cancel ended, answered after the user moved on to another profile,
// starts nothing: the check's own answer, or the replacement's.
TEST_F(SharedProfile, AnswerOfACancelledWaitNeverConnectsTheProfileLeft) {
  struct Case {
    const char* name;
    bool replacement;  // the wait cancelled is the replacement's, after Separate
  };
  for (const Case c : {Case{"check", false}, Case{"replacement", true}}) {
    SCOPED_TRACE(c.name);
    freshProfile();
    // This profile connects at the end of each round, so it too needs a new id, or the noted use
    // would skip its check in the next one.
    const tunnels::SavedTunnel other =
        testkit::ImportedProfile("imp:other" + std::to_string(ids_), "Lab", "b.example.net");
    // Each latch holds one reply back: the first check, the second check and the replacement.
    // Arrived() tells that a request has reached its latch, so the steps below run in a fixed
    // order.
    testkit::Latch first, second, replaced;
    // Shared with the handler, which may outlive this iteration.
    auto checks = std::make_shared<std::atomic<int>>(0);
    Service().Handle("POST", kCheck,
                     [first, second, checks, replacement = c.replacement](const httplib::Request&,
                                                                          httplib::Response& res) {
                       const int n = ++*checks;
                       const bool inUse = replacement && n == 1;
                       // In the "check" case request 1 waits on first and request 2 on second,
                       // both answering "not in use". In the "replacement" case request 1 answers
                       // "in use" at once to bring up the prompt, and request 2 waits on second.
                       if (!inUse) (n == 1 ? first : second).Wait();
                       res.set_content(fakes::Envelope(core::Json{{"inUseElsewhere", inUse},
                                                                  {"canSeparate", true},
                                                                  {"canDisconnectOther", false}}),
                                       "application/json");
                     });
    const std::string signedFresh = *testsigner::SignV1(confWithKey(kFreshKey));
    // By value: the server's thread reads its own copy. Its answer reaches this thread only
    // through a socket, an order the race checker cannot see, so a shared string would
    // seem freed under it at the end of the iteration.
    Service().Handle(
        "POST", kSeparate,
        [replaced, signedFresh](const httplib::Request&, httplib::Response& res) {
          replaced.Wait();
          res.set_content(fakes::Envelope(core::Json{{"config", signedFresh}}), "application/json");
        });
    SaveProfiles({profile_, other});
    ConnectWindow& w = Launch(App(), config::Config{}, sess_);
    engine_ = Engines().back();
    ConnectWindowProbe p{w};
    press(w);
    if (c.replacement) {
      ASSERT_TRUE(runUntil([&] { return promptShown(w); }));
      testkit::Click(FindButton(w, T("shared.separate")));
      ASSERT_TRUE(runUntil([&] { return replaced.Arrived() == 1; }));
    } else {
      ASSERT_TRUE(runUntil([&] { return first.Arrived() == 1; }));
    }
    ASSERT_TRUE(p.pendingStart());
    press(w);  // cancels the wait
    EXPECT_FALSE(p.pendingStart());
    // Index 1 is the profile saved second; the assertion below confirms the selection took hold.
    p.serverCard()->picker().set_selected(1);
    ASSERT_EQ(p.selectedID(), other.ID);
    press(w);
    // With the second check held back, the new profile cannot connect yet, so any connect seen
    // after the next line would come from the cancelled wait.
    ASSERT_TRUE(runUntil([&] { return second.Arrived() == 1; }));
    (c.replacement ? replaced : first).Open();
    // Real time, not the fixture's clock. The condition depends on nothing else, so the main loop
    // runs for the full 500 ms and a late answer gets its chance to do harm.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    runUntil([&] { return std::chrono::steady_clock::now() > until; });
    EXPECT_TRUE(engine_->ConnectCalls().empty()) << "the cancelled wait connected the profile left";
    // Cancelling drops the connect, not the result: the new key is still stored for the profile
    // left behind.
    if (c.replacement) {
      EXPECT_NE(storedConf(w).find(kFreshKey), std::string::npos)
          << "the replacement the service made is kept";
    }
    second.Open();
    ASSERT_TRUE(runUntil([&] { return engine_->ConnectCalls().size() == 1; }));
    EXPECT_EQ(engine_->ConnectCalls()[0].conf, other.Conf);
    testkit::settle();
    // Checked again after settling, so a second connect that trails the right one is caught too.
    EXPECT_EQ(engine_->ConnectCalls().size(), 1u);
    DropWindows();
  }
}

}  // namespace
}  // namespace quarn::ui
