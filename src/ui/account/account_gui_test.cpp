// The sign-in pages, the passkey offer and add, and the contact window under Xvfb,
// against the fake service. Codes and tokens never appear in a failure message.
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>
#include <gtkmm/textview.h>

#include "core/hooks.hpp"
#include "core/json.hpp"
#include "fakes/service/scripted_page.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "kit/kit.hpp"
#include "passkey/hooks.hpp"
#include "passkey/offered.hpp"
#include "session/store.hpp"
#include "ui/account/login.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using testkit::drainMainLoop;
using testkit::FindButton;
using testkit::FindLabel;
using testkit::runUntil;
using testkit::Shown;

// A 200 answer with `body` once the gate opens; `asked` goes true when the request came.
fakes::Handler heldAnswer(const testkit::Gate& gate, std::string body,
                          std::shared_ptr<std::atomic<bool>> asked = nullptr) {
  // The handler holds its own copy of the gate, so the test's Open() must act on state the copies
  // share. The flag is set before the wait: a test can learn that the request has arrived while
  // its answer is still held back. The wait has a limit of ten seconds, so a test that fails
  // before opening the gate does not block the service for good.
  return [gate, body, asked](const httplib::Request&, httplib::Response& res) {
    if (asked) *asked = true;
    gate.Wait(std::chrono::seconds(10));
    res.status = 200;
    res.set_content(body, "application/json");
  };
}

// Fixture for the account pages. The test and the window share one session store, so a test signs
// in by saving to the store and reads the outcome of a sign-in from it. The page helpers reach
// into the window through a probe and work on whatever pages are open at that moment.
class Account : public testkit::GuiTest {
 protected:
  ConnectWindow& open() { return Launch(App(), config::Config{}, sess_); }
  ConnectWindowProbe probe(ConnectWindow& w) { return {w}; }

  // Opens the sign-in pages the way the window's sign-in entries do.
  LoginWindow& pages(ConnectWindow& w, AuthStep step = AuthStep::SignIn, bool offer = true) {
    // The callback runs when a sign-in completes: it counts the run, then brings the window and
    // its account state up to date. The reference returned below belongs to the window and dies
    // with the pages, so a test that looks at them after a close or a replacement must hold the
    // shared pointer from authLogin().
    ConnectWindowProbe{w}.signInPages().show(step, offer, [this, &w] {
      ++done_;
      w.refreshUi();
      ConnectWindowProbe{w}.account().sync(false, {});
    });
    return *probe(w).authLogin();
  }
  std::string visiblePage(ConnectWindow& w) {
    // Valid only while the pages are open: authLogin() is null once they are gone, and this line
    // does not check.
    return probe(w).authLogin()->stack->get_visible_child_name();
  }
  bool errorShows(Gtk::Label* l, const std::string& text) {
    // Both conditions are needed, since a hidden label can still carry the right text.
    return Shown(*l) && l->get_text().raw() == text;
  }
  // A card on the main window with this title.
  bool cardShown(ConnectWindow& w, const std::string& title) {
    // Cards are recognised by a visible label with the dialog title class and exactly this text,
    // so a card that has been hidden or removed counts as not shown.
    for (Gtk::Widget* x : testkit::Descendants(*probe(w).overlay())) {
      auto* l = dynamic_cast<Gtk::Label*>(x);
      if (l != nullptr && l->has_css_class("quarn-dialog-title") && l->get_text().raw() == title &&
          Shown(*l))
        return true;
    }
    return false;
  }
  // A button of the card on the main window.
  Gtk::Button* cardButton(ConnectWindow& w, const std::string& label) {
    for (Gtk::Widget* x : testkit::Descendants(*probe(w).overlay())) {
      // The search stops at the first visible card. If that card lacks the button, the result is
      // whatever FindButton gives for it, and later cards are not tried.
      if (!x->has_css_class("quarn-modal") || !Shown(*x)) continue;
      return FindButton(*x, label);
    }
    return nullptr;
  }
  // Waits for the cross-fades, then writes the window's picture.
  void shot(ConnectWindow& w, const std::string& name) {
    // Two stacks can be fading: the window's own content and the pages inside it. With no pages
    // open, the outer one alone decides.
    auto settled = [&] {
      auto lw = probe(w).authLogin();
      return !probe(w).content()->get_transition_running() &&
             (!lw || !lw->stack->get_transition_running());
    };
    EXPECT_TRUE(runUntil([&] { return w.get_mapped() && settled(); }));
    testkit::Screenshot(w, name);
  }
  // Comparing here and returning a bool means that a failed EXPECT_TRUE prints true or false and
  // not the token.
  bool signedInAs(const std::string& token) { return sess_->Token() == token; }

  // Members are built after the base class, so the store is opened once the base constructor has
  // done its setup.
  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  i18n::Translator en_ = i18n::New("en");
  // Completed sign-ins. The test framework builds a new fixture for each test, so the count starts
  // from zero every time.
  int done_ = 0;
};

// Walks the whole code sign-in: address, code page, a blank and a wrong code, the right code, then
// the state left behind in the store, the window and the passkey offer record.
TEST_F(Account, SignInWithCode) {
  Service().AddAccount("ann@example.com", "tok-ann");
  ConnectWindow& w = open();
  auto p = probe(w);
  LoginWindow& lw = pages(w);
  EXPECT_EQ(p.content()->get_visible_child_name(), "auth");
  EXPECT_EQ(visiblePage(w), "signin");
  shot(w, "signin-page");

  lw.email->set_text("  Ann@Example.com ");
  testkit::Click(lw.inButton);
  // Checked before the main loop runs again, so the click itself must disable the button. By the
  // time the code page shows, it is enabled again for a later visit.
  EXPECT_FALSE(lw.inButton->get_sensitive());
  ASSERT_TRUE(runUntil([&] { return visiblePage(w) == "code"; }));
  EXPECT_TRUE(lw.inButton->get_sensitive());
  auto sent = core::ParseJson(Service().Last("POST", "auth/login")->body);
  EXPECT_EQ((*sent)["email"], "ann@example.com");
  EXPECT_EQ((*sent)["language"], "en");
  EXPECT_EQ(lw.codeTitle->get_text().raw(), en_.T("signin.title"));
  // U+2066 and U+2069 are the left-to-right isolate and its end; they keep the address readable
  // inside right-to-left text.
  EXPECT_EQ(lw.codeTo->get_text().raw(), "\u2066ann@example.com\u2069");
  shot(w, "code-page");

  // A blank code sends nothing; a wrong one shows the service's text and stays.
  lw.otp->set_text("   ");
  testkit::Click(lw.verify);
  drainMainLoop();
  EXPECT_EQ(Service().Count("POST", "auth/verify-otp"), 0u);
  lw.otp->set_text("000000");
  testkit::Click(lw.verify);
  ASSERT_TRUE(runUntil([&] { return errorShows(lw.codeErr, "Wrong code"); }));
  // The wrong code stays in the field so that it can be corrected instead of typed again.
  EXPECT_EQ(lw.otp->get_text().raw(), "000000");
  EXPECT_TRUE(sess_->Token().empty());

  lw.otp->set_text(Service().SentCode("ann@example.com"));
  // The wrong code went through the button, so the right one goes through Enter: "activate" is the
  // signal an entry emits for that key.
  g_signal_emit_by_name(lw.otp->gobj(), "activate");
  ASSERT_TRUE(runUntil([&] { return done_ == 1; }));
  EXPECT_TRUE(signedInAs("tok-ann"));
  EXPECT_EQ(sess_->Email(), "ann@example.com");
  EXPECT_EQ(p.content()->get_visible_child_name(), "home");
  // A finished sign-in drops both the page widget and the object behind it, so lw must not be used
  // from here on.
  EXPECT_EQ(p.authPage(), nullptr);
  EXPECT_EQ(p.authLogin(), nullptr);
  EXPECT_TRUE(Shown(p.drawer()->menuLogout()));

  // The offer follows a code sign-in, recorded in a private file before it shows.
  EXPECT_TRUE(cardShown(w, en_.T("passkey.offer.title")));
  const std::string path = passkey::offeredPath();
  struct stat st {
  }, dir{};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  ASSERT_EQ(stat(std::filesystem::path(path).parent_path().c_str(), &dir), 0);
  // st_mode also holds the file type, so the mask leaves just the permission bits. 0600 is read
  // and write for the owner alone; the directory's 0700 adds the search bit needed to enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_TRUE(passkey::OpenOffered().Was("ann@example.com"));
}

// The offer record is kept by address, not by session. Choosing "later" uses up Ann's offer, the
// same address with other capitals and spaces counts as Ann again, and Bob still gets his card
// although the stored session is Ann's.
TEST_F(Account, PasskeyOfferOncePerAddress) {
  ConnectWindow& w = open();
  ASSERT_TRUE(sess_->Save("tok-ann", "ann@example.com"));
  const std::string title = en_.T("passkey.offer.title");
  ConnectWindowProbe{w}.passkeyOffer().offer("ann@example.com");
  ASSERT_TRUE(cardShown(w, title));
  testkit::Click(cardButton(w, en_.T("passkey.offer.later")));
  drainMainLoop();
  EXPECT_FALSE(cardShown(w, title));
  ConnectWindowProbe{w}.passkeyOffer().offer("  ANN@example.COM ");
  drainMainLoop();
  EXPECT_FALSE(cardShown(w, title));
  ConnectWindowProbe{w}.passkeyOffer().offer("bob@example.com");
  EXPECT_TRUE(cardShown(w, title));
}

// No account is added to the service first, so the sign-in is refused and the page offers sign-up.
// The test then follows the address through sign-up and back to sign-in.
TEST_F(Account, UnknownAddressLeadsToSignUp) {
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  lw.email->set_text("new@example.com");
  testkit::Click(lw.inButton);
  ASSERT_TRUE(runUntil([&] { return errorShows(lw.inErr, "No account for this address"); }));
  EXPECT_TRUE(Shown(*lw.inOffer));
  EXPECT_EQ(visiblePage(w), "signin");
  testkit::Click(lw.inOffer);
  EXPECT_EQ(visiblePage(w), "signup");
  // The address typed on the sign-in page is carried over, so it need not be entered twice.
  EXPECT_EQ(lw.upEmail->get_text().raw(), "new@example.com");

  // Gating: names, address and the terms box.
  EXPECT_FALSE(lw.upButton->get_sensitive());
  lw.first->set_text("Ann");
  // The digit makes this name invalid: the hint shows and the button stays off. Correcting it to
  // "Lee" clears the hint, but the button still waits for the terms box.
  lw.last->set_text("L3e");
  EXPECT_TRUE(Shown(*lw.nameHint));
  EXPECT_FALSE(lw.upButton->get_sensitive());
  lw.last->set_text("Lee");
  EXPECT_FALSE(Shown(*lw.nameHint));
  EXPECT_FALSE(lw.upButton->get_sensitive());
  lw.agree->set_active(true);
  EXPECT_TRUE(lw.upButton->get_sensitive());
  // The gate is evaluated again on each edit: a broken address turns the button off even though
  // the names and the box are in order.
  lw.upEmail->set_text("new@");
  EXPECT_FALSE(lw.upButton->get_sensitive());
  lw.upEmail->set_text(" New@Example.com");
  ASSERT_TRUE(lw.upButton->get_sensitive());

  testkit::Click(lw.upButton);
  ASSERT_TRUE(runUntil([&] { return visiblePage(w) == "code"; }));
  auto sent = core::ParseJson(Service().Last("POST", "auth/signup")->body);
  EXPECT_EQ((*sent)["email"], "new@example.com");
  // The two name fields travel as one value, joined by a single space.
  EXPECT_EQ((*sent)["fullName"], "Ann Lee");
  // Sign-in and sign-up share the code page; its title tells which of them asked for the code.
  EXPECT_EQ(lw.codeTitle->get_text().raw(), en_.T("signup.title"));
  EXPECT_TRUE(lw.upButton->get_sensitive());

  // Cancel on the code page goes back to the page the code was asked from.
  lw.otp->set_text("12");
  auto* cancel = FindButton(*lw.stack->get_child_by_name("code"), en_.T("action.cancel"));
  testkit::Click(cancel);
  EXPECT_EQ(visiblePage(w), "signup");
  EXPECT_EQ(lw.otp->get_text().raw(), "");

  // The address has an account now: the error line and the way to sign in.
  testkit::Click(lw.upButton);
  ASSERT_TRUE(runUntil([&] { return errorShows(lw.upErr, "This address has an account"); }));
  EXPECT_TRUE(Shown(*lw.upOffer));
  shot(w, "signup-page-error");
  testkit::Click(lw.upOffer);
  EXPECT_EQ(visiblePage(w), "signin");
  EXPECT_EQ(lw.email->get_text().raw(), "New@Example.com");
}

TEST_F(Account, AddressChecksAndSuggestion) {
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  lw.email->set_text("ann@");
  testkit::Click(lw.inButton);
  // There is no wait before this check: the address is judged in the window itself, and the zero
  // count confirms that no request went out.
  EXPECT_TRUE(errorShows(lw.inErr, en_.T("login.email.invalid")));
  EXPECT_EQ(Service().Count("POST", "auth/login"), 0u);

  // An edit clears the old error, and the mistyped domain brings up the suggestion.
  lw.email->set_text("ann@gmial.com");
  EXPECT_FALSE(Shown(*lw.inErr));
  ASSERT_TRUE(Shown(*lw.suggest));
  // U+2068 and U+2069 isolate the domain from the direction of the sentence around it. Searching
  // for just this part leaves the wording free to change.
  EXPECT_NE(lw.suggest->get_label().raw().find("\u2068gmail.com\u2069"), std::string::npos);
  testkit::Click(lw.suggest);
  EXPECT_EQ(lw.email->get_text().raw(), "ann@gmail.com");
  EXPECT_FALSE(Shown(*lw.suggest));
}

// Covers 429 answers first, then a second request attempted while one is running. The service's
// error code decides between its own message and the translated one, and whether the way to the
// website shows.
TEST_F(Account, BusyAnswers) {
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  struct Case {
    const char* name;
    std::string code, message, want;
    bool web;
  };
  // With the busy code, the service's message wins when there is one and the translated text fills
  // in for an empty one. For the other code "Slow down" is passed over in favour of the translated
  // text, and the web button stays hidden.
  const Case cases[] = {
      {"a code was already sent", "error.auth.otp_busy", "A code is on its way",
       "A code is on its way", true},
      {"already sent, no message", "error.auth.otp_busy", "", en_.T("auth.tooManyAttempts"), true},
      {"any other 429", "error.rate_limited", "Slow down", en_.T("auth.tooManyAttempts"), false},
  };
  for (const Case& c : cases) {
    Service().ReplyError("POST", "auth/login", 429, c.code, c.message);
    // The row's index goes into the address, giving ann+0, ann+1 and ann+2. The text therefore
    // changes in each row, which clears the previous error; without that, the third row could pass
    // on the second row's identical text.
    lw.email->set_text(std::string("ann+") + std::to_string(&c - cases) + "@example.com");
    testkit::Click(lw.inButton);
    EXPECT_TRUE(runUntil([&] { return errorShows(lw.inErr, c.want); })) << c.name;
    EXPECT_EQ(Shown(*lw.inWeb), c.web) << c.name;
    EXPECT_FALSE(Shown(*lw.inOffer)) << c.name;
  }
  testkit::Click(lw.inWeb);
  EXPECT_TRUE(runUntil([&] { return !CallsOf("xdg-open").empty(); }));
  EXPECT_EQ(CallsOf("xdg-open").back(), config::ActiveBases().production.client + "signup");

  // One request at a time: Enter and the button do nothing while one runs.
  testkit::Gate gate;
  // Holding the answer keeps the first request pending for certain while Enter and the other
  // clicks are tried.
  Service().Handle("POST", "auth/login", heldAnswer(gate, "{\"success\":true}"));
  lw.email->set_text("ann@example.com");
  testkit::Click(lw.inButton);
  g_signal_emit_by_name(lw.email->gobj(), "activate");
  testkit::Click(lw.inButton);
  testkit::Click(lw.inPasskey);  // no passkey sign-in while a code request is pending
  EXPECT_EQ(visiblePage(w), "signin");
  gate.Open();
  ASSERT_TRUE(runUntil([&] { return visiblePage(w) == "code"; }));
  EXPECT_EQ(Service().Count("POST", "auth/login"), 4u);  // three busy answers and this one
}

// Replaces the browser with a scripted page: the open_browser hook hands the URL to page_, which
// plays the user's part according to its fields (error, silent, credential_id). Tests set those
// fields before the ceremony starts.
class PasskeyPages : public Account {
 protected:
  // The page is served from the web client's origin (the fake service's here).
  PasskeyPages() { page_.origin = Service().Origin(); }
  ConnectWindow& openSignedIn() {
    Service().AddAccount("ann@example.com", "tok-ann");
    // Saved before the window opens, with the token the service knows for this account, so the
    // window starts out signed in.
    EXPECT_TRUE(sess_->Save("tok-ann", "ann@example.com"));
    return open();
  }
  fakes::ScriptedPage page_;
  // Declared after page_ and therefore destroyed before it: the hook's function uses page_, so the
  // override must be gone first. Swapping the two members would break that order.
  Override<std::function<Status(const std::string&)>> open_{
      passkey::hooks().open_browser, [this](const std::string& url) { return page_.Open(url); }};
};

TEST_F(PasskeyPages, SignInWithPasskey) {
  Service().AddAccount("ann@example.com", "tok-ann");
  Service().AddPasskey("ann@example.com", "cred-ann");
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  testkit::Click(lw.inPasskey);
  EXPECT_EQ(visiblePage(w), "passkey");
  ASSERT_TRUE(runUntil([&] { return done_ == 1; }));
  // The page has to finish before its recorded URL is read below.
  page_.Join();
  EXPECT_TRUE(signedInAs("tok-ann"));
  EXPECT_EQ(probe(w).content()->get_visible_child_name(), "home");
  EXPECT_TRUE(fakes::queryValue(page_.Url(), "mode") == "login");
  // rfind with position 0 can match only at the very start, so this is a prefix test: the URL must
  // begin with the client's base followed by "app-passkey?".
  EXPECT_EQ(page_.Url().rfind(config::ActiveBases().production.client + "app-passkey?", 0), 0u);
  // No offer after a passkey sign-in.
  drainMainLoop();
  EXPECT_FALSE(cardShown(w, en_.T("passkey.offer.title")));
}

TEST_F(PasskeyPages, SignInFailures) {
  Service().AddAccount("ann@example.com", "tok-ann");
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string want;
  };
  // The rows run in order in one window, and what they arrange stays in place until replaced. The
  // first needs no setup because the account has no passkey; the last overwrites the page error
  // set by the one before. An empty text means that the pages return to sign-in without an error
  // line.
  const Case cases[] = {
      {"no passkey on the account", [] {}, en_.T("passkey.none")},
      {"blocked",
       [this] {
         Service().ReplyError("POST", "auth/webauthn/login/verify", 403,
                              "error.auth.account_blocked", "Blocked by your admin");
       },
       "Blocked by your admin"},
      {"browser error", [this] { page_.error = "SecurityError"; }, en_.T("passkey.signInFailed")},
      {"cancelled in the browser", [this] { page_.error = "NotAllowedError"; }, ""},
  };
  for (const Case& c : cases) {
    c.arrange();
    testkit::Click(lw.inPasskey);
    EXPECT_TRUE(runUntil([&] {
      // A cancelled ceremony leaves no text to wait for, so its end is read from pkCancel, which
      // is empty when no passkey sign-in is running.
      return c.want.empty() ? !lw.pkCancel : errorShows(lw.inErr, c.want);
    })) << c.name;
    EXPECT_EQ(Shown(*lw.inErr), !c.want.empty()) << c.name;
    EXPECT_EQ(visiblePage(w), "signin") << c.name;
    EXPECT_FALSE(lw.pkCancel) << c.name;
    // The next row may change page_.error, so the page of this row must have ended first.
    page_.Join();
  }
  EXPECT_TRUE(sess_->Token().empty());
  EXPECT_EQ(done_, 0);
}

TEST_F(PasskeyPages, CancelWhileTheBrowserWaits) {
  // A silent page is opened but does not answer, which leaves the ceremony waiting until something
  // cancels it.
  page_.silent = true;
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  testkit::Click(lw.inPasskey);
  ASSERT_TRUE(runUntil([&] { return Shown(*lw.pkCode); }));
  // The label also contains the code, which the test cannot know in advance. Just the first ten
  // bytes of the translated text are compared, so the placeholder must come after them.
  EXPECT_EQ(lw.pkCode->get_text().raw().find(en_.T("passkey.browserCode").substr(0, 10)), 0u);
  shot(w, "passkey-page");
  testkit::Click(lw.inPasskey);  // one sign-in at a time
  auto* cancel = FindButton(*lw.stack->get_child_by_name("passkey"), en_.T("action.cancel"));
  testkit::Click(cancel);
  EXPECT_EQ(visiblePage(w), "signin");
  EXPECT_FALSE(lw.pkCancel);
  // The cancelled ceremony ends on its own; its end shows nothing.
  EXPECT_TRUE(runUntil([&] {
    drainMainLoop();
    // The port stops accepting connections when the ceremony's listener is gone. The leading "0"
    // guards the conversion: a missing port gives "0" instead of an empty string, on which
    // std::stoi throws, and "4711" becomes "04711", still read as decimal 4711.
    return testkit::RefusesConnections(std::stoi("0" + fakes::queryValue(page_.Url(), "port")));
  }));
  drainMainLoop();
  EXPECT_FALSE(Shown(*lw.inErr));
  // One request for options in total shows that the second click during the wait started nothing.
  EXPECT_EQ(Service().Count("POST", "auth/webauthn/login/options"), 1u);
}

TEST_F(PasskeyPages, ReplacedPagesCancelTheirPasskeySignIn) {
  page_.silent = true;
  ConnectWindow& w = open();
  LoginWindow& first = pages(w);
  testkit::Click(first.inPasskey);
  ASSERT_TRUE(first.pkCancel);
  // This second owner keeps the replaced pages alive. Without it, first would dangle, and the
  // address comparison below would prove nothing, since a new object could take the freed place.
  std::shared_ptr<LoginWindow> old = probe(w).authLogin();
  LoginWindow& second = pages(w, AuthStep::SignUp);
  EXPECT_NE(&first, &second);
  // Opening new pages must cancel the old ceremony straight away; the main loop has not been run
  // in between.
  EXPECT_FALSE(old->pkCancel);
  EXPECT_EQ(visiblePage(w), "signup");
  testkit::Click(FindButton(*second.stack->get_child_by_name("signup"), en_.T("action.cancel")));
  EXPECT_EQ(probe(w).content()->get_visible_child_name(), "home");
  EXPECT_EQ(probe(w).authPage(), nullptr);
}

// An opener found on PATH that cannot run: its interpreter is missing.
TEST_F(Account, BrowserThatCannotStartEndsThePasskeyWaitAtOnce) {
  // Overwrites the opener in place, which keeps its mode bits, so it is still found as an
  // executable and fails when started. The temporary stream closes at the end of the statement, so
  // the content is on disk before the click. This test uses the plain fixture because the scripted
  // page would bypass the opener.
  std::ofstream(Home().Root() + "/bin/xdg-open", std::ios::trunc) << "#!/nonexistent/sh\n";
  Service().AddAccount("ann@example.com", "tok-ann");
  Service().AddPasskey("ann@example.com", "cred-ann");
  ConnectWindow& w = open();
  LoginWindow& lw = pages(w);
  testkit::Click(lw.inPasskey);
  // Far below the browser's 180 s: the start error ends the ceremony.
  ASSERT_TRUE(runUntil([&] { return errorShows(lw.inErr, en_.T("passkey.signInFailed")); }));
  EXPECT_EQ(visiblePage(w), "signin");
  EXPECT_FALSE(lw.pkCancel);
  EXPECT_FALSE(Shown(*lw.pkCode)) << "no code without a page";
  EXPECT_EQ(Service().Count("POST", "auth/webauthn/login/options"), 1u);
  EXPECT_TRUE(sess_->Token().empty());
}

// The second add() arrives while the first is running and must be ignored; the single request for
// register options at the end proves it.
TEST_F(PasskeyPages, AddPasskey) {
  ConnectWindow& w = openSignedIn();
  page_.credential_id = "cred-new";
  ConnectWindowProbe{w}.passkeyOffer().add();
  ConnectWindowProbe{w}.passkeyOffer().add();  // one add at a time
  EXPECT_TRUE(probe(w).passkeyBusy());
  ASSERT_TRUE(runUntil([&] { return cardShown(w, en_.T("passkey.added")); }));
  page_.Join();
  EXPECT_FALSE(probe(w).passkeyBusy());
  EXPECT_TRUE(Service().HasPasskey("ann@example.com", "cred-new"));
  EXPECT_EQ(Service().Count("POST", "auth/webauthn/register/options"), 1u);
  EXPECT_EQ(fakes::queryValue(page_.Url(), "mode"), "register");
}

TEST_F(PasskeyPages, AddPasskeyFailsOrIsCancelled) {
  ConnectWindow& w = openSignedIn();
  page_.error = "SecurityError";
  ConnectWindowProbe{w}.passkeyOffer().add();
  ASSERT_TRUE(runUntil([&] { return cardShown(w, en_.T("passkey.addFailed")); }));
  page_.Join();
  // The failure card is closed before the second half, so that the later check for it speaks about
  // the cancelled add alone.
  testkit::Click(cardButton(w, en_.T("common.close")));
  drainMainLoop();

  page_.silent = true;
  ConnectWindowProbe{w}.passkeyOffer().add();
  // While the browser is waited for, the card carries the menu entry's text as its title. It is
  // the card with the Cancel button.
  ASSERT_TRUE(runUntil([&] { return cardShown(w, en_.T("menu.passkeyAdd")); }));
  testkit::Click(cardButton(w, en_.T("action.cancel")));
  ASSERT_TRUE(runUntil([&] { return !probe(w).passkeyBusy(); }));
  drainMainLoop();
  EXPECT_FALSE(cardShown(w, en_.T("menu.passkeyAdd")));
  EXPECT_FALSE(cardShown(w, en_.T("passkey.addFailed")));
  EXPECT_FALSE(cardShown(w, en_.T("passkey.added")));
}

// The passkey offer and an add in flight are the account's: a sign-out closes the one and
// ends the other, whose wait card goes and whose answer never shows.
TEST_F(PasskeyPages, SignOutEndsTheOfferAndAnAddInFlight) {
  ConnectWindow& w = openSignedIn();
  const std::string offer = en_.T("passkey.offer.title");
  probe(w).passkeyOffer().offer("ann@example.com");
  ASSERT_TRUE(cardShown(w, offer));
  probe(w).account().signOut();
  drainMainLoop();
  EXPECT_FALSE(cardShown(w, offer));

  // The sign-out ended the session, so the second half needs a stored one again before an add can
  // start.
  ASSERT_TRUE(sess_->Save("tok-ann", "ann@example.com"));
  page_.silent = true;
  probe(w).passkeyOffer().add();
  ASSERT_TRUE(runUntil([&] { return cardShown(w, en_.T("menu.passkeyAdd")); }));
  probe(w).account().signOut();
  // The busy state must end within signOut() itself. The cards are checked after things settle,
  // which gives a late result the chance to show up wrongly.
  EXPECT_FALSE(probe(w).passkeyBusy());
  EXPECT_TRUE(testkit::settle());
  for (const char* card : {"menu.passkeyAdd", "passkey.added", "passkey.addFailed"})
    EXPECT_FALSE(cardShown(w, en_.T(card))) << card;
}

TEST_F(Account, LateAnswerForClosedPagesChangesNothing) {
  Service().AddAccount("ann@example.com", "tok-ann");
  testkit::Gate gate;
  Service().Handle("POST", "auth/login", heldAnswer(gate, "{\"success\":true}"));
  ConnectWindow& w = open();
  LoginWindow& pg = pages(w);
  pg.email->set_text("ann@example.com");
  testkit::Click(pg.inButton);
  // A second owner, so that the pages can still be examined after Cancel has made the window drop
  // them.
  std::shared_ptr<LoginWindow> held = probe(w).authLogin();
  testkit::Click(FindButton(*pg.stack->get_child_by_name("signin"), en_.T("action.cancel")));
  EXPECT_EQ(probe(w).content()->get_visible_child_name(), "home");
  EXPECT_EQ(probe(w).authPage(), nullptr);
  gate.Open();
  // A count of one means that the pending request has let go of the pages and the test alone holds
  // them. That is the sign that the late answer has been dealt with; checking earlier would prove
  // nothing.
  ASSERT_TRUE(runUntil([&] { return held.use_count() == 1; }));
  drainMainLoop();
  // A successful answer normally leads to the code page, so a stack still on "signin" shows that
  // this one was ignored.
  EXPECT_EQ(held->stack->get_visible_child_name(), "signin");
  EXPECT_EQ(probe(w).content()->get_visible_child_name(), "home");
  EXPECT_EQ(probe(w).authPage(), nullptr);
}

// Pages opened over a window other than the newest main window get a window of their own.
TEST_F(PasskeyPages, OwnWindowKeepsItsPasskeySignInAfterAClose) {
  Service().AddAccount("ann@example.com", "tok-ann");
  Service().AddPasskey("ann@example.com", "cred-ann");
  testkit::Gate gate;
  auto asked = std::make_shared<std::atomic<bool>>(false);
  // Holding the verify answer fixes the moment of the close: the browser's part is over and the
  // service has the request, but no token has come back yet.
  Service().Handle("POST", "auth/webauthn/login/verify",
                   heldAnswer(gate, "{\"token\":\"tok-ann\"}", asked));
  ConnectWindow& w = open();
  Gtk::ApplicationWindow other;
  App()->add_window(other);
  ConnectWindowProbe{w}.signInPages().showOver(other, AuthStep::SignIn, true, [this] { ++done_; });
  EXPECT_EQ(probe(w).authLogin(), nullptr);
  Gtk::Window* own = nullptr;
  for (Gtk::Window* x : Gtk::Window::list_toplevels()) {
    // The new window is not handed out, so it is found among all toplevels by the parent it is
    // attached to.
    if (x != &w && x != &other && x->get_transient_for() == &other) own = x;
  }
  ASSERT_NE(own, nullptr);
  EXPECT_TRUE(own->get_modal());
  EXPECT_EQ(own->get_transient_for(), &other);
  testkit::Click(FindButton(*own, en_.T("passkey.signIn")));
  ASSERT_TRUE(runUntil([&] { return asked->load(); }));
  // Closing at this stage does not undo the sign-in: once the gate opens, the callback still runs
  // and the token is stored.
  own->close();
  drainMainLoop();
  gate.Open();
  ASSERT_TRUE(runUntil([&] { return done_ == 1; }));
  EXPECT_TRUE(signedInAs("tok-ann"));
  // The window is a local object that is destroyed when the test returns, so the application has
  // to let go of it first.
  App()->remove_window(other);
}

// --- The contact window ---

class Contact : public Account {
 protected:
  // Finds the form by its translated title. A null result is how the tests recognise that the form
  // is closed, and a reopened form must be looked up again because it is a different window.
  Gtk::Window* ContactWindow(ConnectWindow& w) {
    for (Gtk::Window* win : probe(w).windows()) {
      if (win->get_title().raw() == en_.T("contact.title")) return win;
    }
    return nullptr;
  }
  // Entries are told apart by their translated placeholder, which stays the same whatever has been
  // typed into them.
  Gtk::Entry* field(Gtk::Window& win, const std::string& key) {
    for (Gtk::Widget* x : testkit::Descendants(win)) {
      auto* e = dynamic_cast<Gtk::Entry*>(x);
      if (e != nullptr && e->get_placeholder_text().raw() == en_.T(key)) return e;
    }
    return nullptr;
  }
  Gtk::TextView* messageView(Gtk::Window& win) {
    for (Gtk::Widget* x : testkit::Descendants(win)) {
      if (auto* t = dynamic_cast<Gtk::TextView*>(x)) return t;
    }
    return nullptr;
  }
  Gtk::Label* errorLine(Gtk::Window& win) {
    for (Gtk::Widget* x : testkit::Descendants(win)) {
      if (x->has_css_class("quarn-error")) return dynamic_cast<Gtk::Label*>(x);
    }
    return nullptr;
  }
  // Sets the name and the message and leaves the address and the company as they are.
  void fill(Gtk::Window& win, const std::string& name, const std::string& message) {
    field(win, "contact.name")->set_text(name);
    messageView(win)->get_buffer()->set_text(message);
  }
  // The button is looked up by its idle label, so this works only when no send is running; during
  // one the label reads "contact.submitting".
  void send(Gtk::Window& win) { testkit::Click(FindButton(win, en_.T("contact.submit"))); }
};

TEST_F(Contact, SendsTheFormAfterItsChecks) {
  Service().AddAccount("ann@example.com", "tok-ann");
  ASSERT_TRUE(sess_->Save("tok-ann", "ann@example.com"));
  ConnectWindow& w = open();
  ConnectWindowProbe{w}.contactForm().show();
  Gtk::Window* win = ContactWindow(w);
  ASSERT_NE(win, nullptr);
  EXPECT_EQ(field(*win, "contact.email")->get_text().raw(), "ann@example.com");
  testkit::Screenshot(*win, "contact-window");

  struct Case {
    const char* name;
    std::string person, email, message, want;
  };
  // Each row breaks one rule. "Seats for everyone" has too few words, while "a b c d e f g" has
  // seven of them but just 13 characters with the spaces, so counting words is not enough. The
  // first two rows share the general error text, the others the message hint.
  const Case refused[] = {
      {"one-character name", "A", "ann@example.com", "We need seats for the whole team",
       en_.T("contact.errorText")},
      {"address without @", "Ann", "ann.example.com", "We need seats for the whole team",
       en_.T("contact.errorText")},
      {"three words", "Ann", "ann@example.com", "Seats for everyone", en_.T("contact.messageHint")},
      {"four short words", "Ann", "ann@example.com", "a b c d e f g", en_.T("contact.messageHint")},
  };
  for (const Case& c : refused) {
    field(*win, "contact.email")->set_text(c.email);
    fill(*win, c.person, c.message);
    send(*win);
    EXPECT_TRUE(errorShows(errorLine(*win), c.want)) << c.name;
  }
  // All four refusals happened in the window, without a request.
  EXPECT_EQ(Service().Count("POST", "contact"), 0u);

  // The service's own "too short" answer.
  field(*win, "contact.email")->set_text("ann@example.com");
  Service().ReplyError("POST", "contact", 400, "error.contact.message_too_short",
                       "Tell us a little more");
  fill(*win, " Ann Lee ", "We need seats for the whole team.");
  send(*win);
  ASSERT_TRUE(runUntil([&] { return errorShows(errorLine(*win), "Tell us a little more"); }));
  EXPECT_TRUE(FindButton(*win, en_.T("contact.submit"))->get_sensitive());
  // The field keeps the spaces as typed, while the body sent later has the trimmed "Ann Lee".
  EXPECT_EQ(field(*win, "contact.name")->get_text().raw(), " Ann Lee ");

  Service().Reply("POST", "contact", 200, "{\"success\":true}");
  send(*win);
  // Checked right after the click, before the loop can deliver the answer, so the label must
  // change as the request starts.
  EXPECT_EQ(FindButton(*win, en_.T("contact.submitting")) != nullptr, true);
  ASSERT_TRUE(runUntil([&] { return FindLabel(*win, en_.T("contact.successTitle")) != nullptr; }));
  auto req = Service().Last("POST", "contact");
  auto body = core::ParseJson(req->body);
  ASSERT_TRUE(body && body->is_object());
  // The five members are the ones checked below. The company was left blank, and it is left out
  // rather than sent as an empty string.
  EXPECT_EQ(body->size(), 5u) << body->dump();
  EXPECT_EQ((*body)["name"], "Ann Lee");
  EXPECT_EQ((*body)["email"], "ann@example.com");
  EXPECT_EQ((*body)["message"], "We need seats for the whole team.");
  EXPECT_EQ((*body)["locale"], "en");
  EXPECT_EQ((*body)["source"], "app-linux");
  EXPECT_EQ(req->Header("Accept-Language"), "en");
  // Compared inside EXPECT_TRUE so that a failure does not print the header with its token.
  EXPECT_TRUE(req->Header("Authorization") == "Bearer tok-ann");
  testkit::Screenshot(*win, "contact-thanks");
}

// The window believes it is signed in, but the service answers 401. The form must turn into a
// request to sign in, keep the draft through the whole code sign-in and then come back filled,
// without being asked.
TEST_F(Contact, SignedOutDraftSurvivesSignIn) {
  Service().AddAccount("ann@example.com", "tok-ann");
  ASSERT_TRUE(sess_->Save("tok-old", "ann@example.com"));
  // The service no longer knows the token.
  Service().ReplyError("POST", "contact", 401, "error.auth.unauthorized", "Sign in first");
  ConnectWindow& w = open();
  ConnectWindowProbe{w}.contactForm().show();
  Gtk::Window* win = ContactWindow(w);
  ASSERT_NE(win, nullptr);
  field(*win, "contact.company")->set_text("Acme");
  fill(*win, "Ann Lee", "We need seats for the whole team.");
  send(*win);
  ASSERT_TRUE(
      runUntil([&] { return FindLabel(*win, en_.T("contact.signInRequired")) != nullptr; }));
  testkit::Screenshot(*win, "contact-signed-out");
  testkit::Click(FindButton(*win, en_.T("login.signin")));
  drainMainLoop();
  // The form closes when the sign-in pages open; the pointer in win is not used after this.
  EXPECT_EQ(ContactWindow(w), nullptr);
  LoginWindow& lw = *probe(w).authLogin();
  EXPECT_EQ(visiblePage(w), "signin");

  lw.email->set_text("ann@example.com");
  testkit::Click(lw.inButton);
  ASSERT_TRUE(runUntil([&] { return visiblePage(w) == "code"; }));
  lw.otp->set_text(Service().SentCode("ann@example.com"));
  testkit::Click(lw.verify);
  // Nothing in the test reopens the form: finishing the sign-in has to do it.
  ASSERT_TRUE(runUntil([&] { return ContactWindow(w) != nullptr; }));
  Gtk::Window* again = ContactWindow(w);
  EXPECT_EQ(field(*again, "contact.name")->get_text().raw(), "Ann Lee");
  EXPECT_EQ(field(*again, "contact.company")->get_text().raw(), "Acme");
  EXPECT_EQ(messageView(*again)->get_buffer()->get_text().raw(),
            "We need seats for the whole team.");
  // No passkey offer after a sign-in for the contact form.
  EXPECT_FALSE(cardShown(w, en_.T("passkey.offer.title")));
  // The new token has replaced the stale "tok-old" in the shared store.
  EXPECT_TRUE(signedInAs("tok-ann"));
}

// With no session the form asks for a sign-in at once, with no request needed to find out.
// Choosing the website instead opens the contact page in the browser and closes the form.
TEST_F(Contact, OpenedSignedOut) {
  ConnectWindow& w = open();
  ConnectWindowProbe{w}.contactForm().show();
  Gtk::Window* win = ContactWindow(w);
  ASSERT_NE(win, nullptr);
  EXPECT_NE(FindLabel(*win, en_.T("contact.signInRequired")), nullptr);
  testkit::Click(FindButton(*win, en_.T("contact.openWebsite")));
  EXPECT_TRUE(runUntil([&] { return !CallsOf("xdg-open").empty(); }));
  EXPECT_EQ(CallsOf("xdg-open").back(), w.webURL("contact"));
  drainMainLoop();
  EXPECT_EQ(ContactWindow(w), nullptr);
}

}  // namespace
}  // namespace quarn::ui
