// The connection period of a grant and the stay-connected prompt.
//
// For now a grant that lapses simply ends the session; the stay prompt never opens, so the
// prompt's own checks never fire. The signatures are the ones the prompt will fill in.
#include "gateway/stay.hpp"

namespace quarn::gateway {

namespace {
using namespace std::chrono_literals;
}  // namespace

bool ConnectVerifyNeeded(const std::optional<gateway::Status>& status, bool pending_session_end,
                         bool connect_verified) {
  return status && pending_session_end && !connect_verified && status->Required &&
         status->Authorized && status->PerConnection() && DecidePath(status) == Path::PathVerify;
}

bool Session::stayLocked() const { return StayConnected && StayConnected(); }

EndReason Session::routeEndLocked() const {
  gateway::Path p = pathLocked();
  return (p == Path::PathReclaim || p == Path::PathBlocked) ? EndReason::EndInUseElsewhere
                                                            : EndReason::EndPeriod;
}

void Session::openStayLocked(WallTime /*now*/, bool /*still_granted*/) {}

EndReason Session::periodEndLocked(WallTime /*now*/) {
  logf("verification period ended; disconnecting");
  return EndReason::EndPeriod;
}

Session::PeriodDue Session::periodDueLocked(WallTime /*now*/) { return {}; }

Session::PeriodStep Session::applyPeriodLocked(WallTime now, bool /*grant*/, bool /*per_conn*/,
                                               std::optional<WallTime> /*effective_end*/) {
  lastAuthorized_ = false;
  expiresAt_.reset();
  return {60s, periodEndLocked(now)};
}

Session::Duration Session::authorizedPollLocked(WallTime /*now*/) const { return 60s; }

bool Session::checkPeriod() { return false; }

bool Session::checkStayDeadline() { return false; }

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
