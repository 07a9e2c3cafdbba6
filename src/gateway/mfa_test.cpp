/*
 * Checks a session's behaviour over time, first against a scripted portal and then over real HTTP.
 * Each timeline row gives the portal's answers as a function of elapsed time, and its check reads
 * the recorded Timeline for phases, sleeps, polls, log lines and ends, so ten-minute rounds can be
 * stated to the second. Two plain tables pin the decisions that turn a portal status into a path
 * or a demand for a code. The HTTP tests put a real HTTPClient and a fake portal under the
 * session, where callbacks, Retry and Cancel meet the running loop from other threads.
 */
#include "gateway/mfa.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/hooks.hpp"
#include "core/log.hpp"
#include "fakes/portal/fake_portal.hpp"
#include "gateway/hooks.hpp"
#include "gateway/timeline_test.hpp"
#include "kit/kit.hpp"

namespace quarn::gateway {
namespace {

using namespace timeline;

TEST(SessionTimeline, PhasesRoundsDeadlinesAndEndReasons) {
  // A script that returns nullopt stands for a portal that does not answer. Rows with end and
  // end_at run until the session ends; rows with stop_at observe a session that is still alive at
  // that time, which is why their expected sleeps add up to it.
  const std::vector<TimelineCase> cases = {
      {.name = "declared portal silent from the start",
       .declared = true,
       .script = [](Sec, Session&) { return std::nullopt; },
       .end = EndReason::EndTimeout,
       .end_at = 600s,
       .check =
           [](const Timeline& tl) {
             // Silence is not reported at once: no phase is recorded up to 29 s, and the change
             // comes at 30 s, after ten polls spaced 3 s apart.
             EXPECT_EQ(tl.phaseAt(29s), std::nullopt);
             EXPECT_EQ(tl.phaseAt(30s), Phase::PhaseUnreachable);
             // 200 sleeps of 3 s make the 600 s of end_at, so a declared portal is polled at the
             // fast pace for the whole round.
             EXPECT_EQ(tl.sleeps, repeat(200, 3s));
           }},
      {.name = "portal from DNS silent from the start",
       .declared = false,
       .script = [](Sec, Session&) { return std::nullopt; },
       .stop_at = 420s,
       .check =
           [](const Timeline& tl) {
             // The same silence reads differently when the portal was only found through DNS: the
             // phase becomes open instead of unreachable, and no timeout follows.
             EXPECT_EQ(tl.phaseAt(30s), Phase::PhaseOpen);
             // The sleeps add up to stop_at: 10 x 3 s reaches 30 s, then 60 s and 30 s reach 120
             // s, and 5 x 60 s reaches 420 s. The single 30 s step brings the polls onto whole
             // minutes.
             EXPECT_EQ(tl.sleeps, concat({repeat(10, 3s), {60s, 30s}, repeat(5, 60s)}));
             EXPECT_TRUE(tl.ends.empty());
           }},
      {.name = "first answer after four minutes: the round counts from creation",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         if (t < 240s) return std::nullopt;
         return status(kVerify);
       },
       .end = EndReason::EndTimeout,
       .end_at = 600s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.phaseAt(30s), Phase::PhaseUnreachable);
             EXPECT_EQ(tl.phaseAt(240s), Phase::PhaseVerify);
             ASSERT_TRUE(tl.last.Deadline.has_value());
             // The first answer came at 240 s, yet the deadline stays at 600 s, so a late answer
             // leaves only six minutes to enter a code.
             EXPECT_EQ(*tl.last.Deadline, tl.start + 10min);
             EXPECT_EQ(tl.last.Path, Path::PathVerify);
             // Polls every 30 s while verifying, the last one cut to the deadline.
             EXPECT_EQ(tl.polls.back(), 570s);
             EXPECT_TRUE(tl.logged("verification needed until"));
           }},
      {.name = "portal from DNS asks for a code after eleven minutes of silence",
       .declared = false,
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         if (t < 660s) return std::nullopt;
         return status(kVerify);
       },
       .stop_at = 900s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.phaseAt(30s), Phase::PhaseOpen);
             EXPECT_TRUE(tl.ends.empty());
             // Looks up the change itself instead of assuming a time, because the poll that first
             // sees the answer may fall later than the 660 s at which the script starts answering.
             auto asked = std::find_if(tl.changes.begin(), tl.changes.end(), [](const Change& c) {
               return c.phase == Phase::PhaseVerify;
             });
             ASSERT_NE(asked, tl.changes.end());
             EXPECT_GE(asked->at, 660s);
             ASSERT_TRUE(tl.last.Deadline.has_value());
             // The round starts at the answer, not at the session's creation.
             EXPECT_EQ(*tl.last.Deadline, tl.start + asked->at + 10min);
           }},
      {.name = "enrolment overview left open without Start",
       .script = [](Sec, Session&) { return status(kEnroll); },
       .end = EndReason::EndTimeout,
       .end_at = 600s,
       .check =
           [](const Timeline& tl) {
             // The overview has no deadline to show before Start is pressed, but it is still
             // closed at 600 s with EndTimeout.
             EXPECT_FALSE(tl.last.Deadline.has_value());
             EXPECT_EQ(tl.last.Path, Path::PathEnroll);
             EXPECT_TRUE(tl.logged("enrollment overview: closing at"));
             EXPECT_TRUE(tl.logged("enrollment overview left open with an unverified tunnel"));
           }},
      {.name = "Start pressed two minutes into the overview",
       .script =
           [](Sec t, Session& s) {
             // The script runs inside a poll, so Start arrives while the session is in the middle
             // of a step. The second poll at 120 s passes here again, and a repeated Start must
             // not cause a third.
             if (t == 120s) s.BeginEnrollment();
             return status(kEnroll);
           },
       .end = EndReason::EndTimeout,
       .end_at = 720s,
       .check =
           [](const Timeline& tl) {
             ASSERT_TRUE(tl.last.Deadline.has_value());
             // The round is counted from Start: 120 s plus 10 min gives the 720 s of end_at,
             // instead of the 600 s that an untouched overview gets.
             EXPECT_EQ(*tl.last.Deadline, tl.start + 120s + 10min);
             // The wake-up of Start runs the next step at once.
             int at120 = 0;
             for (auto p : tl.polls) at120 += p == 120s ? 1 : 0;
             EXPECT_EQ(at120, 2);
             EXPECT_TRUE(tl.logged("enrollment started, verification needed until"));
           }},
      {.name = "authorized, then silent: the grant stays, polls slow down",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         if (t == 0s) return status(kGranted);
         return std::nullopt;
       },
       .stop_at = 240s,
       .check =
           [](const Timeline& tl) {
             // One change in 240 s means that the silence after the grant never showed up as a
             // phase of its own.
             EXPECT_EQ(tl.changes.size(), 1u);
             EXPECT_EQ(tl.last.Phase, Phase::PhaseAuthorized);
             // After the grant the next poll is 60 s away. It meets silence, so 10 x 3 s leads to
             // 90 s, 3 x 30 s to 180 s, and a last 60 s to 240 s.
             EXPECT_EQ(tl.sleeps, concat({{60s}, repeat(10, 3s), repeat(3, 30s), {60s}}));
           }},
      {.name = "in use elsewhere with no way back ends at once",
       .script =
           [](Sec, Session&) {
             // A registered key together with an empty accepts list leaves no method to take the
             // profile back. The list has to be present and empty, since a missing one counts as
             // accepting a code.
             return status(R"({"required":true,"enrolled":true,)"
                           R"("reason":"profile_in_use_elsewhere",)"
                           R"("deviceKey":{"registered":true},"accepts":[]})");
           },
       .end = EndReason::EndInUseElsewhere,
       .end_at = 0s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.last.Path, Path::PathBlocked);
             EXPECT_TRUE(tl.logged("profile in use on another device"));
             // No sleep at all shows that the very first answer ended the session.
             EXPECT_TRUE(tl.sleeps.empty());
           }},
      {.name = "in use elsewhere but reclaimable waits; silence then ends it",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         // Without an accepts list the profile can still be reclaimed, so the session waits in the
         // verify phase. The script falls silent at 60 s and the end comes 30 s later, at 90 s,
         // with the in-use reason instead of a timeout.
         if (t < 60s) {
           return status(R"({"required":true,"enrolled":true,)"
                         R"("reason":"profile_in_use_elsewhere"})");
         }
         return std::nullopt;
       },
       .end = EndReason::EndInUseElsewhere,
       .end_at = 90s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.phaseAt(0s), Phase::PhaseVerify);
             EXPECT_EQ(tl.last.Path, Path::PathReclaim);
           }},
      {.name = "required false after a grant forgets its expiry",
       .script = [](Sec t, Session&) -> std::optional<gateway::Status> {
         if (t == 0s) {
           return status(R"({"required":true,"authorized":true,"enrolled":true,)"
                         R"("expiresAt":"2099-01-01T00:00:00Z"})");
         }
         return status(R"({"required":false})");
       },
       .stop_at = 120s,
       .check =
           [](const Timeline& tl) {
             // The size is asserted first because the next lines index the first two changes; a
             // shorter list has to stop the check there.
             ASSERT_GE(tl.changes.size(), 2u);
             EXPECT_EQ(tl.changes[0].phase, Phase::PhaseAuthorized);
             EXPECT_EQ(tl.changes[1].phase, Phase::PhaseOpen);
             // The expiry came with the first answer only. Keeping it after required turned false
             // would show an end time for a grant that no longer matters.
             EXPECT_FALSE(tl.last.ExpiresAt.has_value());
             EXPECT_EQ(tl.sleeps, (std::vector<core::Clock::Duration>{60s, 60s}));
           }},
      {.name = "cancelled twice: one end",
       .script =
           [](Sec t, Session& s) {
             if (t == 60s) {
               // Both calls are made while the poll at 60 s is still being answered, and the
               // verify status returned afterwards must not bring the ended session back.
               s.Cancel();
               s.Cancel();
             }
             return status(kVerify);
           },
       .end = EndReason::EndCancelled,
       .end_at = 60s,
       .check = [](const Timeline& tl) { EXPECT_EQ(tl.last.Phase, Phase::PhaseEnded); }},
      {.name = "a rate limit is carried as the retry time",
       .script =
           [](Sec t, Session&) {
             if (t == 0s) return status(R"({"required":true,"enrolled":true,"retryAfter":45})");
             return status(kVerify);
           },
       .stop_at = 30s,
       .check =
           [](const Timeline& tl) {
             ASSERT_TRUE(tl.last.RetryUntil.has_value());
             // The portal sends a relative 45 s, and the snapshot holds an absolute time. The
             // answer arrived at 0 s, so the result is start plus 45 s, still ahead when the row
             // stops at 30 s.
             EXPECT_EQ(*tl.last.RetryUntil, tl.start + 45s);
           }},
      {.name = "pending session end: a per-connection grant still asks for a code",
       .script = [](Sec, Session&) { return status(kPerConnection); },
       .stop_at = 60s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.last.Phase, Phase::PhaseVerify);
             // A grant tied to one connection cannot settle the pending end, so the mark must
             // stay, even though the portal reports the user as authorized.
             EXPECT_EQ(tl.pending_cleared, 0);
             int lines = 0;
             for (const auto& l : tl.log) {
               lines += l.find("asking for the code although a grant holds") != l.npos;
             }
             // The line is counted instead of merely searched for, because repeated polls with the
             // same answer must not log it again.
             EXPECT_EQ(lines, 1);
           },
       .pending_session_end = true},
      {.name = "pending session end: a lasting grant settles it",
       .script = [](Sec, Session&) { return status(kGranted); },
       .stop_at = 120s,
       .check =
           [](const Timeline& tl) {
             EXPECT_EQ(tl.last.Phase, Phase::PhaseAuthorized);
             // Exactly one clearing is expected, although the grant is still there on later polls
             // within the 120 s.
             EXPECT_EQ(tl.pending_cleared, 1);
             EXPECT_TRUE(tl.logged("pending session end settled by this connection"));
           },
       .pending_session_end = true},
  };
  runCases(cases);
}

TEST(Session, SnapshotBeforeAnyAnswer) {
  auto clock = std::make_shared<core::ManualClock>();
  // The client may be null here because Run is never called, so nothing is asked of the portal.
  auto s = NewSession(nullptr, true, clock);
  auto snap = s->Snapshot();
  EXPECT_EQ(snap.Phase, Phase::PhaseChecking);
  EXPECT_EQ(snap.Path, Path::PathNone);
  EXPECT_TRUE(snap.NeedsEnrollCode);
  EXPECT_FALSE(snap.Extended);
  EXPECT_EQ(snap.AttemptsLeft, 3);
  // The values up to here are what a user interface can read before the first answer: still
  // checking, no path chosen, three attempts left.
  EXPECT_EQ(snap.EndReason, EndReason::EndNone);
  // Outside the stay prompt these do nothing.
  s->Disconnect();
  s->EndForRoute();
  EXPECT_EQ(s->Snapshot().Phase, Phase::PhaseChecking);
  s->Cancel();
  s->Cancel();
  // Cancel takes effect without a running loop, and the second call leaves the reason as it was.
  EXPECT_EQ(s->Snapshot().EndReason, EndReason::EndCancelled);
}

TEST(Session, DecidePathTable) {
  // The rows differ in small steps. An explicit totpEnrolled of false outweighs enrolled, and
  // accepts with only "emergency" rules out a code. For a profile in use elsewhere, a missing
  // accepts list still allows reclaiming, while an empty one blocks it.
  const std::vector<std::pair<std::string, Path>> cases = {
      {R"({"enrolled":true})", Path::PathVerify},
      {R"({"enrolled":false})", Path::PathEnroll},
      {R"({"enrolled":true,"totpEnrolled":false})", Path::PathEnroll},
      {R"({"deviceKey":{"registered":true},"accepts":["emergency"]})", Path::PathEmergency},
      {R"({"deviceKey":{"registered":true},"accepts":["totp"],"enrolled":true})", Path::PathVerify},
      {R"({"reason":"profile_in_use_elsewhere"})", Path::PathReclaim},
      {R"({"reason":"profile_in_use_elsewhere","deviceKey":{"registered":true}})",
       Path::PathReclaim},
      {R"({"reason":"profile_in_use_elsewhere","deviceKey":{"registered":true},"accepts":[]})",
       Path::PathBlocked},
  };
  for (const auto& [body, want] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(DecidePath(status(body)), want);
  }
  // No status at all is a case of its own and must not fall through to enrolment or verification.
  EXPECT_EQ(DecidePath(std::nullopt), Path::PathNone);
}

TEST(Session, ConnectVerifyNeededTable) {
  auto per_conn = status(R"({"required":true,"authorized":true,"enrolled":true,)"
                         R"("session":"connection"})");
  // This is the one combination that asks for a code. The lines below change the flags or the
  // status and each expects false.
  EXPECT_TRUE(ConnectVerifyNeeded(per_conn, true, false));
  EXPECT_FALSE(ConnectVerifyNeeded(per_conn, false, false));
  EXPECT_FALSE(ConnectVerifyNeeded(per_conn, true, true));
  EXPECT_FALSE(ConnectVerifyNeeded(std::nullopt, true, false));
  EXPECT_FALSE(ConnectVerifyNeeded(status(kGranted), true, false));
  // This status is still per connection, through verifyOnConnect instead of the session field, so
  // it is the missing enrolment that turns the answer to false.
  EXPECT_FALSE(ConnectVerifyNeeded(
      status(R"({"required":true,"authorized":true,"enrolled":false,"verifyOnConnect":true})"),
      true, false));
}

class SessionOverHttp : public ::testing::Test {
 protected:
  // HTTPClient reads this hook once, in its constructor. As a fixture member the override is in
  // place before a test body builds its client, which then gets an empty interface name.
  Override<std::function<std::string()>> unbound_{hooks().portal_interface,
                                                  [] { return std::string(); }};
  testkit::FakePortal portal_;
};

TEST_F(SessionOverHttp, FromStatusToVerified) {
  auto client = std::make_shared<HTTPClient>(portal_.BaseUrl());
  auto session = NewSession(client, true);
  // The callbacks run while the test thread reads the same vectors, so both sides take this lock.
  // The callbacks are set before the thread starts, as the loop may call them right away.
  std::mutex mu;
  std::vector<Phase> phases;
  std::vector<EndReason> ends;
  session->OnChange = [&] {
    // Reading the snapshot from the callback must not deadlock.
    auto p = session->Snapshot().Phase;
    std::scoped_lock lock(mu);
    phases.push_back(p);
  };
  session->OnEnd = [&](EndReason r) {
    std::scoped_lock lock(mu);
    ends.push_back(r);
  };
  auto seen = [&](Phase p) {
    std::scoped_lock lock(mu);
    return std::find(phases.begin(), phases.end(), p) != phases.end();
  };
  Context run = Context::Background().WithCancel();
  std::thread task([&] { session->Run(run); });

  ASSERT_TRUE(testkit::Eventually([&] { return seen(Phase::PhaseVerify); }));
  EXPECT_EQ(session->Snapshot().DeviceLabel, "test laptop");
  EXPECT_TRUE(session->Snapshot().BlocksConnected());
  ASSERT_TRUE(client->Verify(Context::Background(), "123456").has_value());
  // Verifying through the client does not tell the session anything. Retry makes it ask for the
  // status again now instead of at its next regular poll.
  session->Retry();
  ASSERT_TRUE(testkit::Eventually([&] { return seen(Phase::PhaseAuthorized); }));
  EXPECT_FALSE(session->Snapshot().BlocksConnected());

  // Abandoning the session stops it without an end.
  run.Cancel();
  // The thread refers to run and session by reference, so it has to be joined before they go out
  // of scope and before the final counts are read.
  task.join();
  std::scoped_lock lock(mu);
  EXPECT_TRUE(ends.empty());
  // At least two status calls are needed: one that led to the verify phase and one after Retry
  // that saw the grant.
  EXPECT_GE(portal_.Count("GET", "/api/mfa/status"), 2u);
  EXPECT_EQ(portal_.Count("POST", "/api/mfa/verify"), 1u);
}

TEST_F(SessionOverHttp, ServerErrorsCountAsSilence) {
  // The portal does answer here, but Status returns nullopt for a code outside 200 to 299, so the
  // session sees the same silence as with a dead portal.
  portal_.Reply("GET", "/api/mfa/status", 500, R"({"error":"boom"})");
  auto clock = std::make_shared<core::ManualClock>();
  auto session = NewSession(std::make_shared<HTTPClient>(portal_.BaseUrl()), true, clock);
  std::vector<EndReason> ends;
  session->OnEnd = [&](EndReason r) { ends.push_back(r); };
  session->Run(Context::Background());
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0], EndReason::EndTimeout);
  EXPECT_EQ(clock->Sleeps(), repeat(200, 3s));
  // One poll comes before the first sleep and one after each of the 200 sleeps, which makes 201.
  EXPECT_EQ(portal_.Count("GET", "/api/mfa/status"), 201u);
}

TEST_F(SessionOverHttp, CancelFromAnotherThreadDuringSteps) {
  std::atomic<int> calls{0};
  portal_.Server().Handle("GET", "/api/mfa/status",
                          [&](const httplib::Request&, httplib::Response& res) {
                            ++calls;
                            // The delay keeps a request in flight long enough for the cancelling
                            // threads to land in the middle of a step.
                            std::this_thread::sleep_for(20ms);
                            res.set_content(kVerify, "application/json");
                          });
  auto session = NewSession(std::make_shared<HTTPClient>(portal_.BaseUrl()), true);
  std::atomic<int> ends{0};
  std::atomic<int> changes{0};
  session->OnChange = [&] {
    (void)session->Snapshot();
    ++changes;
  };
  session->OnEnd = [&](EndReason r) {
    EXPECT_EQ(r, EndReason::EndCancelled);
    ++ends;
  };
  std::thread task([&] { session->Run(Context::Background()); });
  ASSERT_TRUE(testkit::Eventually([&] { return calls.load() >= 1; }));
  std::thread a([&] { session->Cancel(); });
  // Retry and BeginEnrollment race with the Cancel of the other thread. Whether they come before
  // or after it, they must not revive the session or produce a second end.
  std::thread b([&] {
    session->Retry();
    session->BeginEnrollment();
    session->Cancel();
  });
  a.join();
  b.join();
  // The background context is never cancelled in this test, so the join returns only because
  // Cancel ended the loop.
  task.join();
  EXPECT_EQ(ends.load(), 1);
  EXPECT_EQ(session->Snapshot().Phase, Phase::PhaseEnded);
}

}  // namespace
}  // namespace quarn::gateway
