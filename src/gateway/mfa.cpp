/*
 * Drives the verification of one gateway connection. Run repeats step, which polls the portal and
 * passes an answer to apply or a silence to onSilent; both move the phase and give the pause
 * before the next poll. Deadlines are checked before and after the portal call, and the pause is
 * cut to the nearest one. Calls from the screens change the same fields under mu_ and wake the
 * loop through Retry. Methods ending in Locked expect mu_ to be held, while end and changed must
 * be called without it.
 */
#include "gateway/mfa.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"

namespace quarn::gateway {

namespace {

using namespace std::chrono_literals;

constexpr int kMaxWrongCodes = 3;
constexpr auto kRoundLimit = 10min;
// Silence is counted from the first unanswered poll. A session that is open, authorized or in the
// stay prompt polls at most 3 s apart below 30 s of silence, 30 s apart below 120 s, then 60 s
// apart.
constexpr auto kSilentShort = 30s;
constexpr auto kSilentLong = 120s;
constexpr auto kSilentGiveUp = 600s;

}  // namespace

WallTime AddSeconds(WallTime t, int64_t seconds) {
  // A wait beyond what the clock can hold means: not before the end of time.
  auto room = std::chrono::duration_cast<std::chrono::seconds>(WallTime::max() - t);
  // Compared before adding, so a huge wait cannot overflow the time point. With 10 s of room, 9 is
  // added and 10 already gives the maximum.
  return seconds < room.count() ? t + std::chrono::seconds(seconds) : WallTime::max();
}

gateway::Path DecidePath(const std::optional<gateway::Status>& status) {
  if (!status) return Path::PathNone;
  // Tested first, so a profile in use elsewhere gets only reclaim or blocked, whatever its
  // enrolment says. Blocked means a key is registered and no code is accepted.
  if (status->InUseElsewhere()) {
    return (!status->KeyRegistered() || status->AcceptsCode()) ? Path::PathReclaim
                                                               : Path::PathBlocked;
  }
  if (status->KeyRegistered() && !status->AcceptsCode()) return Path::PathEmergency;
  return status->TOTPEnrolled() ? Path::PathVerify : Path::PathEnroll;
}

// started_ reads the member clock_, because the parameter may have been moved from. This relies on
// the class declaring clock_ before started_.
Session::Session(std::shared_ptr<PortalClient> client, bool declared,
                 std::shared_ptr<core::Clock> clock)
    : client_(std::move(client)),
      clock_(clock ? std::move(clock) : core::SystemClockPtr()),
      declared_(declared),
      started_(clock_->Now()) {}

std::shared_ptr<Session> NewSession(std::shared_ptr<PortalClient> client, bool declared,
                                    std::shared_ptr<core::Clock> clock) {
  return std::make_shared<Session>(std::move(client), declared, std::move(clock));
}

void Session::logf(const std::string& message) const { core::LogLine("[quarn-mfa] " + message); }

void Session::changed() {
  if (OnChange) OnChange();
}

int Session::attemptsLeftLocked() const { return std::max(0, kMaxWrongCodes - failed_); }

void Session::Run(const Context& ctx) {
  while (!ctx.Done()) {
    Duration d = step(ctx);
    if (Snapshot().Phase == Phase::PhaseEnded || ctx.Done()) return;
    sleep(ctx, d);
  }
}

// Waits on a child context, so a wake-up ends this pause without cancelling ctx.
void Session::sleep(const Context& ctx, Duration d) {
  Context child = ctx.WithCancel();
  {
    // Testing the pending flag and publishing the child happen under one lock. A Retry therefore
    // comes either before, and is seen here, or after, and cancels the child; between two locks it
    // could be lost.
    std::scoped_lock lock(wakeMu_);
    if (wakePending_) {
      wakePending_ = false;
      return;
    }
    sleeping_ = child;
  }
  // wakeMu_ is free during the sleep, or Retry would block until it ended.
  bool full = clock_->Sleep(child, d);
  std::scoped_lock lock(wakeMu_);
  sleeping_.reset();
  // Cut short by a wake-up: it is consumed. A wake-up that came after the full sleep
  // stays pending for the next one.
  if (!full && !ctx.Done()) wakePending_ = false;
}

void Session::Retry() {
  std::scoped_lock lock(wakeMu_);
  wakePending_ = true;
  if (sleeping_) sleeping_->Cancel();
}

Session::Duration Session::step(const Context& ctx) {
  // Held across the portal call, so a code attempt cannot interleave with a poll whose answer is
  // already out of date.
  std::scoped_lock gate(gate_);
  if (checksFire()) return 60s;
  std::optional<gateway::Status> st = client_->Status(ctx);
  // A call cut off by the caller must not be counted as portal silence.
  if (ctx.Done()) return 60s;
  {
    std::scoped_lock lock(mu_);
    // Cancel does not take gate_, so the session may have ended during the call; applying the
    // answer would overwrite the ended phase.
    if (phase_ == Phase::PhaseEnded) return 60s;
  }
  Duration d = st ? apply(*st) : onSilent();
  // The portal call takes time, so a limit that was ahead before it may have passed by now.
  if (checksFire()) return 60s;
  std::scoped_lock lock(mu_);
  return capToDeadlineLocked(d, clock_->Now());
}

bool Session::checksFire() {
  {
    std::scoped_lock lock(mu_);
    if (phase_ == Phase::PhaseEnded) return true;
  }
  if (checkDeadline()) return true;
  if (checkStayDeadline()) return true;
  return checkPeriod();
}

Session::Duration Session::apply(const gateway::Status& st) {
  Duration sleep = 60s;
  EndReason reason = EndReason::EndNone;
  {
    std::scoped_lock lock(mu_);
    WallTime now = clock_->Now();
    silentSince_.reset();
    // Read before answered_ is set, since the round start below depends on whether this is the
    // first answer.
    bool had_answer = answered_;
    answered_ = true;
    last_ = st;
    enrolled_ = st.TOTPEnrolled();
    if (st.InUseElsewhere()) sawElsewhere_ = true;
    if (!core::TrimSpace(st.DeviceLabel).empty()) deviceLabel_ = st.DeviceLabel;

    // An answer without a positive wait does not shorten an earlier one: a 12 s wait still stands
    // at 5 s and is dropped once its time is reached.
    if (st.RetryAfter && *st.RetryAfter > 0) {
      retryUntil_ = AddSeconds(now, *st.RetryAfter);
    } else if (retryUntil_ && !(*retryUntil_ > now)) {
      retryUntil_.reset();
    }

    bool per_conn = st.PerConnection();
    std::optional<WallTime> effective = st.EffectiveExpiry();
    // A per-connection grant ignores the expiry. Otherwise a missing expiry counts as no limit,
    // and one equal to now has already run out.
    bool grant = st.Authorized && (per_conn || !effective || *effective > now);
    bool forced = ConnectVerifyNeeded(st, PendingSessionEnd, connectVerified_);

    if (!st.Required) {
      deadline_.reset();
      holdLimit_.reset();
      stayDeadline_.reset();
      expiresAt_.reset();
      inRound_ = false;
      perConn_ = false;
      // Keeps checkDeadline from firing. everAuthorized_ is left alone, so if no grant was held
      // before, a later demand for a code starts an ordinary round.
      lastAuthorized_ = true;
      phase_ = Phase::PhaseOpen;
      sleep = 60s;
    } else if (phase_ == Phase::PhaseStay || (everAuthorized_ && !grant)) {
      PeriodStep next = applyPeriodLocked(now, grant, per_conn, effective);
      sleep = next.sleep;
      reason = next.reason;
    } else if (grant && !forced) {
      deadline_.reset();
      holdLimit_.reset();
      inRound_ = false;
      failed_ = 0;
      lastAuthorized_ = true;
      everAuthorized_ = true;
      expiresAt_ = effective;
      perConn_ = per_conn;
      phase_ = Phase::PhaseAuthorized;
      settlePendingEndLocked();
      PeriodDue due = periodDueLocked(now);
      if (due.acted) {
        sleep = 30s;
        reason = due.reason;
      } else {
        sleep = authorizedPollLocked(now);
      }
    } else {
      if (st.Authorized && forced && !forcedLogged_) {
        forcedLogged_ = true;
        logf("pending session end: asking for the code although a grant holds");
      }
      // Set up once per round; later polls keep the failure count and the deadline, so polling
      // cannot extend the time.
      if (!inRound_) {
        inRound_ = true;
        failed_ = 0;
        deadline_.reset();
        holdLimit_.reset();
        enrollBegun_ = false;
        waitedForStart_ = false;
        // The wait for the session's first answer counts towards its first round, but
        // not once silence had taken the portal to ask for nothing.
        roundStart_ = (had_answer || phase_ == Phase::PhaseOpen) ? now : started_;
      }
      gateway::Path path = pathLocked();
      if (!deadline_) {
        if (path != Path::PathEnroll || enrollBegun_) {
          // If the enrolment overview was showing, the full ten minutes run from now. Otherwise
          // they run from the round's start: a first answer 20 s into the session leaves 9 min 40
          // s.
          deadline_ = (waitedForStart_ ? now : roundStart_) + kRoundLimit;
          logf("verification needed until " + core::FormatRfc3339Local(*deadline_));
        } else {
          waitedForStart_ = true;
          if (!holdLimit_) {
            holdLimit_ = roundStart_ + kRoundLimit;
            logf("enrollment overview: closing at " + core::FormatRfc3339Local(*holdLimit_) +
                 " unless Start or a grant");
          }
        }
      }
      lastAuthorized_ = false;
      expiresAt_.reset();
      phase_ = Phase::PhaseVerify;
      sleep = 30s;
      if (path == Path::PathBlocked) reason = EndReason::EndInUseElsewhere;
    }
  }
  // From here mu_ is released, as the callbacks may read Snapshot, which locks it.
  firePendingCleared();
  if (reason != EndReason::EndNone) {
    if (reason == EndReason::EndInUseElsewhere) {
      logf("profile in use on another device; this copy cannot reclaim it");
    }
    end(reason);
    return 60s;
  }
  changed();
  return sleep;
}

Session::Duration Session::onSilent() {
  Duration sleep = 3s;
  EndReason reason = EndReason::EndNone;
  bool change = false;
  {
    std::scoped_lock lock(mu_);
    WallTime now = clock_->Now();
    if (!silentSince_) silentSince_ = now;
    auto silence = now - *silentSince_;
    logf(fmt::format("portal unreachable for {:.0f}s",
                     std::chrono::duration<double>(silence).count()));
    // Comes before the other cases, so a profile seen in use elsewhere ends after 30 s of silence
    // with that reason instead of turning unreachable.
    if (sawElsewhere_ && phase_ != Phase::PhaseAuthorized && silence >= kSilentShort) {
      reason = EndReason::EndInUseElsewhere;
    } else if (phase_ == Phase::PhaseChecking && !declared_) {
      // A portal guessed from the DNS setting that never answers asks for nothing.
      if (silence >= kSilentShort) {
        phase_ = Phase::PhaseOpen;
        lastAuthorized_ = true;
        change = true;
        sleep = 60s;
      }
    } else if (phase_ == Phase::PhaseOpen || phase_ == Phase::PhaseAuthorized ||
               phase_ == Phase::PhaseStay) {
      // Silence never clears a grant; only the polls slow down.
      sleep = silence < kSilentShort  ? Duration(3s)
              : silence < kSilentLong ? Duration(30s)
                                      : Duration(60s);
      // A grant still ends on time, and its prompt opens on time, while nobody answers.
      if (phase_ == Phase::PhaseAuthorized) sleep = std::min(sleep, authorizedPollLocked(now));
    } else if (declared_ && !everAuthorized_ && !deadline_ && silence >= kSilentGiveUp) {
      // A running deadline is excluded because checkDeadline ends that round by itself.
      reason = EndReason::EndTimeout;
    } else if (silence >= kSilentShort && phase_ != Phase::PhaseUnreachable) {
      phase_ = Phase::PhaseUnreachable;
      change = true;
    }
  }
  if (reason != EndReason::EndNone) {
    end(reason);
    return 60s;
  }
  if (change) changed();
  return sleep;
}

bool Session::checkDeadline() {
  bool expired = false;
  {
    std::scoped_lock lock(mu_);
    WallTime now = clock_->Now();
    // The limit itself counts as passed. A standing authorization holds the timeout back even if a
    // deadline is still set.
    if (deadline_ && !(now < *deadline_) && !lastAuthorized_) {
      expired = true;
    } else if (!deadline_ && holdLimit_ && !(now < *holdLimit_) && !lastAuthorized_ &&
               (phase_ == Phase::PhaseVerify || phase_ == Phase::PhaseUnreachable)) {
      logf("enrollment overview left open with an unverified tunnel; closing the connection");
      expired = true;
    }
  }
  // Called after the lock is released, because end takes mu_ and the mutex is not recursive.
  if (expired) end(EndReason::EndTimeout);
  return expired;
}

Session::Duration Session::capToDeadlineLocked(Duration sleep, WallTime now) const {
  std::optional<WallTime> limit = deadline_ ? deadline_ : holdLimit_;
  if (phase_ == Phase::PhaseStay) limit = stayDeadline_;
  if (!limit) return sleep;
  // Zero makes the loop check again at once. With 12 s left, a 30 s pause becomes 12 s.
  if (!(now < *limit)) return Duration::zero();
  return std::min<Duration>(sleep, *limit - now);
}

void Session::end(EndReason reason) {
  {
    std::scoped_lock lock(mu_);
    // Makes the first reason win and OnEnd run once, even if Cancel and a timeout meet.
    if (phase_ == Phase::PhaseEnded) return;
    phase_ = Phase::PhaseEnded;
    endReason_ = reason;
  }
  logf(fmt::format("ending: {}", static_cast<int>(reason)));
  // Cuts short a running pause, so Run sees the ended phase and returns.
  Retry();
  changed();
  if (OnEnd) OnEnd(reason);
}

void Session::startGrantLocked(std::optional<WallTime> expiry) {
  deadline_.reset();
  silentSince_.reset();
  holdLimit_.reset();
  stayDeadline_.reset();
  inRound_ = false;
  lastAuthorized_ = true;
  connectVerified_ = true;
  everAuthorized_ = true;
  expiresAt_ = expiry;
  if (last_) perConn_ = last_->PerConnection();
  phase_ = Phase::PhaseAuthorized;
  settlePendingEndLocked();
}

void Session::settlePendingEndLocked() {
  if (!PendingSessionEnd) return;
  PendingSessionEnd = false;
  // Only noted here, as mu_ is held; firePendingCleared reports it later without the lock.
  pendingSettled_ = true;
  logf("pending session end settled by this connection");
}

void Session::firePendingCleared() {
  bool settled = false;
  {
    std::scoped_lock lock(mu_);
    settled = pendingSettled_;
    // Cleared under the same lock that read it, so one settlement is reported once.
    pendingSettled_ = false;
  }
  if (settled && OnPendingSessionEndCleared) OnPendingSessionEndCleared();
}

void Session::BeginEnrollment() {
  bool change = false;
  {
    std::scoped_lock lock(mu_);
    change = beginEnrollmentLocked(clock_->Now());
  }
  if (change) {
    // The current pause was chosen before the new deadline existed, so the loop is woken to work
    // it out again.
    Retry();
    changed();
  }
}

bool Session::beginEnrollmentLocked(WallTime now) {
  if (phase_ == Phase::PhaseEnded || enrollBegun_ || !inRound_) return false;
  enrollBegun_ = true;
  holdLimit_.reset();
  // Start is remembered either way, but a running deadline is not moved.
  if (deadline_ || lastAuthorized_) return false;
  // Counts from the press: Start at minute 8 of the overview gives until minute 18.
  deadline_ = now + kRoundLimit;
  logf("enrollment started, verification needed until " + core::FormatRfc3339Local(*deadline_));
  return true;
}

void Session::Cancel() { end(EndReason::EndCancelled); }

gateway::Path Session::pathLocked() const {
  if (!last_) return Path::PathNone;
  // Works on a copy, so what the session itself has learned overrides the last answer without
  // altering it: its enrolment state, and any earlier sign of use elsewhere.
  gateway::Status copy = *last_;
  copy.Enrolled = enrolled_;
  if (copy.TotpEnrolled) copy.TotpEnrolled = enrolled_;
  if (sawElsewhere_) copy.Reason = "profile_in_use_elsewhere";
  return DecidePath(copy);
}

gateway::Snapshot Session::Snapshot() const {
  std::scoped_lock lock(mu_);
  gateway::Snapshot s;
  s.Phase = phase_;
  s.EndReason = endReason_;
  s.Enrolled = enrolled_;
  s.DeviceLabel = deviceLabel_;
  s.ExpiresAt = expiresAt_;
  s.RetryUntil = retryUntil_;
  s.AttemptsLeft = attemptsLeftLocked();
  s.Deadline = deadline_;
  s.Path = pathLocked();
  // Before the first answer an enrolment code is assumed to be needed.
  s.NeedsEnrollCode = last_ ? last_->NeedsEnrollCode() : true;
  s.Extended = last_ ? last_->Extended() : false;
  s.ReclaimOffered = last_ ? last_->Reclaim.has_value() : false;
  s.PerConnection = last_ ? last_->PerConnection() : false;
  s.StayDeadline = stayDeadline_;
  s.StayAuthorized = phase_ == Phase::PhaseStay && lastAuthorized_;
  return s;
}

}  // namespace quarn::gateway
