/*
 * Runs whole sessions through virtual time and checks when the stay prompt opens, what closes it
 * and how the session ends. Each case has a script that answers status polls by elapsed seconds,
 * and may schedule actions that press buttons or enter codes between polls. runCases compares the
 * end reason and time itself, then hands the recorded timeline to the case's check for the rest. A
 * case without an expected end must reach stop_at with no end reported.
 */
#include "gateway/stay.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gateway/timeline_test.hpp"

namespace quarn::gateway {
namespace {

using namespace timeline;

constexpr Sec kEnd = 590s;  // the grant's end in most cases: not on a poll of a 60 s rhythm

std::optional<gateway::Status> grantedTill(Sec end) { return grantUntil(end); }

TEST(StayTimeline, PeriodEndAndStayPrompt) {
  const std::vector<TimelineCase> cases = {
      {.name = "stay on: polls wake when the prompt is due; unanswered it ends the session",
       .script = [](Sec, Session&) { return grantedTill(kEnd); },
       .end = EndReason::EndUnconfirmed,
       .end_at = kEnd,
       .check =
           [](const Timeline& tl) {
             // 0..420 a minute apart, then the wake at 470, two minutes before the end.
             EXPECT_EQ(tl.sleeps, concat({repeat(7, 60s), {50s}, repeat(4, 30s)}));
             // Seven sleeps of 60 s and one of 50 s reach 470 s; four of 30 s cover the prompt's
             // 120 s up to 590 s.
             EXPECT_EQ(tl.phaseAt(469s), Phase::PhaseAuthorized);
             EXPECT_EQ(tl.phaseAt(470s), Phase::PhaseStay);
             ASSERT_EQ(tl.snaps.size(), 1u);
             EXPECT_EQ(tl.snaps[0].Phase, Phase::PhaseStay);
             // The prompt opened with 120 s of the grant left, so the grant still counts at 480 s.
             EXPECT_TRUE(tl.snaps[0].StayAuthorized);
             EXPECT_FALSE(tl.snaps[0].BlocksConnected());
             EXPECT_EQ(tl.snaps[0].StayDeadline, timelineStart() + kEnd);
             EXPECT_TRUE(tl.logged("stay connected? until"));
             EXPECT_TRUE(tl.logged("stay connected? not confirmed in time"));
           },
       .stay = true,
       .actions = {{480s, [](Actor& a) { a.Snap(); }}}},
      {.name = "stay off: no prompt; the first step at the end ends the period",
       .script = [](Sec, Session&) { return grantedTill(kEnd); },
       .end = EndReason::EndPeriod,
       .end_at = kEnd,
       .check =
           [](const Timeline& tl) {
             // Nine minutes reach 540 s, and the last sleep is cut to the 50 s that remain; a full
             // minute would overshoot the end by 10 s.
             EXPECT_EQ(tl.sleeps, concat({repeat(9, 60s), {50s}}));
             EXPECT_EQ(tl.phaseAt(kEnd - 1s), Phase::PhaseAuthorized);
             EXPECT_TRUE(tl.logged("verification period ended; disconnecting"));
             EXPECT_FALSE(tl.logged("stay connected?"));
           }},
      {.name = "in the prompt a renewal of 90 s keeps it open, one of 3 minutes closes it",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         // Polls in the prompt fall at 470, 500 and 530 s. This answer leaves 90 s, less than the
         // two-minute window, so the prompt stays.
         if (t == 500s) return grantedTill(t + 90s);
         // From 530 s the end is fixed at 710 s: 180 s remain, more than the window, and the
         // prompt closes. It would be due again at 590 s, after stop_at.
         if (t >= 530s) return grantedTill(530s + 3min);
         return grantedTill(kEnd);
       },
       .stop_at = 560s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.phaseAt(500s), Phase::PhaseStay);
             EXPECT_EQ(tl.phaseAt(530s), Phase::PhaseAuthorized);
             ASSERT_EQ(tl.snaps.size(), 1u);
             EXPECT_EQ(tl.snaps[0].ExpiresAt, timelineStart() + 530s + 3min);
             EXPECT_FALSE(tl.snaps[0].StayDeadline.has_value());
           },
       .stay = true,
       .actions = {{540s, [](Actor& a) { a.Snap(); }}}},
      {.name = "a code in the prompt starts a new grant",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         // The status answer moves to the new end at the very second of the code, so later polls
         // agree with the verify answer. The next prompt would be due at 1080 s, after the run
         // stops.
         return grantedTill(t < 480s ? kEnd : 1200s);
       },
       .stop_at = 900s,
       .check =
           [](const Timeline& tl) {
             ASSERT_EQ(tl.results.size(), 1u);
             EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeOK);
             // phaseAt counts changes up to and including 480 s, so the phase must change within
             // the code attempt itself and not at the poll of 500 s.
             EXPECT_EQ(tl.phaseAt(480s), Phase::PhaseAuthorized);
             EXPECT_EQ(tl.last.Phase, Phase::PhaseAuthorized);
             EXPECT_EQ(tl.last.ExpiresAt, timelineStart() + 1200s);
           },
       .stay = true,
       .actions = {{480s, [](Actor& a) { a.Keep(a.session.Confirm(Context::Background(), "1")); }}},
       .codes =
           [](ScriptPortal& p) {
             p.verify = [](const std::string&) -> CallResult<gateway::Verified> {
               return gateway::Verified{timelineStart() + 1200s, std::nullopt, "totp"};
             };
           }},
      {.name = "the prompt's disconnect button",
       .script = [](Sec, Session&) { return grantedTill(kEnd); },
       .end = EndReason::EndUnconfirmed,
       .end_at = 500s,
       .stay = true,
       .actions = {{500s, [](Actor& a) { a.session.Disconnect(); }}}},
      {.name = "an answer no code resolves ends by the route",
       .script = [](Sec, Session&) { return grantedTill(kEnd); },
       .end = EndReason::EndPeriod,
       .end_at = 500s,
       .stay = true,
       .actions = {{500s, [](Actor& a) { a.session.EndForRoute(); }}}},
      {.name = "stay on but in use elsewhere: the lapse ends the session",
       .script =
           [](Sec, Session&) {
             // The grant is authorized but its reason leads away from the verify path, so no
             // prompt opens at 470 s and the lapse at 590 s takes its reason from the route.
             return grantUntil(kEnd, R"({"required":true,"authorized":true,"enrolled":true,)"
                                     R"("reason":"profile_in_use_elsewhere"})");
           },
       .end = EndReason::EndInUseElsewhere,
       .end_at = kEnd,
       .check = [](const Timeline& tl) { EXPECT_FALSE(tl.logged("stay connected?")); },
       .stay = true},
      {.name = "the portal drops the grant: stay on opens the prompt without it",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         // The grant is lost at the poll of 120 s, long before its end at 590 s. The prompt gets
         // its full two minutes from that moment and times out at 240 s.
         if (t < 120s) return grantedTill(kEnd);
         return status(kVerify);
       },
       .end = EndReason::EndUnconfirmed,
       .end_at = 240s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.phaseAt(120s), Phase::PhaseStay);
             EXPECT_TRUE(tl.last.StayDeadline.has_value());
           },
       .stay = true,
       .actions = {{130s, [](Actor& a) { a.Snap(); }}}},
      {.name = "a per-connection grant whose expiry has passed still holds",
       .script = [](Sec, Session&) { return grantUntil(-1h, kPerConnection); },
       .stop_at = 300s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.last.Phase, Phase::PhaseAuthorized);
             EXPECT_TRUE(tl.last.PerConnection);
             // Polls from 0 to 300 s have five sleeps between them; the one at 300 s cancels the
             // run, and Sleep records nothing on a cancelled context.
             EXPECT_EQ(tl.sleeps, repeat(5, 60s));
           }},
      {.name = "pending session end: one code settles it, exactly once",
       .script = [](Sec, Session&) { return status(kPerConnection); },
       .stop_at = 200s,
       .check =
           [](const Timeline& tl) {
             // The portal already says authorized, yet the pending session end makes the session
             // ask for a code first.
             EXPECT_EQ(tl.phaseAt(0s), Phase::PhaseVerify);
             ASSERT_EQ(tl.results.size(), 1u);
             EXPECT_EQ(tl.results[0].Outcome, Outcome::OutcomeOK);
             EXPECT_EQ(tl.phaseAt(10s), Phase::PhaseAuthorized);
             EXPECT_EQ(tl.last.Phase, Phase::PhaseAuthorized);
             EXPECT_EQ(tl.pending_cleared, 1);
           },
       .pending_session_end = true,
       .actions = {{10s, [](Actor& a) { a.Keep(a.session.Verify(Context::Background(), "1")); }}},
       .codes =
           [](ScriptPortal& p) {
             p.verify = [](const std::string&) -> CallResult<gateway::Verified> {
               return gateway::Verified{};
             };
           }},
  };
  runCases(cases);
}

// The portal falls silent while a grant with a fixed end runs: the session still ends, or
// its prompt still opens, at the right moment rather than at the next slowed-down poll.
TEST(StayTimeline, SilentPortalStillEndsTheGrantOnTime) {
  // One answer at 0 s fixes the end; nullopt from then on plays the silent portal, so the session
  // must act on the end it stored.
  auto grantThenSilence = [](Sec end) {
    return [end](Sec t, Session&) -> std::optional<gateway::Status> {
      if (t == 0s) return grantedTill(end);
      return std::nullopt;
    };
  };
  // In the second case the last poll is at 180 s and the session ends at 200 s without another. In
  // the third, 310 s less the window puts the prompt at 190 s.
  const std::vector<TimelineCase> cases = {
      {.name = "a grant ending at +90 s",
       .script = grantThenSilence(90s),
       .end = EndReason::EndPeriod,
       .end_at = 90s},
      {.name = "a grant ending at +200 s, silent polls 30 and 60 s apart",
       .script = grantThenSilence(200s),
       .end = EndReason::EndPeriod,
       .end_at = 200s,
       .check = [](const Timeline& tl) { EXPECT_EQ(tl.polls.back(), 180s); }},
      {.name = "stay on: the prompt opens two minutes before the end, then times out",
       .script = grantThenSilence(310s),
       .end = EndReason::EndUnconfirmed,
       .end_at = 310s,
       .check = [](const Timeline& tl) { EXPECT_EQ(tl.phaseAt(190s), Phase::PhaseStay); },
       .stay = true},
  };
  runCases(cases);
}

}  // namespace
}  // namespace quarn::gateway
