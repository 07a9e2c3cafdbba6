// The connection period of a grant and the stay-connected prompt: methods of Session that
// run inside its poll step (mfa.cpp) and the prompt's own buttons.
#include <algorithm>

#include "core/timefmt.hpp"
#include "gateway/stay.hpp"

namespace quarn::gateway {

namespace {
using namespace std::chrono_literals;

// The prompt opens this long before the grant's end and stays open this long.
constexpr auto kStayWindow = 2min;
}  // namespace

// A per-connection grant can read as authorized while this connection still owes a code, so
// Authorized counts here only together with a pending session end and connect_verified still
// false. The null test stands first because the later terms dereference status.
bool ConnectVerifyNeeded(const std::optional<gateway::Status>& status, bool pending_session_end,
                         bool connect_verified) {
  return status && pending_session_end && !connect_verified && status->Required &&
         status->Authorized && status->PerConnection() && DecidePath(status) == Path::PathVerify;
}

bool Session::stayLocked() const { return StayConnected && StayConnected(); }

// Picks the reason when the route decides the end: a reclaim or blocked path reports use
// elsewhere, anything else, PathVerify included, a plain period end.
EndReason Session::routeEndLocked() const {
  gateway::Path p = pathLocked();
  return (p == Path::PathReclaim || p == Path::PathBlocked) ? EndReason::EndInUseElsewhere
                                                            : EndReason::EndPeriod;
}

// The deadline counts from now, not from the grant's end: opened at 470 s it falls at 590 s,
// opened at 120 s by a lost grant it falls at 240 s. still_granted records whether the grant still
// runs behind the prompt.
void Session::openStayLocked(WallTime now, bool still_granted) {
  stayDeadline_ = now + kStayWindow;
  phase_ = Phase::PhaseStay;
  failed_ = 0;
  deadline_.reset();
  inRound_ = false;
  lastAuthorized_ = still_granted;
  logf("stay connected? until " + core::FormatRfc3339Local(*stayDeadline_));
}

// EndNone means the prompt was opened and the session goes on; any other value is the reason the
// caller must end it with.
EndReason Session::periodEndLocked(WallTime now) {
  if (!stayLocked()) {
    logf("verification period ended; disconnecting");
    return EndReason::EndPeriod;
  }
  if (pathLocked() == Path::PathVerify) {
    openStayLocked(now, false);
    return EndReason::EndNone;
  }
  return routeEndLocked();
}

Session::PeriodDue Session::periodDueLocked(WallTime now) {
  if (!everAuthorized_ || perConn_ || !expiresAt_) return {};
  auto left = *expiresAt_ - now;
  if (left <= Duration::zero()) {
    lastAuthorized_ = false;
    return {periodEndLocked(now), true};
  }
  // With an end at 590 s, the step at 470 s has exactly 120 s left and opens the prompt while the
  // grant still holds.
  if (left <= kStayWindow && stayLocked() && pathLocked() == Path::PathVerify) {
    openStayLocked(now, true);
    return {EndReason::EndNone, true};
  }
  return {};
}

Session::PeriodStep Session::applyPeriodLocked(WallTime now, bool grant, bool per_conn,
                                               std::optional<WallTime> effective_end) {
  if (phase_ == Phase::PhaseStay) {
    // Only a grant that outlasts a fresh window closes the prompt; with a shorter one
    // periodDueLocked would open it again at once. Exactly two minutes left keeps it open.
    if (grant && (per_conn || !effective_end || *effective_end > now + kStayWindow)) {
      stayDeadline_.reset();
      lastAuthorized_ = true;
      expiresAt_ = effective_end;
      perConn_ = per_conn;
      phase_ = Phase::PhaseAuthorized;
      return {authorizedPollLocked(now), EndReason::EndNone};
    }
    if (!grant) lastAuthorized_ = false;
    // The prompt stays while a code can still answer it; the stay deadline cuts the sleep.
    if (pathLocked() == Path::PathVerify) return {30s, EndReason::EndNone};
    return {60s, routeEndLocked()};
  }
  lastAuthorized_ = false;
  expiresAt_.reset();
  EndReason reason = periodEndLocked(now);
  if (reason != EndReason::EndNone) return {60s, reason};
  return {30s, EndReason::EndNone};
}

Session::Duration Session::authorizedPollLocked(WallTime now) const {
  if (perConn_ || !expiresAt_) return 60s;
  // With stay on, the sleep aims at the prompt: for an end at 590 s and now at 420 s, the target
  // is 470 s and the result 50 s. Past that target it aims at the end, and an end already passed
  // gives the 1 s floor.
  WallTime target = stayLocked() ? *expiresAt_ - kStayWindow : *expiresAt_;
  Duration until = target > now ? Duration(target - now) : Duration(*expiresAt_ - now);
  return std::clamp<Duration>(until, 1s, 60s);
}

bool Session::checkPeriod() {
  PeriodDue due;
  {
    std::scoped_lock lock(mu_);
    if (phase_ != Phase::PhaseAuthorized) return false;
    due = periodDueLocked(clock_->Now());
  }
  // The lock is released by now; end() and changed() are called without it.
  if (!due.acted) return false;
  if (due.reason != EndReason::EndNone) {
    end(due.reason);
    return true;
  }
  changed();
  return false;
}

bool Session::checkStayDeadline() {
  {
    std::scoped_lock lock(mu_);
    if (phase_ != Phase::PhaseStay || !stayDeadline_ || clock_->Now() < *stayDeadline_) {
      return false;
    }
    logf("stay connected? not confirmed in time");
  }
  end(EndReason::EndUnconfirmed);
  return true;
}

void Session::Disconnect() {
  {
    std::scoped_lock lock(mu_);
    if (phase_ != Phase::PhaseStay) return;
  }
  end(EndReason::EndUnconfirmed);
}

void Session::EndForRoute() {
  EndReason reason = EndReason::EndNone;
  {
    std::scoped_lock lock(mu_);
    if (phase_ != Phase::PhaseStay) return;
    reason = routeEndLocked();
  }
  end(reason);
}

}  // namespace quarn::gateway
