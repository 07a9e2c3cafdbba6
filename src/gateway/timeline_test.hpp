#pragma once
// Test harness of the verification session: a portal scripted in virtual time, a clock that
// runs scheduled actions (button presses, code attempts) between poll steps, and one run
// of a session with everything it reported.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "gateway/mfa.hpp"

namespace quarn::gateway::timeline {

using namespace std::chrono_literals;
using Sec = std::chrono::seconds;
using Duration = core::Clock::Duration;

inline std::unexpected<CallError> unreachable() {
  return std::unexpected(CallError::MakeUnreachable());
}
inline std::unexpected<CallError> refused(std::string code,
                                          std::optional<int64_t> retry_after = std::nullopt) {
  return std::unexpected(CallError{std::move(code), retry_after, false});
}

// Where every timeline's virtual time starts.
inline core::Clock::WallTime timelineStart() {
  return core::Clock::WallTime{} + std::chrono::hours(24 * 365 * 56);
}

// Virtual time: Sleep advances at once and records the duration, but first runs every
// action scheduled up to the sleep's end, at its time; a wake-up from an action (the
// context cancelled) ends the sleep there. Actions run on the sleeping task.
class ScriptClock : public core::Clock {
 public:
  using Action = std::function<void()>;
  WallTime Now() override {
    std::scoped_lock lock(mu_);
    return start_ + elapsed_;
  }
  Mono Monotonic() override {
    std::scoped_lock lock(mu_);
    return Mono{} + std::chrono::hours(24) + elapsed_;
  }
  bool Sleep(const Context& ctx, Duration d) override {
    if (ctx.Done()) return false;
    Duration until;
    {
      std::scoped_lock lock(mu_);
      sleeps_.push_back(d);
      until = elapsed_ + std::max(d, Duration::zero());
    }
    while (true) {
      Action next;
      {
        std::scoped_lock lock(mu_);
        if (actions_.empty() || actions_.front().first > until) break;
        elapsed_ = std::max(elapsed_, actions_.front().first);
        next = std::move(actions_.front().second);
        actions_.erase(actions_.begin());
      }
      next();
      if (ctx.Done()) return false;
    }
    std::scoped_lock lock(mu_);
    elapsed_ = until;
    return true;
  }
  // Schedules `a` at `at` after the start; call before the run, in time order.
  void At(Duration at, Action a) {
    std::scoped_lock lock(mu_);
    actions_.emplace_back(at, std::move(a));
  }
  std::vector<Duration> Sleeps() const {
    std::scoped_lock lock(mu_);
    return sleeps_;
  }
  WallTime Start() const { return start_; }
  Sec Elapsed() const {
    std::scoped_lock lock(mu_);
    return std::chrono::duration_cast<Sec>(elapsed_);
  }

 private:
  const WallTime start_ = timelineStart();
  mutable std::mutex mu_;  // guards elapsed_, sleeps_, actions_
  Duration elapsed_{};
  std::vector<Duration> sleeps_;
  std::vector<std::pair<Duration, Action>> actions_;
};

// A portal whose status answers come from a script of virtual time; it stops the run
// once the clock reaches `stop_at`. Code calls answer through the settable functions
// (unreachable when unset) and record the codes they were given.
class ScriptPortal : public PortalClient {
 public:
  using Script = std::function<std::optional<gateway::Status>(Sec elapsed)>;
  ScriptPortal(std::shared_ptr<ScriptClock> clock, Script script, Sec stop_at, Context run)
      : clock_(std::move(clock)),
        script_(std::move(script)),
        stop_at_(stop_at),
        run_(std::move(run)) {}

  std::optional<gateway::Status> Status(const Context&) const override {
    Sec elapsed = clock_->Elapsed();
    if (elapsed >= stop_at_) run_.Cancel();
    polls.push_back(elapsed);
    return script_(elapsed);
  }
  CallResult<gateway::EnrollFinished> EnrollFinish(const Context&,
                                                   const std::string& code) const override {
    codes.push_back(code);
    return enroll_finish ? enroll_finish(code) : unreachable();
  }
  CallResult<gateway::Enrollment> EnrollStart(const Context&,
                                              const std::string& code) const override {
    codes.push_back(code);
    return enroll_start ? enroll_start(code) : unreachable();
  }
  CallResult<gateway::Verified> ReclaimCommit(const Context&, const std::string&) const override {
    return unreachable();
  }
  CallResult<gateway::ReclaimTicket> ReclaimPending(const Context&) const override {
    return unreachable();
  }
  CallResult<gateway::ReclaimTicket> ReclaimStart(const Context&, const std::string&,
                                                  const std::string&) const override {
    return unreachable();
  }
  CallResult<gateway::Verified> Verify(const Context&, const std::string& code) const override {
    codes.push_back(code);
    return verify ? verify(code) : unreachable();
  }

  std::function<CallResult<gateway::Verified>(const std::string&)> verify;
  std::function<CallResult<gateway::Enrollment>(const std::string&)> enroll_start;
  std::function<CallResult<gateway::EnrollFinished>(const std::string&)> enroll_finish;
  mutable std::vector<Sec> polls;
  mutable std::vector<std::string> codes;

 private:
  std::shared_ptr<ScriptClock> clock_;
  Script script_;
  Sec stop_at_;
  Context run_;
};

inline constexpr const char* kVerify = R"({"required":true,"authorized":false,"enrolled":true})";
inline constexpr const char* kEnroll = R"({"required":true,"authorized":false,"enrolled":false})";
inline constexpr const char* kGranted = R"({"required":true,"authorized":true,"enrolled":true})";
inline constexpr const char* kPerConnection =
    R"({"required":true,"authorized":true,"enrolled":true,"session":"connection"})";

inline gateway::Status status(std::string_view json) {
  auto st = DecodeStatus(json);
  EXPECT_TRUE(st.has_value()) << json;
  return st.value_or(gateway::Status{});
}

// A status answer with a grant that ends `end` after the timeline's start.
inline gateway::Status grantUntil(Sec end, std::string_view json = kGranted) {
  gateway::Status st = status(json);
  st.ExpiresAt = timelineStart() + end;
  return st;
}

struct Change {
  Sec at;
  Phase phase;
};

// One run of a session in virtual time, with everything it reported.
struct Timeline {
  std::vector<Change> changes;
  std::vector<std::pair<Sec, EndReason>> ends;
  std::vector<Duration> sleeps;
  std::vector<Sec> polls;
  std::vector<std::string> codes;
  // Results of the scripted attempts, in order.
  std::vector<gateway::Result> results;
  // Snapshots taken by the scripted actions, in order.
  std::vector<gateway::Snapshot> snaps;
  gateway::Snapshot last;
  core::Clock::WallTime start;
  int pending_cleared = 0;
  std::vector<std::string> log;

  Sec endAt() const { return ends.empty() ? Sec(-1) : ends[0].first; }
  std::optional<Phase> phaseAt(Sec t) const {
    std::optional<Phase> p;
    for (const auto& c : changes) {
      if (c.at <= t) p = c.phase;
    }
    return p;
  }
  bool logged(std::string_view needle) const {
    for (const auto& l : log) {
      if (l.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// What a scripted action may do: press buttons, run code attempts (their results and
// snapshots are kept in the timeline).
struct Actor {
  Session& session;
  Timeline& tl;
  void Keep(gateway::Result r) { tl.results.push_back(std::move(r)); }
  void Snap() { tl.snaps.push_back(session.Snapshot()); }
};

struct TimelineCase {
  std::string name;
  bool declared = true;
  // Given the elapsed time and the session (to press buttons from the script).
  std::function<std::optional<gateway::Status>(Sec, Session&)> script;
  Sec stop_at{3600};
  EndReason end = EndReason::EndNone;
  Sec end_at{-1};
  std::function<void(const Timeline&)> check = nullptr;
  bool pending_session_end = false;
  bool stay = false;
  // Actions between poll steps, in time order.
  std::vector<std::pair<Sec, std::function<void(Actor&)>>> actions = {};
  // Sets the code answers of the portal.
  std::function<void(ScriptPortal&)> codes = nullptr;
};

inline Timeline runTimeline(const TimelineCase& c) {
  auto clock = std::make_shared<ScriptClock>();
  Context run = Context::Background().WithCancel();
  Timeline tl;
  tl.start = clock->Start();
  core::LogCapture logs;
  std::shared_ptr<Session> session;
  auto portal = std::make_shared<ScriptPortal>(
      clock, [&](Sec t) { return c.script(t, *session); }, c.stop_at, run);
  if (c.codes) c.codes(*portal);
  session = NewSession(portal, c.declared, clock);
  session->PendingSessionEnd = c.pending_session_end;
  session->OnChange = [&] { tl.changes.push_back({clock->Elapsed(), session->Snapshot().Phase}); };
  session->OnEnd = [&](EndReason r) { tl.ends.emplace_back(clock->Elapsed(), r); };
  session->OnPendingSessionEndCleared = [&] { ++tl.pending_cleared; };
  if (c.stay) session->StayConnected = [] { return true; };
  for (const auto& [at, act] : c.actions) {
    clock->At(at, [&, act = act] {
      Actor a{*session, tl};
      act(a);
    });
  }
  session->Run(run);
  tl.sleeps = clock->Sleeps();
  tl.polls = portal->polls;
  tl.codes = portal->codes;
  tl.last = session->Snapshot();
  tl.log = logs.Lines();
  return tl;
}

// Runs each case and checks its end.
inline void runCases(const std::vector<TimelineCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timeline tl = runTimeline(c);
    if (c.end == EndReason::EndNone) {
      EXPECT_TRUE(tl.ends.empty());
    } else {
      ASSERT_EQ(tl.ends.size(), 1u);
      EXPECT_EQ(tl.ends[0].second, c.end);
      EXPECT_EQ(tl.endAt(), c.end_at);
      EXPECT_EQ(tl.last.EndReason, c.end);
      ASSERT_FALSE(tl.changes.empty());
      EXPECT_EQ(tl.changes.back().phase, Phase::PhaseEnded);
    }
    if (c.check) c.check(tl);
  }
}

inline std::vector<Duration> repeat(int n, Duration d) { return std::vector<Duration>(n, d); }

inline std::vector<Duration> concat(std::vector<std::vector<Duration>> parts) {
  std::vector<Duration> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quarn::gateway::timeline
