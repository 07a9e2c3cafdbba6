// The verification dialog's decisions: routing, step numbers, closing and its countdowns.
#include <gtest/gtest.h>

#include "ui/gateway/gateway_rules.hpp"

namespace quarn::ui {
namespace {

using gateway::Path;
using gateway::Phase;
namespace page = mfapage;

// The paths that name a page are paired with the enrolled flag that would mislead: PathVerify with
// false still gives verify, PathEnroll with true still gives overview. PathNone and PathBlocked
// name no page, so there the flag decides between verify and overview.
TEST(MfaRules, RouteByPath) {
  struct Case {
    Path path;
    bool enrolled;
    std::string_view want;
  };
  const Case cases[] = {
      {Path::PathVerify, false, page::kVerify},      {Path::PathEnroll, true, page::kOverview},
      {Path::PathEmergency, true, page::kEmergency}, {Path::PathReclaim, false, page::kReclaim},
      {Path::PathNone, true, page::kVerify},         {Path::PathNone, false, page::kOverview},
      {Path::PathBlocked, true, page::kVerify},      {Path::PathBlocked, false, page::kOverview},
  };
  for (const Case& c : cases) {
    // The trace prints the enum's number. PathNone and PathBlocked have two rows each, so tell
    // those apart by the expected page in the failure text.
    SCOPED_TRACE(static_cast<int>(c.path));
    EXPECT_EQ(mfaRoutePage(c.path, c.enrolled), c.want);
  }
}

// The rows pin down which rule wins when several apply. A page that must be held comes first, then
// an unreachable phase, then leaving the unreachable page, and last a changed path.
TEST(MfaRules, RedrawOverEveryPhase) {
  struct Case {
    const char* name;
    std::string_view visible;
    bool busy;
    Phase phase;
    // path goes into the snapshot as the current one; routed is passed beside it for comparison. A
    // difference leads to Route only if path is not PathNone and no page is being held.
    Path path, routed;
    MfaRedraw want;
  };
  // The recovery row has an unreachable phase and a changed path at once and still expects Keep,
  // so the hold beats both. The last two rows differ only in busy: a reclaim page is held while
  // its work runs and gives way once idle.
  const Case cases[] = {
      {"unreachable wins", page::kVerify, false, Phase::PhaseUnreachable, Path::PathVerify,
       Path::PathVerify, MfaRedraw::Unreachable},
      {"back from unreachable", page::kUnreachable, false, Phase::PhaseVerify, Path::PathNone,
       Path::PathNone, MfaRedraw::Route},
      {"new path", page::kOverview, false, Phase::PhaseVerify, Path::PathReclaim, Path::PathEnroll,
       MfaRedraw::Route},
      {"same path", page::kCode, false, Phase::PhaseVerify, Path::PathEnroll, Path::PathEnroll,
       MfaRedraw::Keep},
      {"no path never reroutes", page::kCode, false, Phase::PhaseVerify, Path::PathNone,
       Path::PathEnroll, MfaRedraw::Keep},
      {"recovery holds", page::kRecovery, false, Phase::PhaseUnreachable, Path::PathVerify,
       Path::PathEnroll, MfaRedraw::Keep},
      {"reclaim done holds", page::kReclaimDone, false, Phase::PhaseVerify, Path::PathVerify,
       Path::PathReclaim, MfaRedraw::Keep},
      {"running reclaim holds", page::kReclaim, true, Phase::PhaseVerify, Path::PathVerify,
       Path::PathReclaim, MfaRedraw::Keep},
      {"idle reclaim reroutes", page::kReclaim, false, Phase::PhaseVerify, Path::PathVerify,
       Path::PathReclaim, MfaRedraw::Route},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::Snapshot s;
    s.Phase = c.phase;
    s.Path = c.path;
    EXPECT_EQ(mfaRedraw(c.visible, c.busy, s, c.routed), c.want);
  }
  // Checking, open, authorized, ended and stay leave any page alone.
  for (Phase p : {Phase::PhaseChecking, Phase::PhaseOpen, Phase::PhaseAuthorized, Phase::PhaseEnded,
                  Phase::PhaseStay}) {
    gateway::Snapshot s;
    s.Phase = p;
    s.Path = Path::PathVerify;
    // These arguments would give Route twice over in the verify phase, with the unreachable page
    // showing and the path changed from PathEnroll to PathVerify. Keep can therefore come only
    // from the phase.
    EXPECT_EQ(mfaRedraw(page::kUnreachable, false, s, Path::PathEnroll), MfaRedraw::Keep);
  }
}

// With true the steps are numbered 1, 2, 3. With false the last two move up to 1 and 2, so the
// numbers shown start at 1 in both runs.
TEST(MfaRules, OverviewStepNumbers) {
  EXPECT_EQ(overviewSteps(true), (OverviewSteps{false, true, true, "1", "2", "3"}));
  EXPECT_EQ(overviewSteps(false), (OverviewSteps{true, false, false, "", "1", "2"}));
}

// With false as the first argument the page decides: recovery and reclaim done keep the session,
// the other pages cancel it. With true the answer is Let, on recovery too.
TEST(MfaRules, CloseRules) {
  for (std::string_view p : {page::kRecovery, page::kReclaimDone}) {
    EXPECT_EQ(mfaCloseRule(false, p), MfaClose::KeepSession) << p;
    EXPECT_FALSE(mfaAuthorizedCloses(p, false)) << p;
  }
  for (std::string_view p : {page::kOverview, page::kCode, page::kAdd, page::kDigits, page::kVerify,
                             page::kEmergency, page::kReclaim, page::kUnreachable}) {
    EXPECT_EQ(mfaCloseRule(false, p), MfaClose::CancelSession) << p;
    EXPECT_EQ(mfaCloseRule(true, p), MfaClose::Let) << p;
    EXPECT_TRUE(mfaAuthorizedCloses(p, false)) << p;
  }
  EXPECT_EQ(mfaCloseRule(true, page::kRecovery), MfaClose::Let);
  // The loop above closes the reclaim page when this flag is false, and here true keeps it open.
  // Verify closes with either value, so the flag does not hold every page.
  EXPECT_FALSE(mfaAuthorizedCloses(page::kReclaim, true));
  EXPECT_TRUE(mfaAuthorizedCloses(page::kVerify, true));
}

TEST(MfaRules, DeadlineLine) {
  // A fixed time keeps the test independent of the clock. It lies well after the epoch, so a
  // deadline five seconds in the past is still an ordinary time.
  const gateway::WallTime now = gateway::WallTime{} + std::chrono::hours(1000);
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    Phase phase;
    std::optional<milliseconds> left;
    std::string_view visible;
    std::optional<std::string> want;
  };
  // The time is rounded to the nearest second before it is split: 59'500 ms becomes 60 s and reads
  // 1:00, while 59'499 ms becomes 59 s and reads 0:59. Seconds are padded to two digits and
  // minutes are not, so 125 s reads 2:05. A deadline in the past stays at 0:00 rather than losing
  // its line.
  const Case cases[] = {
      {"minutes and seconds", Phase::PhaseVerify, milliseconds(125'000), page::kVerify, "2:05"},
      {"rounded to nearest", Phase::PhaseVerify, milliseconds(59'500), page::kCode, "1:00"},
      {"rounded down", Phase::PhaseVerify, milliseconds(59'499), page::kCode, "0:59"},
      {"ten minutes", Phase::PhaseVerify, milliseconds(600'000), page::kOverview, "10:00"},
      {"past stays at zero", Phase::PhaseVerify, milliseconds(-5'000), page::kVerify, "0:00"},
      {"no deadline", Phase::PhaseVerify, std::nullopt, page::kVerify, std::nullopt},
      {"not verifying", Phase::PhaseUnreachable, milliseconds(5'000), page::kVerify, std::nullopt},
      {"recovery page", Phase::PhaseVerify, milliseconds(5'000), page::kRecovery, std::nullopt},
      {"reclaim done page", Phase::PhaseVerify, milliseconds(5'000), page::kReclaimDone,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway::Snapshot s;
    s.Phase = c.phase;
    // The row without a deadline leaves the field as the snapshot was constructed, which has to
    // count as no deadline.
    if (c.left) s.Deadline = now + *c.left;
    EXPECT_EQ(mfaDeadlineLeft(s, c.visible, now), c.want);
  }
}

// The results follow 30 - t % 30. For 1'700'000'039 the remainder is 29, which leaves 1. On an
// exact multiple the answer is 30, so the count never shows 0.
TEST(MfaRules, SecondsLeftOfTheCode) {
  EXPECT_EQ(totpSecondsLeft(1'700'000'010), 30);  // divisible by 30
  EXPECT_EQ(totpSecondsLeft(1'700'000'039), 1);
  EXPECT_EQ(totpSecondsLeft(1'700'000'025), 15);
  EXPECT_EQ(totpSecondsLeft(0), 30);
}

TEST(MfaRules, NormaliseCodeDropsWhiteSpaceAndUpperCases) {
  EXPECT_EQ(normaliseCode("ab12 cd34"), "AB12CD34");
  EXPECT_EQ(normaliseCode(" ab12-cd34\n"), "AB12-CD34");
  EXPECT_EQ(normaliseCode("ab12\u00a0cd\u200934\u3000"), "AB12CD34");
}

TEST(MfaRules, ReactionToAFailedStep) {
  using gateway::Outcome;
  using R = MfaReact;
  struct Case {
    Outcome outcome;
    std::string_view page;
    MfaReaction want;
  };
  // The page matters as well as the outcome. A wrong code on verify shares the message key of the
  // digits page, but a bad format on verify has a key of its own.
  const Case cases[] = {
      {Outcome::OutcomeWrongCode, page::kCode, {R::WrongCode, "mfa.err.enrollCode.invalid"}},
      {Outcome::OutcomeWrongCode, page::kDigits, {R::WrongCode, "mfa.err.digits.invalid"}},
      {Outcome::OutcomeWrongCode, page::kVerify, {R::WrongCode, "mfa.err.digits.invalid"}},
      {Outcome::OutcomeWrongCode, page::kEmergency, {R::WrongCode, "mfa.err.code.invalid"}},
      {Outcome::OutcomeWrongCode, page::kReclaim, {R::WrongCode, "mfa.err.code.invalid"}},
      {Outcome::OutcomeBadFormat, page::kCode, {R::Show, "mfa.err.enrollCode.format"}},
      {Outcome::OutcomeBadFormat, page::kDigits, {R::Show, "mfa.err.digits.format"}},
      {Outcome::OutcomeBadFormat, page::kVerify, {R::Show, "mfa.errBadCode"}},
      {Outcome::OutcomeRateLimited, page::kVerify, {R::Countdown, ""}},
      {Outcome::OutcomeNotEnrolled, page::kVerify, {R::Overview, "mfa.errNotEnrolled"}},
      {Outcome::OutcomeAlreadyEnrolled, page::kCode, {R::VerifyPage, "mfa.errAlreadyEnrolled"}},
      {Outcome::OutcomeEnrollExpired, page::kDigits, {R::Overview, "mfa.errEnrollExpired"}},
      {Outcome::OutcomeUnreachable, page::kVerify, {R::Show, "mfa.networkError"}},
      {Outcome::OutcomeFailed, page::kVerify, {R::Show, "mfa.errGeneric"}},
      {Outcome::OutcomeEnded, page::kVerify, {R::Nothing, ""}},
      {Outcome::OutcomeEmbeddedSpent, page::kOverview, {R::CodePage, "mfa.err.embedded_used"}},
      {Outcome::OutcomeEnrollAuthRequired, page::kOverview, {R::CodePage, ""}},
      {Outcome::OutcomeInUseElsewhere, page::kVerify, {R::Route, ""}},
      {Outcome::OutcomeNotFlagged, page::kReclaim, {R::Route, ""}},
      {Outcome::OutcomeRekeyUnavailable, page::kReclaim, {R::Show, "reclaim.unavailable"}},
      {Outcome::OutcomeStale, page::kReclaim, {R::Show, "reclaim.stale"}},
      {Outcome::OutcomeReclaimFailed, page::kReclaim, {R::Show, "reclaim.failed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.outcome));
    EXPECT_EQ(mfaReaction(c.outcome, c.page), c.want);
  }
}

}  // namespace
}  // namespace quarn::ui
