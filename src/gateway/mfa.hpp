#pragma once
// The verification session of one connected gateway profile: a poll loop asks the portal
// for its status, turns answers and silences into phases, runs the round's deadlines and
// ends with a reason. It never touches the tunnel; the window disconnects on OnEnd.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "gateway/attempts.hpp"
#include "gateway/portal.hpp"

namespace quarn::gateway {

enum class Phase {
  PhaseChecking = 0,
  PhaseOpen = 1,
  PhaseVerify = 2,
  PhaseAuthorized = 3,
  PhaseUnreachable = 4,
  PhaseEnded = 5,
  PhaseStay = 6,
};

enum class EndReason {
  EndNone = 0,
  EndFailures = 1,
  EndTimeout = 2,
  EndCancelled = 3,
  EndInUseElsewhere = 4,
  EndPeriod = 5,
  EndUnconfirmed = 6,
};

enum class Path {
  PathNone = 0,
  PathVerify = 1,
  PathEnroll = 2,
  PathEmergency = 3,
  PathReclaim = 4,
  PathBlocked = 5,
};

// A copy of the session's state for the screens.
struct Snapshot {
  gateway::Phase Phase = gateway::Phase::PhaseChecking;
  gateway::EndReason EndReason = gateway::EndReason::EndNone;
  bool Enrolled = false;
  std::string DeviceLabel;
  std::optional<WallTime> ExpiresAt;
  std::optional<WallTime> RetryUntil;
  int AttemptsLeft = 3;
  std::optional<WallTime> Deadline;
  gateway::Path Path = gateway::Path::PathNone;
  bool NeedsEnrollCode = true;
  bool Extended = false;
  bool ReclaimOffered = false;
  bool PerConnection = false;
  std::optional<WallTime> StayDeadline;
  bool StayAuthorized = false;

  // Whether the session keeps the connected screen waiting.
  bool BlocksConnected() const;
};

// t plus a non-negative number of seconds, saturating at the clock's end.
WallTime AddSeconds(WallTime t, int64_t seconds);

// The verification path of one status answer; PathNone without one.
gateway::Path DecidePath(const std::optional<gateway::Status>& status);

// Whether a standing per-connection grant must still be confirmed with one code, because
// an earlier connection's session end was never confirmed by the portal.
bool ConnectVerifyNeeded(const std::optional<gateway::Status>& status, bool pending_session_end,
                         bool connect_verified);

class Session {
 public:
  using Duration = core::Clock::Duration;

  Session(std::shared_ptr<PortalClient> client, bool declared, std::shared_ptr<core::Clock> clock);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Set by the owner before Run, then left alone. OnChange and OnEnd may run with the step
  // lock held (poll task, code-attempt task or the caller of Cancel): they must only post
  // work; reading Snapshot inside them is fine. OnPendingSessionEndCleared runs on the
  // poll or code-attempt task. StayConnected runs with the field lock held: it must only
  // read a flag.
  std::function<void()> OnChange;
  std::function<void(EndReason)> OnEnd;
  bool PendingSessionEnd = false;
  std::function<void()> OnPendingSessionEndCleared;
  std::function<bool()> StayConnected;

  // The poll loop; returns when ctx ends (without OnEnd) or the session has ended. Blocks;
  // called once, on its own task.
  void Run(const Context& ctx);
  // Any thread, any time.
  gateway::Snapshot Snapshot() const;
  // The user pressed Start on the enrolment overview.
  void BeginEnrollment();
  // The user cancelled verification.
  void Cancel();
  // Wakes the poll loop at once; never blocks; a pending wake-up absorbs another.
  void Retry();
  // Code attempts: each blocks for the whole attempt, portal call included, and waits for a
  // running poll step; call them on background tasks. Portal refusals come back as
  // outcomes, never as errors. The codes are secrets: they reach the portal and nothing
  // else.
  gateway::Result Verify(const Context& ctx, const std::string& code);
  // The stay prompt's code; the same attempt as Verify.
  gateway::Result Confirm(const Context& ctx, const std::string& code);
  // Marks Start pressed, then asks the portal for a new authenticator.
  gateway::Result EnrollStart(const Context& ctx, const std::string& enroll_code);
  gateway::Result EnrollFinish(const Context& ctx, const std::string& code);
  // The whole reclaim, as `run` carries it out; its failures come back as CallError codes.
  using ReclaimRun = std::function<std::optional<CallError>(const Context&, const std::string&)>;
  gateway::Result Reclaim(const Context& ctx, const std::string& code, const ReclaimRun& run);

  // Stay prompt only: the user chose to disconnect.
  void Disconnect();
  // Stay prompt only: the confirmation met an outcome no code can resolve here.
  void EndForRoute();

 private:
  // One poll step under gate_; gives the sleep before the next.
  Duration step(const Context& ctx);
  // Runs the checks before and after the status call; true when one ended the session.
  bool checksFire();
  Duration apply(const gateway::Status& st);
  Duration onSilent();
  // True when the round's deadline or the overview's limit has passed.
  bool checkDeadline();
  Duration capToDeadlineLocked(Duration sleep, WallTime now) const;
  void end(EndReason reason);
  // A code was accepted; expiry may be absent.
  void startGrantLocked(std::optional<WallTime> expiry);
  void settlePendingEndLocked();
  void firePendingCleared();
  // Gives whether the state changed.
  bool beginEnrollmentLocked(WallTime now);
  gateway::Path pathLocked() const;
  void changed();
  int attemptsLeftLocked() const;
  void sleep(const Context& ctx, Duration d);

  // Code attempts.
  enum class AttemptKind { Verify, EnrollStart, EnrollFinish, Reclaim };
  // Runs under mu_ once the portal accepted; gives the attempt's result.
  using Accept = std::function<gateway::Result()>;
  // The portal call of one attempt, given the trimmed code.
  using PortalCall =
      std::function<std::expected<Accept, CallError>(const Context&, const std::string&)>;
  gateway::Result attempt(const Context& ctx, const std::string& code, AttemptKind kind,
                          const PortalCall& call);
  // The refusal table; may name an end reason.
  gateway::Result refusedLocked(const CallError& err, AttemptKind kind, EndReason& reason);
  // Marks the kept status as needing an enrolment code.
  void markEnrollCodeLocked();
  void logf(const std::string& message) const;

  // Connection period and stay prompt.
  void openStayLocked(WallTime now, bool still_granted);
  EndReason periodEndLocked(WallTime now);
  struct PeriodDue {
    EndReason reason = EndReason::EndNone;
    bool acted = false;  // a stay prompt opened or an end is due
  };
  PeriodDue periodDueLocked(WallTime now);
  struct PeriodStep {
    Duration sleep{};
    EndReason reason = EndReason::EndNone;
  };
  PeriodStep applyPeriodLocked(WallTime now, bool grant, bool per_conn,
                               std::optional<WallTime> effective_end);
  Duration authorizedPollLocked(WallTime now) const;
  bool checkPeriod();
  bool checkStayDeadline();
  EndReason routeEndLocked() const;
  bool stayLocked() const;

  const std::shared_ptr<PortalClient> client_;
  const std::shared_ptr<core::Clock> clock_;
  const bool declared_;
  const WallTime started_;

  // Held for a whole poll step or code attempt, portal call included; before mu_.
  std::mutex gate_;

  // Guards the state fields below; never held across a portal call or a callback but
  // StayConnected and the log function.
  mutable std::mutex mu_;
  gateway::Phase phase_ = Phase::PhaseChecking;
  EndReason endReason_ = EndReason::EndNone;
  bool enrolled_ = false;
  std::string deviceLabel_;
  std::optional<WallTime> expiresAt_;
  std::optional<WallTime> retryUntil_;
  int failed_ = 0;
  std::optional<WallTime> deadline_;
  std::optional<WallTime> silentSince_;
  bool answered_ = false;
  bool lastAuthorized_ = false;
  std::optional<gateway::Status> last_;
  bool inRound_ = false;
  WallTime roundStart_{};
  bool enrollBegun_ = false;
  bool waitedForStart_ = false;
  bool sawElsewhere_ = false;
  std::optional<WallTime> holdLimit_;
  bool connectVerified_ = false;
  bool forcedLogged_ = false;
  bool pendingSettled_ = false;
  bool everAuthorized_ = false;
  bool perConn_ = false;
  std::optional<WallTime> stayDeadline_;

  // The one-slot wake signal.
  std::mutex wakeMu_;  // guards wakePending_, sleeping_
  bool wakePending_ = false;
  std::optional<Context> sleeping_;
};

// A session in PhaseChecking; a null clock means the system clock.
std::shared_ptr<Session> NewSession(std::shared_ptr<PortalClient> client, bool declared,
                                    std::shared_ptr<core::Clock> clock = nullptr);

}  // namespace quarn::gateway
