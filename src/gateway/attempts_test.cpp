/*
 * Runs a Session against a scripted portal and checks what code attempts return and what they do
 * to its state. A test hands runTimeline a status script, actions at fixed seconds and, where
 * needed, a hook that sets the portal's answers to codes. Inside an action, Keep stores the
 * attempt's result and Snap the session's state right after it. The Timeline that comes back also
 * holds the ends, polls, sent codes and log lines, so a test can tell a local answer from one that
 * went to the portal.
 */
#include "gateway/attempts.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/mfa.hpp"
#include "gateway/timeline_test.hpp"

namespace quarn::gateway {
namespace {

using namespace timeline;

// The order fixes the numbers in the failure traces: "kind 0" is Verify and "kind 3" is Reclaim.
enum class Kind { Verify, EnrollStart, EnrollFinish, Reclaim };

// Makes the one call that belongs to the kind, so that table tests can treat the four methods
// alike. Reclaim sends its request through a function given by the caller, not through the
// scripted portal, so its answer comes in as reclaim_answer; without a value the reclaim is
// accepted. The other kinds ignore that argument.
gateway::Result attemptOf(Session& s, Kind kind, const std::string& code,
                          std::optional<CallError> reclaim_answer = std::nullopt) {
  Context ctx = Context::Background();
  switch (kind) {
    case Kind::Verify:
      return s.Verify(ctx, code);
    case Kind::EnrollStart:
      return s.EnrollStart(ctx, code);
    case Kind::EnrollFinish:
      return s.EnrollFinish(ctx, code);
    case Kind::Reclaim:
      // The answer is captured by value, so the callback does not depend on this call's parameters
      // still being alive.
      return s.Reclaim(ctx, code, [reclaim_answer](const Context&, const std::string&) {
        return reclaim_answer;
      });
  }
  // The four kinds have returned above. A default Result reads as OutcomeOK, so a kind added
  // without its own case would look accepted.
  return {};
}

// Every code call of the portal gives `err` (or accepts, without one).
void answerAll(ScriptPortal& p, std::optional<CallError> err) {
  // The answers run long after this function has returned, so each lambda takes its own copy of
  // err.
  p.verify = [err](const std::string&) -> CallResult<gateway::Verified> {
    if (err) return std::unexpected(*err);
    return gateway::Verified{};
  };
  p.enroll_start = [err](const std::string&) -> CallResult<gateway::Enrollment> {
    if (err) return std::unexpected(*err);
    return gateway::Enrollment{"SECRET", "otpauth://x", ""};
  };
  p.enroll_finish = [err](const std::string&) -> CallResult<gateway::EnrollFinished> {
    if (err) return std::unexpected(*err);
    // One recovery code, which the enrolment test below counts.
    return gateway::EnrollFinished{{"AAAA-BBBB"}, std::nullopt, std::nullopt};
  };
}

// A status with a reclaim offer: the profile is in use elsewhere, but this session may take it
// back.
constexpr const char* kElsewhere =
    R"({"required":true,"enrolled":true,"reason":"profile_in_use_elsewhere",)"
    R"("reclaim":{"reclaimId":"r1","expiresInSec":60}})";
// Enrolled with a registered device key, but with nothing accepted and no reclaim offer. Under
// this status profile_in_use_elsewhere ends the session instead of leading to a reclaim.
constexpr const char* kElsewhereNoWayBack =
    R"({"required":true,"enrolled":true,"deviceKey":{"registered":true},"accepts":[]})";
// Not enrolled, with an embedded authorization at hand. The table uses it for refusals after which
// the user has to supply an enrolment code.
constexpr const char* kEmbedded =
    R"({"required":true,"enrolled":false,"embeddedAuthorization":"present"})";

// One attempt at second 5 for each pair of portal refusal and method, with the result, the end and
// the state it must lead to.
TEST(CodeAttempts, OutcomeTable) {
  struct Case {
    std::string code;  // the portal's refusal; empty: accepted
    Kind kind;
    Outcome want;
    // Of the refusals only "invalid" uses up one of the three attempts, leaving 2. Others that
    // keep the session going leave 3, while an accepted code and an ended session give 0.
    int left;
    std::string error;
    const char* status = kVerify;
    // From status on the fields have defaults, so a short case means a plain kVerify status, no
    // end and no look at the snapshot.
    EndReason end = EndReason::EndNone;
    std::function<void(const gateway::Snapshot&)> check = nullptr;
  };
  // The same refusal can mean different things. "not_enrolled" is OutcomeNotEnrolled for Verify
  // but OutcomeEnrollExpired for EnrollFinish, and "method_not_allowed" is a plain failure for
  // Verify but ends the session for Reclaim. Codes are matched with their case: "Invalid" is not
  // "invalid", so it comes out as OutcomeFailed with the text kept in Error.
  const std::vector<Case> cases = {
      {"", Kind::Verify, Outcome::OutcomeOK, 0, "", kVerify, EndReason::EndNone,
       [](const gateway::Snapshot& s) { EXPECT_EQ(s.Phase, Phase::PhaseAuthorized); }},
      {"invalid", Kind::Verify, Outcome::OutcomeWrongCode, 2, ""},
      {"bad_code", Kind::Verify, Outcome::OutcomeBadFormat, 3, ""},
      {"not_enrolled", Kind::Verify, Outcome::OutcomeNotEnrolled, 3, "", kVerify,
       EndReason::EndNone,
       [](const gateway::Snapshot& s) {
         // Rerouted at once, before the next status.
         EXPECT_EQ(s.Path, Path::PathEnroll);
         EXPECT_FALSE(s.Enrolled);
       }},
      {"not_enrolled", Kind::EnrollFinish, Outcome::OutcomeEnrollExpired, 3, "", kVerify,
       EndReason::EndNone, [](const gateway::Snapshot& s) { EXPECT_TRUE(s.Enrolled); }},
      {"already_enrolled", Kind::EnrollStart, Outcome::OutcomeAlreadyEnrolled, 3, "", kEnroll,
       EndReason::EndNone,
       [](const gateway::Snapshot& s) {
         // The scripted status stays kEnroll, so the switch to verifying comes from the refusal
         // itself.
         EXPECT_TRUE(s.Enrolled);
         EXPECT_EQ(s.Path, Path::PathVerify);
       }},
      {"enroll_auth_required", Kind::EnrollStart, Outcome::OutcomeEnrollAuthRequired, 3, "",
       kEmbedded, EndReason::EndNone,
       [](const gateway::Snapshot& s) { EXPECT_TRUE(s.NeedsEnrollCode); }},
      {"embedded_authorization_used", Kind::EnrollStart, Outcome::OutcomeEmbeddedSpent, 3, "",
       kEmbedded, EndReason::EndNone,
       [](const gateway::Snapshot& s) { EXPECT_TRUE(s.NeedsEnrollCode); }},
      {"embedded_authorization_expired", Kind::EnrollStart, Outcome::OutcomeEmbeddedSpent, 3, "",
       kEmbedded},
      {"profile_in_use_elsewhere", Kind::Verify, Outcome::OutcomeInUseElsewhere, 3, "", kVerify,
       EndReason::EndNone,
       [](const gateway::Snapshot& s) { EXPECT_EQ(s.Path, Path::PathReclaim); }},
      {"profile_in_use_elsewhere", Kind::Verify, Outcome::OutcomeEnded, 0, "", kElsewhereNoWayBack,
       EndReason::EndInUseElsewhere},
      {"not_flagged", Kind::Reclaim, Outcome::OutcomeNotFlagged, 3, "", kElsewhere,
       EndReason::EndNone, [](const gateway::Snapshot& s) { EXPECT_EQ(s.Path, Path::PathVerify); }},
      {"method_not_allowed", Kind::Verify, Outcome::OutcomeFailed, 3, "method_not_allowed"},
      {"method_not_allowed", Kind::Reclaim, Outcome::OutcomeEnded, 0, "", kElsewhere,
       EndReason::EndInUseElsewhere},
      {"rekey_unavailable", Kind::Reclaim, Outcome::OutcomeRekeyUnavailable, 3, "", kElsewhere},
      {"stale", Kind::Reclaim, Outcome::OutcomeStale, 3, "", kElsewhere},
      {"bad_profile", Kind::Reclaim, Outcome::OutcomeReclaimFailed, 3, "bad_profile", kElsewhere},
      {"switch_failed", Kind::Reclaim, Outcome::OutcomeReclaimFailed, 3, "switch_failed",
       kElsewhere},
      {"http_502", Kind::Verify, Outcome::OutcomeFailed, 3, "http_502"},
      {"Invalid", Kind::Verify, Outcome::OutcomeFailed, 3, "Invalid"},
      {"", Kind::Reclaim, Outcome::OutcomeOK, 0, "", kElsewhere, EndReason::EndNone,
       [](const gateway::Snapshot& s) {
         // An accepted reclaim does not authorize. It withdraws the offer and leaves the session
         // waiting for a code, even though the script still reports kElsewhere.
         EXPECT_EQ(s.Path, Path::PathVerify);
         EXPECT_FALSE(s.ReclaimOffered);
         EXPECT_EQ(s.Phase, Phase::PhaseVerify);
       }},
  };
  for (const auto& c : cases) {
    // The code alone would not identify a case, as several codes occur with more than one kind or
    // status.
    SCOPED_TRACE(c.code + " / kind " + std::to_string(static_cast<int>(c.kind)));
    // Stays empty for an accepted case. The same value feeds both the portal's answers and the
    // reclaim callback, so the kind does not matter here.
    std::optional<CallError> err;
    if (!c.code.empty()) err = CallError{c.code, std::nullopt, false};
    Timeline tl = runTimeline({
        .name = c.code,
        .script = [&](Sec, Session&) { return status(c.status); },
        .stop_at = 20s,
        .actions = {{5s,
                     [&](Actor& a) {
                       // Result and snapshot are taken in the same action, so the checks see the
                       // state the attempt left behind and not that of a later poll.
                       a.Keep(attemptOf(a.session, c.kind, "123456", err));
                       a.Snap();
                     }}},
        .codes = [&](ScriptPortal& p) { answerAll(p, err); },
    });
    // An assertion, because the lines below index the vector; a failure leaves the whole test,
    // later cases included.
    ASSERT_EQ(tl.results.size(), 1u);
    const gateway::Result& r = tl.results[0];
    EXPECT_EQ(r.Outcome, c.want);
    EXPECT_EQ(r.AttemptsLeft, c.left);
    EXPECT_EQ(r.Error, c.error);
    if (c.end == EndReason::EndNone) {
      EXPECT_TRUE(tl.ends.empty());
    } else {
      ASSERT_EQ(tl.ends.size(), 1u);
      // The end must carry second 5, the moment of the call, and must be reported once.
      EXPECT_EQ(tl.ends[0], std::make_pair(Sec(5), c.end));
    }
    if (c.check) c.check(tl.snaps[0]);
  }
}

// Wrong codes add up across calls: 2 left, then 1, and the third is reported as OutcomeEnded, not
// as OutcomeWrongCode with 0 left.
TEST(CodeAttempts, ThirdWrongCodeEndsTheSession) {
  Timeline tl = runTimeline({
      .name = "three wrong codes",
      .script = [](Sec, Session&) { return status(kVerify); },
      .end = EndReason::EndFailures,
      .actions = {{5s, [](Actor& a) { a.Keep(a.session.Verify(Context::Background(), "1")); }},
                  {6s, [](Actor& a) { a.Keep(a.session.Verify(Context::Background(), "2")); }},
                  {7s, [](Actor& a) { a.Keep(a.session.Verify(Context::Background(), "3")); }}},
      .codes =
          [](ScriptPortal& p) {
            answerAll(p, CallError{"invalid", std::nullopt, false});
          },
  });
  ASSERT_EQ(tl.results.size(), 3u);
  EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeWrongCode);
  EXPECT_EQ(tl.results[0].AttemptsLeft, 2);
  EXPECT_EQ(tl.results[1].Outcome, Outcome::OutcomeWrongCode);
  EXPECT_EQ(tl.results[1].AttemptsLeft, 1);
  EXPECT_EQ(tl.results[2].Outcome, Outcome::OutcomeEnded);
  EXPECT_EQ(tl.results[2].AttemptsLeft, 0);
  ASSERT_EQ(tl.ends.size(), 1u);
  EXPECT_EQ(tl.ends[0], std::make_pair(Sec(7), EndReason::EndFailures));
  // The log counts codes used, the result codes left: after the second wrong code that is 2 of 3
  // and 1.
  EXPECT_TRUE(tl.logged("wrong code (2/3)"));
}

// After a rate limit the session itself refuses codes until the wait is over. The attempts at 5 s
// and 15 s lie ten seconds apart, so a long wait still holds at the second one and a short wait
// has passed.
TEST(CodeAttempts, RateLimitIsKeptLocally) {
  struct Case {
    std::optional<int64_t> retry_after;
    int64_t want;
  };
  // No value from the portal means 60 seconds, 0 is raised to 1, and 45 is taken as it is.
  for (const Case& c : std::vector<Case>{{std::nullopt, 60}, {0, 1}, {45, 45}}) {
    SCOPED_TRACE(c.want);
    Timeline tl = runTimeline({
        .name = "rate limited",
        .script = [](Sec, Session&) { return status(kVerify); },
        .stop_at = 20s,
        .actions = {{5s, [](Actor& a) { a.Keep(a.session.Verify(Context::Background(), "1")); }},
                    {15s,
                     [](Actor& a) {
                       a.Keep(a.session.Verify(Context::Background(), "2"));
                       a.Snap();
                     }}},
        .codes =
            [&](ScriptPortal& p) {
              answerAll(p, CallError{"rate_limited", c.retry_after, false});
            },
    });
    ASSERT_EQ(tl.results.size(), 2u);
    EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeRateLimited);
    EXPECT_EQ(tl.results[0].RetryAfter, c.want);
    // Being rate limited costs no attempt.
    EXPECT_EQ(tl.results[0].AttemptsLeft, 3);
    if (c.want > 10) {
      // Ten seconds later the portal is not asked at all.
      EXPECT_EQ(tl.results[1].Outcome, Outcome::OutcomeRateLimited);
      // Of 60 seconds 50 remain, and of 45 there are 35.
      EXPECT_EQ(tl.results[1].RetryAfter, c.want - 10);
      EXPECT_EQ(tl.codes.size(), 1u);
      // Counted from the refusal at second 5, so 65 s after the start for a wait of 60. The
      // attempt at 15 s must not push it further out.
      EXPECT_EQ(tl.snaps[0].RetryUntil, timelineStart() + 5s + Sec(c.want));
    } else {
      // The one-second wait ended at 6 s, so the second code does reach the portal.
      EXPECT_EQ(tl.codes.size(), 2u);
    }
  }
}

// When the answer to a code is lost, the session asks for the status and takes "authorized" as
// proof that the code was accepted. That works for Verify and EnrollFinish, but not for
// EnrollStart, whose result carries data.
TEST(CodeAttempts, LostAnswerIsMadeGoodByTheStatus) {
  for (Kind kind : {Kind::Verify, Kind::EnrollFinish, Kind::EnrollStart}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // Links the two halves of the script: once a code call has been made, the status changes from
    // kVerify to kGranted. It is fresh for each kind, so one pass cannot authorize the next.
    bool took = false;
    Timeline tl = runTimeline({
        .name = "lost answer",
        .script = [&](Sec, Session&) { return status(took ? kGranted : kVerify); },
        .stop_at = 20s,
        .actions = {{5s,
                     [&](Actor& a) {
                       a.Keep(attemptOf(a.session, kind, "123456"));
                       a.Snap();
                     }}},
        .codes =
            [&](ScriptPortal& p) {
              // The portal takes the code, but its answer never arrives.
              auto lost = [&](const std::string&) { took = true; };
              // The helper is copied, as it is local to the hook and would be gone when the portal
              // is called. The flag it sets lives in the loop body and outlasts the run.
              p.verify = [lost](const std::string& c) -> CallResult<gateway::Verified> {
                lost(c);
                return unreachable();
              };
              p.enroll_finish =
                  [lost](const std::string& c) -> CallResult<gateway::EnrollFinished> {
                lost(c);
                return unreachable();
              };
              p.enroll_start = [lost](const std::string& c) -> CallResult<gateway::Enrollment> {
                lost(c);
                return unreachable();
              };
            },
    });
    ASSERT_EQ(tl.results.size(), 1u);
    if (kind == Kind::EnrollStart) {
      // Its data, the authenticator key, is in no status.
      EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeUnreachable);
      EXPECT_EQ(tl.results[0].AttemptsLeft, 3);
    } else {
      EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeOK);
      EXPECT_TRUE(tl.logged("answer lost, but the status says authorized"));
    }
    // The status was applied as the poll loop would.
    EXPECT_EQ(tl.snaps[0].Phase, Phase::PhaseAuthorized);
    // Exactly one status request at second 5, the one made for the attempt.
    EXPECT_EQ(std::count(tl.polls.begin(), tl.polls.end(), 5s), 1);
  }
}

// With neither an answer nor a status the fate of the code stays unknown, so the result is
// OutcomeUnreachable and no attempt is used up.
TEST(CodeAttempts, NoStatusAfterALostAnswerIsUnreachable) {
  Timeline tl = runTimeline({
      .name = "lost answer, silent portal",
      .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
        // The session first needs a status that asks for a code; the silence starts at the second
        // of the attempt.
        if (t < 5s) return status(kVerify);
        return std::nullopt;
      },
      .stop_at = 20s,
      .actions = {{5s, [](Actor& a) { a.Keep(a.session.Verify(Context::Background(), "1")); }}},
  });
  ASSERT_EQ(tl.results.size(), 1u);
  EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeUnreachable);
  EXPECT_EQ(tl.results[0].AttemptsLeft, 3);
}

// The portal would accept any code here, so OutcomeEnded can only come from the session itself.
TEST(CodeAttempts, EndedSessionAnswersLocallyWithoutCallbacks) {
  Timeline tl = runTimeline({
      .name = "ended",
      .script = [](Sec, Session&) { return status(kVerify); },
      .end = EndReason::EndCancelled,
      .actions = {{5s,
                   [](Actor& a) {
                     a.session.Cancel();
                     // Counted after Cancel, so that changes reported by the cancelling itself do
                     // not disturb the comparison.
                     size_t changes = a.tl.changes.size();
                     a.Keep(a.session.Verify(Context::Background(), "1"));
                     // The null callback shows that an ended session answers before it would need
                     // to send anything.
                     a.Keep(a.session.Reclaim(Context::Background(), "1", nullptr));
                     EXPECT_EQ(a.tl.changes.size(), changes);
                   }}},
      .codes = [](ScriptPortal& p) { answerAll(p, std::nullopt); },
  });
  ASSERT_EQ(tl.results.size(), 2u);
  for (const auto& r : tl.results) EXPECT_EQ(r.Outcome, Outcome::OutcomeEnded);
  EXPECT_TRUE(tl.codes.empty());
  // The single end is that of Cancel; the late attempts report no second one.
  EXPECT_EQ(tl.ends.size(), 1u);
}

// Walks through a whole enrolment while a session end is pending. The script reports kEnroll
// throughout, so the authorized and enrolled state in the snapshot comes from the accepted finish
// alone.
TEST(CodeAttempts, EnrollFinishGivesRecoveryCodesAndSettlesAPendingEnd) {
  Timeline tl = runTimeline({
      .name = "enrolment finished",
      .script = [](Sec, Session&) { return status(kEnroll); },
      .stop_at = 60s,
      .pending_session_end = true,
      .actions = {{5s,
                   [](Actor& a) {
                     // The start has to come first, and it goes out with an empty code, which the
                     // check of codes[0] confirms.
                     a.Keep(a.session.EnrollStart(Context::Background(), ""));
                     a.Keep(a.session.EnrollFinish(Context::Background(), " 123456\t"));
                     a.Snap();
                   }}},
      .codes = [](ScriptPortal& p) { answerAll(p, std::nullopt); },
  });
  ASSERT_EQ(tl.results.size(), 2u);
  EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeOK);
  ASSERT_TRUE(tl.results[0].Enrollment.has_value());
  EXPECT_EQ(tl.results[1].Outcome, Outcome::OutcomeOK);
  EXPECT_EQ(tl.results[1].RecoveryCodes.size(), 1u);
  EXPECT_EQ(tl.snaps[0].Phase, Phase::PhaseAuthorized);
  EXPECT_TRUE(tl.snaps[0].Enrolled);
  // The pending end is cleared once for the whole enrolment, not once per accepted call.
  EXPECT_EQ(tl.pending_cleared, 1);
  // Sent trimmed (compared without printing the codes).
  ASSERT_EQ(tl.codes.size(), 2u);
  EXPECT_TRUE(tl.codes[0].empty());
  EXPECT_TRUE(tl.codes[1] == "123456");
}

// The reclaim is accepted at second 5, when the script also turns to kGranted. The session can
// learn of that only by polling, so a status request in that same second shows that the loop was
// woken.
TEST(CodeAttempts, AcceptedReclaimWakesThePollLoop) {
  Timeline tl = runTimeline({
      .name = "reclaimed",
      .script = [](Sec t, Session&) { return status(t < 5s ? kElsewhere : kGranted); },
      .stop_at = 20s,
      .actions = {{5s,
                   [](Actor& a) {
                     a.Keep(a.session.Reclaim(
                         Context::Background(), "RECL-AIM",
                         [](const Context&, const std::string&) { return std::nullopt; }));
                   }}},
  });
  ASSERT_EQ(tl.results.size(), 1u);
  EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeOK);
  // The next status came at once, not 30 s later.
  EXPECT_EQ(std::count(tl.polls.begin(), tl.polls.end(), 5s), 1);
  EXPECT_EQ(tl.phaseAt(5s), Phase::PhaseAuthorized);
}

}  // namespace
}  // namespace quarn::gateway
