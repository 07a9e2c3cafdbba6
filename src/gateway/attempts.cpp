// Code attempts of a verification Session: everything the user types in answer to the
// portal goes through attempt(), which keeps attempts and poll steps apart, keeps the
// portal's rate limit, counts wrong codes and folds every answer into one Result.
#include <algorithm>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "gateway/mfa.hpp"

namespace quarn::gateway {

namespace {

constexpr int kMaxWrongCodes = 3;
// Seconds to wait when the portal limits the rate without saying for how long.
constexpr int64_t kDefaultRetryAfter = 60;

gateway::Result outcome(Outcome o, int attempts_left = 0) {
  gateway::Result r;
  r.Outcome = o;
  r.AttemptsLeft = attempts_left;
  return r;
}

}  // namespace

// The portal call runs without mu_ and yields either an error or a closure. attempt() runs that
// closure under mu_, so the grant starts only for an answer that is still wanted.
gateway::Result Session::Verify(const Context& ctx, const std::string& code) {
  return attempt(
      ctx, code, AttemptKind::Verify,
      [this](const Context& c, const std::string& trimmed) -> std::expected<Accept, CallError> {
        auto v = client_->Verify(c, trimmed);
        if (!v) return std::unexpected(v.error());
        return [this, expiry = Effective(v->ExpiresAt, v->SlidingUntil)] {
          startGrantLocked(expiry);
          return outcome(Outcome::OutcomeOK);
        };
      });
}

gateway::Result Session::Confirm(const Context& ctx, const std::string& code) {
  return Verify(ctx, code);
}

gateway::Result Session::EnrollStart(const Context& ctx, const std::string& enroll_code) {
  // Comes before attempt(), so it takes effect even when the attempt is then turned away by the
  // rate limit.
  BeginEnrollment();
  return attempt(
      ctx, enroll_code, AttemptKind::EnrollStart,
      [this](const Context& c, const std::string& trimmed) -> std::expected<Accept, CallError> {
        auto e = client_->EnrollStart(c, trimmed);
        if (!e) return std::unexpected(e.error());
        // Success only hands the enrollment data to the caller; no grant starts until
        // EnrollFinish.
        return [enrollment = std::move(*e)] {
          gateway::Result r = outcome(Outcome::OutcomeOK);
          r.Enrollment = enrollment;
          return r;
        };
      });
}

gateway::Result Session::EnrollFinish(const Context& ctx, const std::string& code) {
  return attempt(
      ctx, code, AttemptKind::EnrollFinish,
      [this](const Context& c, const std::string& trimmed) -> std::expected<Accept, CallError> {
        auto f = client_->EnrollFinish(c, trimmed);
        if (!f) return std::unexpected(f.error());
        return [this, finished = std::move(*f)] {
          // Finishing both enrolls and authorizes: the grant starts here, with no separate Verify,
          // and the recovery codes travel in this one result.
          enrolled_ = true;
          startGrantLocked(Effective(finished.ExpiresAt, finished.SlidingUntil));
          gateway::Result r = outcome(Outcome::OutcomeOK);
          r.RecoveryCodes = finished.RecoveryCodes;
          return r;
        };
      });
}

gateway::Result Session::Reclaim(const Context& ctx, const std::string& code,
                                 const ReclaimRun& run) {
  gateway::Result r =
      attempt(ctx, code, AttemptKind::Reclaim,
              [this, &run](const Context& c,
                           const std::string& trimmed) -> std::expected<Accept, CallError> {
                std::optional<CallError> err =
                    run ? run(c, trimmed) : std::optional<CallError>(CallError::MakeUnreachable());
                if (err) return std::unexpected(*err);
                return [this] {
                  // Taken back: forget the in-use mark; no grant starts here.
                  sawElsewhere_ = false;
                  if (last_) {
                    last_->Reason.reset();
                    last_->Reclaim.reset();
                  }
                  return outcome(Outcome::OutcomeOK);
                };
              });
  // Also after "not flagged", since in both cases the profile is no longer held elsewhere. Called
  // once attempt() has returned and released gate_ and mu_.
  if (r.Outcome == Outcome::OutcomeOK || r.Outcome == Outcome::OutcomeNotFlagged) Retry();
  return r;
}

// Holds gate_ for the whole exchange but mu_ only for short looks at the state, so the session
// stays readable while the portal is slow. State may therefore change during the call and is
// checked again afterwards. The end or change notice goes out after both locks are released.
gateway::Result Session::attempt(const Context& ctx, const std::string& code, AttemptKind kind,
                                 const PortalCall& call) {
  gateway::Result result;
  EndReason reason = EndReason::EndNone;
  {
    std::unique_lock gate(gate_);
    bool local = false;
    {
      std::scoped_lock lock(mu_);
      WallTime now = clock_->Now();
      // The session is over: the portal is not asked and no change is announced.
      if (phase_ == Phase::PhaseEnded) return outcome(Outcome::OutcomeEnded);
      if (retryUntil_ && *retryUntil_ > now) {
        // Rounded up so that the caller does not come back too early: 200 ms left gives 1 second,
        // 61.2 s gives 62.
        auto wait = std::chrono::ceil<std::chrono::seconds>(*retryUntil_ - now);
        result = outcome(Outcome::OutcomeRateLimited, attemptsLeftLocked());
        result.RetryAfter = std::max<int64_t>(1, wait.count());
        local = true;
      }
    }
    if (!local) {
      std::string trimmed(core::TrimSpace(code));
      std::expected<Accept, CallError> answer = call(ctx, trimmed);
      // Clears this copy of the code as soon as the call is done; the caller's string is
      // untouched.
      core::WipeString(trimmed);
      bool ended = false;
      {
        std::scoped_lock lock(mu_);
        // mu_ was free during the call, so the session may have ended meanwhile. Even an accepted
        // answer is then dropped and its closure not run.
        ended = phase_ == Phase::PhaseEnded;
      }
      if (ended) {
        result = outcome(Outcome::OutcomeEnded);
      } else if (!answer && answer.error().Unreachable) {
        // The answer may be lost after the portal took the code: its status tells.
        std::optional<gateway::Status> st = client_->Status(ctx);
        if (st) apply(*st);
        std::scoped_lock lock(mu_);
        if (phase_ == Phase::PhaseEnded) {
          result = outcome(Outcome::OutcomeEnded);
        } else if (st && (phase_ == Phase::PhaseAuthorized || phase_ == Phase::PhaseOpen) &&
                   kind != AttemptKind::EnrollStart) {
          logf("answer lost, but the status says authorized");
          result = outcome(Outcome::OutcomeOK);
        } else {
          result = outcome(Outcome::OutcomeUnreachable, attemptsLeftLocked());
        }
      } else if (!answer) {
        std::scoped_lock lock(mu_);
        // Only records the reason to end; end() itself waits until the locks are gone.
        result = refusedLocked(answer.error(), kind, reason);
      } else {
        {
          std::scoped_lock lock(mu_);
          // Any accepted answer clears the wrong-code count and the wait, whatever its kind,
          // before the closure changes the state.
          failed_ = 0;
          retryUntil_.reset();
          result = (*answer)();
        }
        // Called after mu_ is released, though still under gate_.
        firePendingCleared();
      }
    }
  }
  if (reason != EndReason::EndNone) {
    end(reason);
  } else if (result.Outcome != Outcome::OutcomeEnded) {
    changed();
  }
  return result;
}

// Turns a portal error code into a result and updates the session to match. The caller holds mu_.
// `reason` is set only when the refusal ends the session.
gateway::Result Session::refusedLocked(const CallError& err, AttemptKind kind, EndReason& reason) {
  const std::string& code = err.Code;
  // Evaluated at each return, so the number reflects a failure counted just before.
  auto left = [this] { return attemptsLeftLocked(); };
  if (code == "invalid") {
    // Only "invalid" counts towards the limit; a badly formed code does not. The first and second
    // wrong codes return OutcomeWrongCode, the third ends the session.
    ++failed_;
    logf(fmt::format("wrong code ({}/{})", failed_, kMaxWrongCodes));
    if (failed_ >= kMaxWrongCodes) {
      reason = EndReason::EndFailures;
      return outcome(Outcome::OutcomeEnded);
    }
    return outcome(Outcome::OutcomeWrongCode, left());
  }
  if (code == "bad_code") return outcome(Outcome::OutcomeBadFormat, left());
  if (code == "rate_limited") {
    // At least one second: a portal value of 0 becomes 1, a missing one 60. The deadline stored
    // here makes attempt() answer later tries itself until it passes.
    int64_t seconds = std::max<int64_t>(1, err.RetryAfter.value_or(kDefaultRetryAfter));
    retryUntil_ = AddSeconds(clock_->Now(), seconds);
    gateway::Result r = outcome(Outcome::OutcomeRateLimited, left());
    r.RetryAfter = seconds;
    return r;
  }
  if (code == "not_enrolled") {
    // While finishing, this means the pending enrollment has lapsed, so enrolled_ is left as it
    // was.
    if (kind == AttemptKind::EnrollFinish) return outcome(Outcome::OutcomeEnrollExpired, left());
    enrolled_ = false;
    return outcome(Outcome::OutcomeNotEnrolled, left());
  }
  if (code == "already_enrolled") {
    enrolled_ = true;
    return outcome(Outcome::OutcomeAlreadyEnrolled, left());
  }
  if (code == "enroll_auth_required") {
    markEnrollCodeLocked();
    return outcome(Outcome::OutcomeEnrollAuthRequired, left());
  }
  if (code == "embedded_authorization_used" || code == "embedded_authorization_expired") {
    // A spent embedded authorization leaves the enroll code as the way on, so the status must ask
    // for it.
    markEnrollCodeLocked();
    return outcome(Outcome::OutcomeEmbeddedSpent, left());
  }
  if (code == "profile_in_use_elsewhere") {
    sawElsewhere_ = true;
    // The mark is set before the path is asked for. A blocked path leaves the user nothing to do,
    // so the session ends; otherwise it stays open.
    if (pathLocked() == Path::PathBlocked) {
      reason = EndReason::EndInUseElsewhere;
      return outcome(Outcome::OutcomeEnded);
    }
    return outcome(Outcome::OutcomeInUseElsewhere, left());
  }
  if (code == "not_flagged") {
    sawElsewhere_ = false;
    // Clears the reason alone; a successful Reclaim clears last_->Reclaim as well.
    if (last_) last_->Reason.reset();
    return outcome(Outcome::OutcomeNotFlagged, left());
  }
  // Reclaiming is not permitted, so the profile stays in use elsewhere and the session ends. For
  // other kinds the same code falls through to a plain failure.
  if (code == "method_not_allowed" && kind == AttemptKind::Reclaim) {
    reason = EndReason::EndInUseElsewhere;
    return outcome(Outcome::OutcomeEnded);
  }
  if (code == "rekey_unavailable") return outcome(Outcome::OutcomeRekeyUnavailable, left());
  if (code == "stale") return outcome(Outcome::OutcomeStale, left());
  gateway::Result r =
      outcome(code == "bad_profile" || code == "switch_failed" ? Outcome::OutcomeReclaimFailed
                                                               : Outcome::OutcomeFailed,
              left());
  // The raw code is kept for these last outcomes, since the outcome alone does not say which error
  // it was.
  r.Error = code;
  return r;
}

void Session::markEnrollCodeLocked() {
  // A refusal can arrive before any status has been stored, so an empty one is created to carry
  // the flag.
  if (!last_) last_ = gateway::Status{};
  last_->EnrollCodeRequired = true;
}

}  // namespace quarn::gateway
