#pragma once
// What a code typed in answer to the portal comes to. The attempts themselves are methods
// of Session (mfa.hpp); this header holds their result.
#include <optional>
#include <string>
#include <vector>

#include "gateway/portal.hpp"

namespace quarn::gateway {

enum class Outcome {
  OutcomeOK = 0,
  OutcomeWrongCode = 1,
  OutcomeBadFormat = 2,
  OutcomeRateLimited = 3,
  OutcomeNotEnrolled = 4,
  OutcomeAlreadyEnrolled = 5,
  OutcomeEnrollExpired = 6,
  OutcomeUnreachable = 7,
  OutcomeFailed = 8,
  OutcomeEnded = 9,
  OutcomeEmbeddedSpent = 10,
  OutcomeEnrollAuthRequired = 11,
  OutcomeInUseElsewhere = 12,
  OutcomeRekeyUnavailable = 13,
  OutcomeStale = 14,
  OutcomeNotFlagged = 15,
  OutcomeReclaimFailed = 16,
};

// One code attempt as the dialogs show it. The quarn::Result template stays reachable as
// quarn::Result inside this namespace.
struct Result {
  gateway::Outcome Outcome = gateway::Outcome::OutcomeOK;
  // Wrong codes still allowed in this round; 0 for OutcomeOK and OutcomeEnded.
  int AttemptsLeft = 0;
  // Seconds to wait, for OutcomeRateLimited.
  int64_t RetryAfter = 0;
  // The portal's code, for OutcomeFailed and OutcomeReclaimFailed.
  std::string Error;
  // The authenticator's data, for an accepted enrolment start.
  std::optional<gateway::Enrollment> Enrollment;
  // For an accepted enrolment finish; the session keeps no copy.
  std::vector<std::string> RecoveryCodes;
};

}  // namespace quarn::gateway
