// The stay dialog's countdown, rate-limit line and outcome reactions at chosen times.
#include <gtest/gtest.h>

#include "ui/gateway/gateway_rules.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using gateway::Outcome;

// A fixed instant, so no case depends on the real clock.
const gateway::WallTime kT0 = gateway::WallTime{} + 1'800'000'000s;

// The time left is rounded to the nearest second: at 400ms, 119.6s remain and read "2:00", while
// at 600ms, 119.4s remain and read "1:59". Past the deadline it stays at "0:00" instead of going
// negative.
TEST(StayTick, CountsDownToZeroAndStaysThere) {
  const auto deadline = kT0 + 120s;
  struct Case {
    std::chrono::milliseconds at;
    const char* want;
  } cases[] = {{0ms, "2:00"},       {400ms, "2:00"}, {600ms, "1:59"}, {61s, "0:59"},
               {119'600ms, "0:00"}, {120s, "0:00"},  {300s, "0:00"}};
  for (const Case& c : cases) {
    EXPECT_EQ(stayTick(deadline, std::nullopt, false, kT0 + c.at).left, c.want) << c.at.count();
  }
  // A session without a deadline reads as no time left.
  EXPECT_EQ(stayTick(std::nullopt, std::nullopt, false, kT0).left, "0:00");
}

// A wait of 75s reads "1:15" and blocks the confirmation.
TEST(StayTick, RateLimitHoldsConfirmUntilItPasses) {
  const auto retry = kT0 + 75s;
  StayTick waiting = stayTick(kT0 + 120s, retry, false, kT0);
  EXPECT_EQ(waiting.retryLine, "1:15");
  EXPECT_FALSE(waiting.retryOver);
  EXPECT_FALSE(waiting.confirmSensitive);

  // The boundary counts as over: at exactly the retry time the line is gone and the button is
  // free. retryOver is reported while a retry time is still set, which tells the dialog to clear
  // it.
  StayTick over = stayTick(kT0 + 120s, retry, false, retry);
  EXPECT_EQ(over.retryLine, std::nullopt);
  EXPECT_TRUE(over.retryOver);
  EXPECT_TRUE(over.confirmSensitive);

  // No wait leaves the error line alone; a running confirmation holds the button.
  StayTick none = stayTick(kT0 + 120s, std::nullopt, true, kT0);
  EXPECT_FALSE(none.retryOver);
  EXPECT_EQ(none.retryLine, std::nullopt);
  EXPECT_FALSE(none.confirmSensitive);
}

// Only the Error reaction carries a text key; the others leave it empty because the dialog builds
// its own text or shows none. A new outcome needs its row here.
TEST(StayReaction, EveryOutcome) {
  using R = StayReact;
  const std::pair<Outcome, StayReaction> cases[] = {
      {Outcome::OutcomeOK, {R::Granted, ""}},
      {Outcome::OutcomeWrongCode, {R::WrongCode, ""}},
      {Outcome::OutcomeBadFormat, {R::Error, "mfa.errBadCode"}},
      {Outcome::OutcomeRateLimited, {R::RateLimited, ""}},
      {Outcome::OutcomeNotEnrolled, {R::EndForRoute, ""}},
      {Outcome::OutcomeEnrollExpired, {R::EndForRoute, ""}},
      {Outcome::OutcomeEmbeddedSpent, {R::EndForRoute, ""}},
      {Outcome::OutcomeEnrollAuthRequired, {R::EndForRoute, ""}},
      {Outcome::OutcomeInUseElsewhere, {R::EndForRoute, ""}},
      {Outcome::OutcomeUnreachable, {R::Error, "mfa.networkError"}},
      {Outcome::OutcomeEnded, {R::Nothing, ""}},
      {Outcome::OutcomeAlreadyEnrolled, {R::Error, "mfa.errGeneric"}},
      {Outcome::OutcomeFailed, {R::Error, "mfa.errGeneric"}},
      {Outcome::OutcomeRekeyUnavailable, {R::Error, "mfa.errGeneric"}},
      {Outcome::OutcomeStale, {R::Error, "mfa.errGeneric"}},
      {Outcome::OutcomeNotFlagged, {R::Error, "mfa.errGeneric"}},
      {Outcome::OutcomeReclaimFailed, {R::Error, "mfa.errGeneric"}},
  };
  for (const auto& [outcome, want] : cases) {
    // Both the reaction and its key are compared, and the printed number tells which outcome
    // failed.
    EXPECT_EQ(stayReaction(outcome), want) << static_cast<int>(outcome);
  }
}

// One attempt left takes the singular sentence as it stands; from two on the number is filled in,
// so 2 gives "2 left."
TEST(WrongCodeText, AttemptsSentence) {
  EXPECT_EQ(wrongCodeText("No match.", "One left.", "%d left.", 1), "No match. One left.");
  EXPECT_EQ(wrongCodeText("No match.", "One left.", "%d left.", 2), "No match. 2 left.");
}

}  // namespace
}  // namespace quarn::ui
