#pragma once
// The organisation gateway's portal API: a small JSON service inside the tunnel, spoken
// over plain HTTP. One HTTPClient per portal; it holds no mutable state after construction
// and every call may run on any thread at once. Calls block up to their own time-out.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "gateway/discovery.hpp"

namespace quarn::gateway {

using WallTime = std::chrono::system_clock::time_point;

// The failure of one portal call. Callers decide by Code and Unreachable, never by Text.
struct CallError {
  // The portal's error code; "http_<status>" when the error answer names none.
  std::string Code;
  // Seconds, from the error answer's "retryAfter" with its fraction dropped.
  std::optional<int64_t> RetryAfter;
  // No usable answer: not sent, not answered, or a body that was not read or decoded.
  bool Unreachable = false;

  std::string Text() const;
  // As a package-crossing Error; the record is its payload (Error::As<CallError>).
  quarn::Error ToError() const;
  static CallError MakeUnreachable();
};

template <class T>
using CallResult = std::expected<T, CallError>;

struct DeviceKey {
  bool Registered = false;
  std::optional<std::string> KeyID;
  std::optional<std::string> Platform;
  std::optional<std::string> Protection;
  std::optional<WallTime> RegisteredAt;
};

struct ReclaimRef {
  std::string ReclaimID;
  int64_t ExpiresInSec = 0;
};

// Answer of the status call.
struct Status {
  bool Required = false;
  bool Authorized = false;
  std::optional<WallTime> ExpiresAt;
  bool Enrolled = false;
  std::string DeviceLabel;
  std::optional<int64_t> RetryAfter;
  std::optional<WallTime> SlidingUntil;
  std::string Policy;
  std::string Method;
  std::optional<std::vector<std::string>> Accepts;
  std::vector<std::string> Registrable;
  std::optional<gateway::DeviceKey> DeviceKey;
  std::optional<bool> TotpEnrolled;
  std::string EmbeddedAuthorization;
  std::optional<bool> EnrollCodeRequired;
  std::optional<std::string> Reason;
  std::optional<ReclaimRef> Reclaim;
  std::string Session;
  std::optional<bool> VerifyOnConnect;

  // "totpEnrolled" when present, else "enrolled".
  bool TOTPEnrolled() const;
  bool KeyRegistered() const;
  bool InUseElsewhere() const;
  // No "accepts" list, or one holding "totp" or "recovery".
  bool AcceptsCode() const;
  bool NeedsEnrollCode() const;
  // The status carries any field of the newer, richer form.
  bool Extended() const;
  // The grant lasts only for this connection.
  bool PerConnection() const;
  // The sliding end when present, else the fixed one.
  std::optional<WallTime> EffectiveExpiry() const;
};

struct Enrollment {
  std::string Secret;
  std::string OtpauthURI;
  std::string QrPng;
};

struct EnrollFinished {
  std::vector<std::string> RecoveryCodes;
  std::optional<WallTime> ExpiresAt;
  std::optional<WallTime> SlidingUntil;
};

struct Verified {
  std::optional<WallTime> ExpiresAt;
  std::optional<WallTime> SlidingUntil;
  std::string Method;
};

struct ReclaimTicket {
  std::string ReclaimID;
  std::string Template;
  std::string SignatureLine;
  int64_t ExpiresInSec = 0;
};

struct PendingActivation {
  std::string ActivationID;
};

struct ReplaceOffer {
  bool Available = false;
  std::vector<std::string> Methods;
};

struct ActivationStatus {
  bool Card = false;
  std::string State;
  std::string KeyOrigin;
  std::string Authorization;
  std::optional<PendingActivation> Pending;
  std::optional<ReplaceOffer> Replace;

  // The pending activation's id; empty without one.
  std::string PendingID() const;
  // The offered replacement methods that this client knows ("totp", "directory").
  std::vector<std::string> ReplaceMethods() const;
};

struct ReplaceCard {
  std::string Card;
  std::string FileName;
  WallTime ExpiresAt{};
};

struct DeviceChallenge {
  std::string ChallengeID;
  std::string Nonce;
  std::string GatewayID;
  std::string DeviceRef;
  std::string Purpose;
};

// The sliding end when present, else the fixed one (possibly none).
std::optional<WallTime> Effective(std::optional<WallTime> expires_at,
                                  std::optional<WallTime> sliding_until);

// Decoders of the portal's answers: no I/O. A body that is not one JSON object of the
// record's shape (wrong types, integers with fractions, bad times) fails.
Result<Status> DecodeStatus(std::string_view body);
Result<Enrollment> DecodeEnrollment(std::string_view body);
Result<EnrollFinished> DecodeEnrollFinished(std::string_view body);
Result<Verified> DecodeVerified(std::string_view body);
Result<ReclaimTicket> DecodeReclaimTicket(std::string_view body);
Result<ActivationStatus> DecodeActivationStatus(std::string_view body);
Result<ReplaceCard> DecodeReplaceCard(std::string_view body);
Result<gateway::DeviceChallenge> DecodeDeviceChallenge(std::string_view body);
// The object of an error answer: "error" and "retryAfter" turned into a CallError.
// A body that does not decode gives an unreachable CallError.
CallError DecodeErrorAnswer(long status, std::string_view body);

// What the verification session needs of a portal.
class PortalClient {
 public:
  virtual ~PortalClient() = default;
  virtual CallResult<gateway::EnrollFinished> EnrollFinish(const Context& ctx,
                                                           const std::string& code) const = 0;
  virtual CallResult<gateway::Enrollment> EnrollStart(const Context& ctx,
                                                      const std::string& enroll_code) const = 0;
  virtual CallResult<gateway::Verified> ReclaimCommit(const Context& ctx,
                                                      const std::string& reclaim_id) const = 0;
  virtual CallResult<gateway::ReclaimTicket> ReclaimPending(const Context& ctx) const = 0;
  virtual CallResult<gateway::ReclaimTicket> ReclaimStart(const Context& ctx,
                                                          const std::string& public_key,
                                                          const std::string& code) const = 0;
  // None on any failure; the reason is never told.
  virtual std::optional<gateway::Status> Status(const Context& ctx) const = 0;
  virtual CallResult<gateway::Verified> Verify(const Context& ctx,
                                               const std::string& code) const = 0;
};

using Fields = std::map<std::string, std::string>;

class HTTPClient : public PortalClient {
 public:
  // `base` may end in "/" or not; the client keeps it with exactly one.
  explicit HTTPClient(std::string_view base);

  const std::string& Base() const { return base_; }

  std::optional<gateway::Status> Status(const Context& ctx) const override;
  CallResult<gateway::Enrollment> EnrollStart(const Context& ctx,
                                              const std::string& enroll_code) const override;
  CallResult<gateway::EnrollFinished> EnrollFinish(const Context& ctx,
                                                   const std::string& code) const override;
  CallResult<gateway::Verified> Verify(const Context& ctx, const std::string& code) const override;
  CallResult<gateway::ReclaimTicket> ReclaimStart(const Context& ctx, const std::string& public_key,
                                                  const std::string& code) const override;
  CallResult<gateway::ReclaimTicket> ReclaimPending(const Context& ctx) const override;
  CallResult<gateway::Verified> ReclaimCommit(const Context& ctx,
                                              const std::string& reclaim_id) const override;
  // Ends this connection's session at the portal; success only when the portal confirmed.
  CallResult<void> EndSession(const Context& ctx) const;
  CallResult<gateway::DeviceChallenge> DeviceChallenge(const Context& ctx,
                                                       const std::string& purpose) const;
  CallResult<void> PresenceRegister(const Context& ctx, const Fields& fields) const;
  CallResult<void> PresenceProve(const Context& ctx, const Fields& fields) const;
  CallResult<gateway::ActivationStatus> ActivationStatus(const Context& ctx) const;
  // Gives the activation id.
  CallResult<std::string> ActivationStart(const Context& ctx, const std::string& public_key,
                                          const std::string& code) const;
  CallResult<void> ActivationCommit(const Context& ctx, const std::string& activation_id) const;
  CallResult<gateway::ReplaceCard> ActivationReplace(const Context& ctx,
                                                     const Fields& fields) const;

 private:
  struct Answer {
    long status = 0;
    std::string body;
  };
  // Sends one request under a deadline of `timeout` inside ctx; no body when `body` is null.
  CallResult<Answer> exchange(const Context& ctx, std::chrono::milliseconds timeout,
                              const char* method, std::string_view path, const Fields* body) const;
  // exchange, then an error answer as a CallError; a 2xx answer's body comes back.
  CallResult<std::string> call(const Context& ctx, std::chrono::milliseconds timeout,
                               const char* method, std::string_view path, const Fields* body) const;

  std::string base_;
  core::HttpClient http_;
};

// A client for the portal at `portal` ("http://host:port/").
std::shared_ptr<HTTPClient> NewHTTPClient(const Portal& portal);

}  // namespace quarn::gateway
