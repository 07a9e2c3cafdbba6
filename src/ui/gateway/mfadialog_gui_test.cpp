// The verification dialog under Xvfb: its pages as the session moves, the overview's step
// numbers, the deadline and device lines, and how each way of closing treats the session.
#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <gtkmm/stack.h>

#include <gtkmm/entry.h>
#include <gtkmm/picture.h>
#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "fakes/portal/codes.hpp"
#include "fakes/portal/totp.hpp"
#include "gateway/codeentry.hpp"
#include "gateway/hooks.hpp"
#include "gateway/mfa.hpp"
#include "gateway/portal.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "i18n/translator.hpp"
#include "session/store.hpp"
#include "ui/base/rules.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/gateway/transfer.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

using gateway::EndReason;
using gateway::Path;
using gateway::Phase;
using testkit::FindButton;
using testkit::FindLabel;
using testkit::Shown;
namespace page = mfapage;

// Fills in three fields and leaves the rest at their defaults, so a test about the deadline, the
// device label, NeedsEnrollCode or ReclaimOffered sets those on the returned value before handing
// it to open or moveTo.
gateway::Snapshot snapOf(Phase phase, Path path, bool enrolled = false) {
  gateway::Snapshot s;
  s.Phase = phase;
  s.Path = path;
  s.Enrolled = enrolled;
  return s;
}

// Keeps two sources apart: the dialog draws from `snap_`, which a test rewrites at will, while
// closing acts on `session_`. A phase put into `snap_` therefore never changes what
// `session_->Snapshot()` reports, and the closing tests depend on that.
class MfaDialogTest : public testkit::GuiTest {
 protected:
  ConnectWindow& window() {
    // Launched on first use and reused afterwards, so the repeated open calls of a looping test
    // put their dialogs over one main window. A test that never calls window() starts none.
    if (w_ == nullptr) w_ = &Launch(App(), config::Config{}, sess_);
    return *w_;
  }
  // A dialog of a session that never polls; its pages read `snap_`, closing acts on the
  // session itself.
  MfaDialog& open(const gateway::Snapshot& first) {
    // Stored before the dialog is built, because the source passed below copies `snap_` whenever
    // the dialog asks. Set later, the first page would come from the snapshot of an earlier open.
    snap_ = first;
    // A new session per open gives each case of a loop an end reason that starts at EndNone,
    // whatever the case before it did.
    session_ = gateway::NewSession(std::make_shared<gateway::HTTPClient>(Portal().BaseUrl()), true);
    ConnectWindowProbe p{window()};
    // The dialog goes into the main window's own slot, as in normal running, and the returned
    // reference lives only as long as that slot holds it. A later open replaces it.
    p.mfaDlg() =
        newMfaDialogReading(window(), p.gatewaySession(), session_, [this] { return snap_; });
    p.mfaDlg()->window().present();
    return *p.mfaDlg();
  }
  // Null once the main window has let go of the dialog. The closing tests read this as proof that
  // the dialog handed itself back.
  MfaDialog* held() { return ConnectWindowProbe{window()}.mfaDlg().get(); }
  Gtk::Stack& stack(MfaDialog& d) {
    for (Gtk::Widget* w : testkit::Descendants(d.window())) {
      if (auto* s = dynamic_cast<Gtk::Stack*>(w)) return *s;
    }
    // A reference cannot be empty, so after recording the failure the helper throws, which ends
    // the test instead of going on with a widget that does not exist.
    ADD_FAILURE() << "no stack";
    throw std::runtime_error("no stack");
  }
  // GtkStack names the new child as soon as a switch begins, so this is right even while the
  // cross-fade still runs. Only screenshots have to wait for the fade.
  std::string pageOf(MfaDialog& d) { return stack(d).get_visible_child_name(); }
  Gtk::Widget& pageWidget(MfaDialog& d, std::string_view name) {
    // The lookup gives null for an unknown name and is dereferenced at once, so `name` has to be
    // one of the ten pages listed in WindowAndItsTenPages.
    return *stack(d).get_child_by_name(std::string(name));
  }
  void moveTo(const gateway::Snapshot& s) {
    // The snapshot comes first, since refresh redraws from whatever `snap_` holds at that moment.
    // A dialog must still be held.
    snap_ = s;
    held()->refresh();
  }
  // Tests look widgets up by translated text through the message key, so rewording an English
  // message does not break them.
  std::string T(const char* key) const { return en_.T(key); }

  std::shared_ptr<session::Store> sess_ = std::make_shared<session::Store>(session::Open());
  ConnectWindow* w_ = nullptr;
  gateway::Snapshot snap_;
  std::shared_ptr<gateway::Session> session_;
  i18n::Translator en_ = i18n::New("en");
};

TEST_F(MfaDialogTest, WindowAndItsTenPages) {
  MfaDialog& d = open(snapOf(Phase::PhaseChecking, Path::PathNone));
  EXPECT_EQ(d.window().get_title().raw(), T("mfa.dialogTitle"));
  EXPECT_TRUE(d.window().get_modal());
  EXPECT_FALSE(d.window().get_resizable());
  EXPECT_EQ(d.window().get_transient_for(), &window());
  std::vector<std::string> names;
  // Walks the children in stack order, so the comparison below pins the order of the pages as well
  // as their names.
  for (Gtk::Widget* c = stack(d).get_first_child(); c != nullptr; c = c->get_next_sibling()) {
    names.push_back(stack(d).get_page(*c)->get_name());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"overview", "code", "add", "digits", "recovery", "verify",
                                      "emergency", "reclaim", "reclaimDone", "unreachable"}));
  // Every page but the two finishing ones can be cancelled.
  for (const std::string& n : names) {
    const bool finishing = n == "recovery" || n == "reclaimDone";
    // Compares two booleans: the button must be missing exactly where the page is a finishing one.
    // For "code", `finishing` is false, so the null test has to be false too, which means Cancel
    // was found.
    EXPECT_EQ(FindButton(pageWidget(d, n), T("mfa.cancel")) == nullptr, finishing) << n;
  }
}

TEST_F(MfaDialogTest, ReadsItsOwnSession) {
  // A session that has not heard from its portal yet: no path, not enrolled.
  session_ = gateway::NewSession(std::make_shared<gateway::HTTPClient>(Portal().BaseUrl()), true);
  ConnectWindowProbe p{window()};
  // Built directly rather than through open, which would put `snap_` between the dialog and the
  // session. This is the one test where pages come from the session's real snapshots.
  p.mfaDlg() = newMfaDialog(window(), p.gatewaySession(), session_);
  ASSERT_NE(p.mfaDlg(), nullptr);
  EXPECT_FALSE(p.mfaDlg()->window().get_visible()) << "the caller presents it";
  EXPECT_EQ(pageOf(*p.mfaDlg()), page::kOverview);
  session_->Cancel();
  p.mfaDlg()->refresh();
  EXPECT_EQ(pageOf(*p.mfaDlg()), page::kOverview) << "an ended session leaves the page";
}

// Each case opens a dialog on `first` and then moves that same dialog through `then`. The page
// before a step matters as much as the snapshot, because some snapshots are expected to leave the
// page alone.
TEST_F(MfaDialogTest, PagesFollowTheSessionOverEveryPhase) {
  struct Step {
    gateway::Snapshot snap;
    std::string_view want;
  };
  struct Case {
    const char* name;
    gateway::Snapshot first;
    std::string_view firstPage;
    std::vector<Step> then;
  };
  // A new dialog and an open one treat a snapshot differently. PhaseChecking picks the first page
  // in the third case, yet moves nothing at the end of the fourth. Likewise PathNone without
  // enrolment starts on the overview in ReadsItsOwnSession, but as a later step it leaves the
  // verify page in place.
  const Case cases[] = {
      {"unreachable first, then the path's page",
       snapOf(Phase::PhaseUnreachable, Path::PathVerify, true),
       page::kUnreachable,
       {{snapOf(Phase::PhaseVerify, Path::PathNone, true), page::kVerify}}},
      {"enrolment, a silence and back",
       snapOf(Phase::PhaseVerify, Path::PathEnroll),
       page::kOverview,
       {{snapOf(Phase::PhaseUnreachable, Path::PathEnroll), page::kUnreachable},
        {snapOf(Phase::PhaseVerify, Path::PathEnroll), page::kOverview},
        {snapOf(Phase::PhaseVerify, Path::PathReclaim), page::kReclaim}}},
      {"checking, blocked and unknown paths go by enrolment",
       snapOf(Phase::PhaseChecking, Path::PathBlocked, true),
       page::kVerify,
       {{snapOf(Phase::PhaseVerify, Path::PathNone, false), page::kVerify},
        {snapOf(Phase::PhaseVerify, Path::PathEmergency), page::kEmergency}}},
      {"phases without verification keep the page",
       snapOf(Phase::PhaseVerify, Path::PathVerify),
       page::kVerify,
       {{snapOf(Phase::PhaseOpen, Path::PathEnroll), page::kVerify},
        {snapOf(Phase::PhaseAuthorized, Path::PathReclaim), page::kVerify},
        {snapOf(Phase::PhaseStay, Path::PathEnroll), page::kVerify},
        {snapOf(Phase::PhaseEnded, Path::PathEnroll), page::kVerify},
        {snapOf(Phase::PhaseChecking, Path::PathEnroll), page::kVerify}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MfaDialog& d = open(c.first);
    EXPECT_EQ(pageOf(d), c.firstPage);
    if (c.firstPage == page::kUnreachable) testkit::Screenshot(d.window(), "mfa-unreachable");
    for (const Step& s : c.then) {
      moveTo(s.snap);
      EXPECT_EQ(pageOf(d), s.want) << static_cast<int>(s.snap.Phase);
    }
    // Closed before the next round, whose open overwrites the slot that owns `d`.
    d.closeQuietly();
  }
}

TEST_F(MfaDialogTest, EmergencyFromThePathShowsTheKeyNoteWithoutBack) {
  MfaDialog& d = open(snapOf(Phase::PhaseVerify, Path::PathEmergency));
  Gtk::Widget& em = pageWidget(d, page::kEmergency);
  EXPECT_TRUE(Shown(*FindLabel(em, T("mfa.keyElsewhere.body"))));
  // The button is found and then asked for its flag, so Back exists on this page and is merely
  // hidden. That differs from the finishing pages, where no Cancel button is found at all.
  EXPECT_FALSE(FindButton(em, T("mfa.back"))->get_visible());
  // From the code page's link: Back, and no device-key note.
  stack(d).set_visible_child("code");
  testkit::Click(FindButton(pageWidget(d, page::kCode), T("mfa.enroll.haveEmergency")));
  EXPECT_EQ(pageOf(d), page::kEmergency);
  EXPECT_FALSE(FindLabel(em, T("mfa.keyElsewhere.body"))->get_visible());
  testkit::Click(FindButton(em, T("mfa.back")));
  EXPECT_EQ(pageOf(d), page::kCode);
  // The page has already changed by now. The wait is for the picture, which would otherwise catch
  // two pages blended together.
  ASSERT_TRUE(testkit::runUntil([&] { return !stack(d).get_transition_running(); }));
  testkit::Screenshot(d.window(), "mfa-code");
}

// Leaving out the code step must renumber the others: without it the visible numbers are 1 and 2,
// not 2 and 3. The intro and lead texts swap along with it.
TEST_F(MfaDialogTest, OverviewNumbersItsSteps) {
  struct Case {
    bool needsCode;
    std::vector<std::string> numbers;
  };
  for (const Case& c : {Case{true, {"1", "2", "3"}}, Case{false, {"1", "2"}}}) {
    SCOPED_TRACE(c.needsCode);
    gateway::Snapshot s = snapOf(Phase::PhaseVerify, Path::PathEnroll);
    s.NeedsEnrollCode = c.needsCode;
    // Set to the opposite of `needsCode` so that two rounds also cover the "totp.why" line both
    // ways: hidden in the first, visible in the second.
    s.Extended = !c.needsCode;
    MfaDialog& d = open(s);
    Gtk::Widget& ov = pageWidget(d, page::kOverview);
    std::vector<std::string> numbers;
    for (Gtk::Widget* w : testkit::Descendants(ov)) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      // The Shown test is what makes the count meaningful, since a hidden step keeps its label in
      // the widget tree and would otherwise add a number.
      if (l != nullptr && l->has_css_class("quarn-mfa-step") && Shown(*l)) {
        numbers.push_back(l->get_text());
      }
    }
    EXPECT_EQ(numbers, c.numbers);
    EXPECT_EQ(Shown(*FindLabel(ov, T("mfa.overview.code.title"))), c.needsCode);
    EXPECT_EQ(Shown(*FindLabel(ov, T("mfa.enrollIntro"))), c.needsCode);
    EXPECT_EQ(Shown(*FindLabel(ov, T("mfa.overview.lead2"))), !c.needsCode);
    EXPECT_EQ(Shown(*FindLabel(ov, T("totp.why"))), s.Extended);
    if (c.needsCode) testkit::Screenshot(d.window(), "mfa-overview");
    d.closeQuietly();
  }
}

TEST_F(MfaDialogTest, DeadlineAndDeviceLines) {
  gateway::Snapshot s = snapOf(Phase::PhaseVerify, Path::PathVerify, true);
  // Ten minutes ahead, far longer than the test runs, so the countdown cannot expire between the
  // checks.
  s.Deadline = std::chrono::system_clock::now() + std::chrono::minutes(10);
  s.DeviceLabel = "Work laptop";
  MfaDialog& d = open(s);
  const std::string deadlinePrefix = T("mfa.deadline.countdown").substr(0, 10);
  // Finds the line by its style class because its text changes as time passes, and returns it even
  // when hidden, so that the later checks can ask for its visibility.
  auto deadlineLine = [&]() -> Gtk::Label* {
    for (Gtk::Widget* w : testkit::Descendants(d.window())) {
      auto* l = dynamic_cast<Gtk::Label*>(w);
      if (l != nullptr && l->has_css_class("quarn-mfa-deadline")) return l;
    }
    return nullptr;
  };
  ASSERT_NE(deadlineLine(), nullptr);
  EXPECT_TRUE(Shown(*deadlineLine()));
  // U+2066 opens a left-to-right isolate, which keeps the digits of the time in order inside a
  // right-to-left translation.
  EXPECT_NE(deadlineLine()->get_text().raw().find("\u2066"), std::string::npos);
  // Built with the same isolate around the label as the dialog uses. The lookup is by text, so the
  // bare name would not match.
  const std::string device = fillPlaceholder(T("mfa.device"), ltrIsolate("Work laptop"));
  ASSERT_NE(FindLabel(pageWidget(d, page::kVerify), device), nullptr);
  EXPECT_TRUE(Shown(*FindLabel(pageWidget(d, page::kVerify), device)));
  // An empty label later leaves the line as it was.
  s.DeviceLabel.clear();
  moveTo(s);
  EXPECT_TRUE(Shown(*FindLabel(pageWidget(d, page::kVerify), device)));
  // No deadline line outside verification, nor on a finishing page.
  moveTo(snapOf(Phase::PhaseUnreachable, Path::PathVerify, true));
  EXPECT_FALSE(deadlineLine()->get_visible());
  s.Phase = Phase::PhaseVerify;
  moveTo(s);
  EXPECT_TRUE(deadlineLine()->get_visible());
  // The page is switched by hand and the same `s` is applied again. That snapshot had the line
  // visible a moment ago, so the page alone accounts for it being hidden now.
  stack(d).set_visible_child("recovery");
  moveTo(s);
  EXPECT_FALSE(deadlineLine()->get_visible());
}

TEST_F(MfaDialogTest, UserCloseCancelsTheSessionExceptOnTheFinishingPages) {
  struct Case {
    const char* name;
    std::string_view page;
    std::function<void(MfaDialog&)> close;
    bool cancels;
  };
  auto byWindow = [](MfaDialog& d) { d.window().close(); };
  auto byEscape = [](MfaDialog& d) { EXPECT_TRUE(testkit::PressKey(d.window(), GDK_KEY_Escape)); };
  auto byCancel = [this](MfaDialog& d) {
    // Searches the visible page, not the window, because several pages carry a Cancel button with
    // the same text.
    testkit::Click(FindButton(*stack(d).get_visible_child(), T("mfa.cancel")));
  };
  auto byFinish = [this](MfaDialog& d) {
    testkit::Click(FindButton(*stack(d).get_visible_child(), T("mfa.finish")));
  };
  const Case cases[] = {
      {"window on verify", page::kVerify, byWindow, true},
      {"escape on overview", page::kOverview, byEscape, true},
      {"cancel button on unreachable", page::kUnreachable, byCancel, true},
      {"cancel button on reclaim", page::kReclaim, byCancel, true},
      {"window on recovery", page::kRecovery, byWindow, false},
      {"escape on reclaim done", page::kReclaimDone, byEscape, false},
      {"continue on recovery", page::kRecovery, byFinish, false},
      {"continue on reclaim done", page::kReclaimDone, byFinish, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MfaDialog& d = open(snapOf(Phase::PhaseVerify, Path::PathVerify, true));
    stack(d).set_visible_child(std::string(c.page));
    c.close(d);
    // Lets the main loop finish the close before the slot is examined. The slot is then expected
    // to be empty, so `d` may refer to a destroyed dialog and must not be used below this point.
    testkit::drainMainLoop();
    EXPECT_EQ(held(), nullptr) << "forgotten by the window";
    // The fixture shares ownership of the session, so it can still be asked how it ended after the
    // dialog is gone.
    EXPECT_EQ(session_->Snapshot().EndReason,
              c.cancels ? EndReason::EndCancelled : EndReason::EndNone);
  }
}

TEST_F(MfaDialogTest, QuietClosesLeaveTheSessionAlone) {
  // The window's own close: the session goes on and the caller forgets the dialog.
  MfaDialog& d = open(snapOf(Phase::PhaseVerify, Path::PathVerify, true));
  d.closeQuietly();
  testkit::drainMainLoop();
  // `d` is still valid here because closeQuietly leaves the slot filled, unlike a close by the
  // user. That is why the slot is reset by hand below.
  EXPECT_FALSE(d.window().get_visible());
  // PhaseChecking is the real session's starting phase, unchanged because it never polled. The
  // PhaseVerify given to open exists only in `snap_`.
  EXPECT_EQ(session_->Snapshot().Phase, Phase::PhaseChecking);
  ConnectWindowProbe{window()}.mfaDlg().reset();

  // A granted session closes the dialog, unless a finishing page waits for Continue.
  struct Case {
    std::string_view page;
    bool closes;
  };
  for (const Case& c : {Case{page::kVerify, true}, Case{page::kOverview, true},
                        Case{page::kRecovery, false}, Case{page::kReclaimDone, false}}) {
    SCOPED_TRACE(c.page);
    MfaDialog& o = open(snapOf(Phase::PhaseVerify, Path::PathVerify, true));
    stack(o).set_visible_child(std::string(c.page));
    o.onAuthorized();
    testkit::drainMainLoop();
    EXPECT_EQ(held() == nullptr, c.closes);
    EXPECT_EQ(session_->Snapshot().EndReason, EndReason::EndNone);
    // A finishing page has survived the grant, so it is closed here before the next round. The
    // check goes through held() because `o` may already be gone in the cases that close.
    if (held() != nullptr) held()->closeQuietly();
    ConnectWindowProbe{window()}.mfaDlg().reset();
  }
}

// The steps against the fake portal, which checks authenticator codes against its key.
class MfaStepsTest : public MfaDialogTest {
 protected:
  // The fake portal and goodCode share this key, which is what makes a computed code acceptable to
  // the fake.
  static constexpr const char* kKey = "12345678901234567890123456789012";
  MfaStepsTest() {
    // The portal lives inside the tunnel; here it is the fake on loopback.
    gateway::hooks().portal_interface = [] { return std::string(); };
    // A real QR picture in the enrolment answer.
    std::optional<std::string> png = cardQrPng("otpauth://totp/Acme:laptop?secret=ABC");
    // Without a QR picture the URI would end after its prefix, which qrTexture turns down. The
    // enrolment test would then fail at its picture checks, not here.
    const std::string uri = "data:image/png;base64," + core::Base64Encode(png.value_or(""));
    // The route answers on the server's thread and may outlive totp_: it keeps a copy.
    Portal().Server().Handle(
        "POST", "/api/mfa/enroll/start",
        [secret = totp_.Secret(), uri](const httplib::Request&, httplib::Response& res) {
          res.status = 200;
          res.set_content(nlohmann::json({{"secret", secret},
                                          {"otpauthUri", "otpauth://totp/Acme:laptop"},
                                          {"qrPng", uri}})
                              .dump(),
                          "application/json");
        });
  }
  std::string goodCode() {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // The fake's clock is set to the same second the code is computed for, so a time step ending
    // between two clock reads cannot make a good code wrong.
    totp_.SetTime(now);
    return testkit::Totp(kKey, now);
  }
  // The cross-fade between pages is over.
  void settle(MfaDialog& d) {
    EXPECT_TRUE(testkit::runUntil([&] { return !stack(d).get_transition_running(); }));
  }
  static Gtk::Entry* entryOf(Gtk::Widget& page) {
    for (Gtk::Widget* d : testkit::Descendants(page)) {
      if (auto* e = dynamic_cast<Gtk::Entry*>(d)) return e;
    }
    // A page without an entry gives null, and callers dereference the result directly, so ask this
    // only of pages that have one.
    return nullptr;
  }
  // Compares beginnings because some messages end in a changing part, such as the remaining time
  // of a rate limit.
  static bool startsWith(Gtk::Widget& page, const std::string& prefix) {
    for (const std::string& t : testkit::VisibleTexts(page)) {
      if (t.starts_with(prefix)) return true;
    }
    return false;
  }

  // The hook is global to the process, so it is put back for the tests that follow. The destructor
  // body runs before the members are destroyed, so `saved_` is still intact.
  ~MfaStepsTest() override { gateway::hooks().portal_interface = saved_; }

  // This initializer runs before the constructor body replaces the hook, so it captures the
  // previous one. Assigned in the body after the replacement, it would save the test's own hook.
  std::function<std::string()> saved_ = gateway::hooks().portal_interface;
  testkit::TotpRoutes totp_{Portal(), kKey};
};

TEST_F(MfaStepsTest, EnrolmentFromStartToRecoveryCodes) {
  Portal().SetEnrolled(false);
  gateway::Snapshot first = snapOf(Phase::PhaseVerify, Path::PathEnroll);
  // With no enrolment code needed, Start leads straight to the add page.
  first.NeedsEnrollCode = false;
  MfaDialog& d = open(first);
  ASSERT_EQ(pageOf(d), page::kOverview);
  testkit::Click(FindButton(pageWidget(d, page::kOverview), T("mfa.overview.start")));
  // Start asks the portal, so the page changes once the answer arrives and has to be waited for.
  // The Next button further down needs no answer, and its page is checked at once.
  ASSERT_TRUE(testkit::runUntil([&] { return pageOf(d) == page::kAdd; }));
  Gtk::Widget& add = pageWidget(d, page::kAdd);
  EXPECT_NE(FindLabel(add, gateway::GroupKey(totp_.Secret())), nullptr);
  Gtk::Picture* qr = nullptr;
  for (Gtk::Widget* w : testkit::Descendants(add)) {
    if (auto* p = dynamic_cast<Gtk::Picture*>(w)) qr = p;
  }
  ASSERT_NE(qr, nullptr);
  EXPECT_TRUE(qr->get_visible());
  // A paintable proves that the data URI from the answer was decoded into a picture, where
  // visibility alone would also hold for an empty widget.
  ASSERT_TRUE(qr->get_paintable());
  EXPECT_NE(FindLabel(add, T("mfa.enroll.step1of2.label")), nullptr);
  settle(d);
  testkit::Screenshot(d.window(), "mfa-enrol-qr");

  testkit::Click(FindButton(add, T("mfa.enroll.add.next.desktop")));
  ASSERT_EQ(pageOf(d), page::kDigits);
  Gtk::Widget& digits = pageWidget(d, page::kDigits);
  // Five digits are one short of a complete code, so nothing is submitted automatically and the
  // click on Confirm is what triggers the format check.
  entryOf(digits)->set_text("12345");
  testkit::Click(FindButton(digits, T("mfa.confirm")));
  EXPECT_TRUE(startsWith(digits, T("mfa.err.digits.format")));
  EXPECT_EQ(totp_.WrongCodes(), 0) << "a local format check sends nothing";

  // No click follows: setting a complete six-digit code is enough to send it.
  entryOf(digits)->set_text(goodCode());
  ASSERT_TRUE(testkit::runUntil([&] { return pageOf(d) == page::kRecovery; }));
  std::string joined;
  // The page lists the codes in a single label, one per line, so the expected text has a line
  // break between codes and none at either end: two codes A and B give "A\nB".
  for (const std::string& c : totp_.RecoveryCodes()) joined += (joined.empty() ? "" : "\n") + c;
  EXPECT_NE(FindLabel(pageWidget(d, page::kRecovery), joined), nullptr);
  EXPECT_EQ(FindButton(pageWidget(d, page::kRecovery), T("mfa.cancel")), nullptr)
      << "no cancel once enrolled";
  settle(d);
  testkit::Screenshot(d.window(), "mfa-recovery");
}

TEST_F(MfaStepsTest, WrongCodesThenARateLimitHoldTheButtons) {
  Portal().SetEnrolled(true);
  // One wrong code is tolerated and the next one meets a 75-second wait, so the first attempt
  // below reports an invalid code and the second the limit.
  totp_.SetRateLimit(1, 75);
  MfaDialog& d = open(snapOf(Phase::PhaseVerify, Path::PathVerify, true));
  ASSERT_EQ(pageOf(d), page::kVerify);
  Gtk::Widget& verify = pageWidget(d, page::kVerify);
  Gtk::Entry* e = entryOf(verify);
  e->set_text("000000");
  ASSERT_TRUE(testkit::runUntil([&] { return startsWith(verify, T("mfa.err.digits.invalid")); }))
      << ::testing::PrintToString(testkit::VisibleTexts(verify));
  // The clearing also matters for the next attempt: automatic submission reacts to a change, and
  // setting the same text over itself would not be one.
  EXPECT_EQ(e->get_text(), "") << "a wrong code empties the entry";

  e->set_text("000000");  // the same code again is sent again, and meets the rate limit
  const std::string lead = T("mfa.errRateLimited").substr(0, T("mfa.errRateLimited").find("%s"));
  // 75 seconds reads as 1:15. Matching just "1:1" accepts 1:15 down to 1:10, so the check survives
  // about five seconds of countdown on a slow machine.
  ASSERT_TRUE(testkit::runUntil([&] { return startsWith(verify, lead + "\u20661:1"); }));
  EXPECT_FALSE(FindButton(verify, T("mfa.verifySubmit"))->get_sensitive());
  testkit::Screenshot(d.window(), "mfa-rate-limited");
}

TEST_F(MfaDialogTest, QrPictureOnlyFromASaneSizedPng) {
  const std::string small = cardQrPng("otpauth://totp/Acme").value_or("");
  // Past 1024 pixels a side at six pixels a module.
  const std::string huge = cardQrPng(std::string(2800, 'q')).value_or("");
  ASSERT_FALSE(small.empty());
  // An empty result here would turn the "too large" case into a copy of the "empty" one, which
  // passes without ever testing the size limit.
  ASSERT_FALSE(huge.empty());
  const std::string png = "data:image/png;base64,";
  struct Case {
    const char* name;
    std::string uri;
    bool texture;
  };
  // The rejected URIs fail for different reasons. "cut short" still begins like a real PNG, so a
  // look at the signature would not be enough, and "other type" carries a complete PNG, so nothing
  // but its prefix can rule it out.
  const Case cases[] = {
      {"png", png + core::Base64Encode(small), true},
      {"too large", png + core::Base64Encode(huge), false},
      {"empty", png, false},
      {"not base64", png + "%%%%", false},
      {"not a png", png + core::Base64Encode("GIF89a not really"), false},
      {"cut short", png + core::Base64Encode(small.substr(0, small.size() / 2)), false},
      {"other type", "data:image/gif;base64," + core::Base64Encode(small), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(static_cast<bool>(qrTexture(c.uri)), c.texture);
  }
}

TEST_F(MfaDialogTest, ClaimWithoutAStoredReplacementOpensTheCodePart) {
  gateway::Snapshot first = snapOf(Phase::PhaseVerify, Path::PathReclaim, true);
  first.ReclaimOffered = true;
  // Connected with a portal: a code would start a reclaim.
  ConnectWindowProbe p{window()};
  // The profile and the portal client are both in place before the dialog opens, so the typed code
  // further down has something to start a reclaim with.
  p.connTunnel() = testkit::ImportedProfile("imp:1", "Acme");
  p.mfaClient() = std::make_shared<gateway::HTTPClient>(Portal().BaseUrl());
  MfaDialog& d = open(first);
  ASSERT_EQ(pageOf(d), page::kReclaim);
  Gtk::Widget& rc = pageWidget(d, page::kReclaim);
  Gtk::Label* body = FindLabel(rc, T("reclaim.code.body"));
  ASSERT_NE(body, nullptr);
  // The label is found while hidden, so the same pointer can be checked again after the click has
  // revealed the code part.
  EXPECT_FALSE(Shown(*body));
  testkit::Click(FindButton(rc, T("reclaim.button.code")));
  EXPECT_TRUE(Shown(*body));
  EXPECT_FALSE(Shown(*FindButton(rc, T("reclaim.button.code"))));
  Gtk::Entry* code = nullptr;
  for (Gtk::Widget* w : testkit::Descendants(rc)) {
    if (auto* e = dynamic_cast<Gtk::Entry*>(w)) code = e;
  }
  ASSERT_NE(code, nullptr);
  Gtk::Widget* f = d.window().get_focus();
  // In GTK 4 an entry passes the focus to its inner text widget, so the focused widget is normally
  // a descendant of `code` and not `code` itself.
  EXPECT_TRUE(f != nullptr && (f == code || f->is_ancestor(*code)));
  // A blank code starts nothing; a typed one does.
  code->set_text(" \u00a0 ");
  testkit::Click(FindButton(rc, T("mfa.verifySubmit")));
  // The text holds a no-break space between ordinary ones, so trimming plain spaces alone would
  // leave something that looks like a code.
  EXPECT_FALSE(ConnectWindowProbe{window()}.reclaim().reclaiming());
  EXPECT_TRUE(FindButton(rc, T("mfa.verifySubmit"))->get_sensitive());
  code->set_text("123456");
  testkit::Click(FindButton(rc, T("mfa.verifySubmit")));
  EXPECT_TRUE(ConnectWindowProbe{window()}.reclaim().reclaiming());
  // The button is locked as soon as the reclaim begins, so a second click cannot start another
  // while it runs. After the blank code it stayed usable.
  EXPECT_FALSE(FindButton(rc, T("mfa.verifySubmit"))->get_sensitive());
}

}  // namespace
}  // namespace quarn::ui
