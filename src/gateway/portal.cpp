/*
 * Turns calls to the portal's JSON interface into typed results. A public method builds its
 * fields, call sends them through exchange and sorts out HTTP error answers, and a decoder then
 * fills the record the caller gets. Failures come back as a CallError, which is either unreachable
 * or carries a code; an answer that cannot be read counts as unreachable too. Status stands apart
 * and reduces every failure to nullopt. The small predicates on the decoded records settle what a
 * missing optional field means, so callers need not repeat those rules.
 */
#include "gateway/portal.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "gateway/hooks.hpp"

namespace quarn::gateway {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxBody = 262144;
constexpr size_t kMaxHeaderBlock = 16384;
// The connect limit equals the whole limit of a status call, so a slow connect can use up a status
// poll, while a ten-second call still has about seven seconds left after the slowest connect.
constexpr auto kDialTimeout = 3s;
constexpr auto kStatusTimeout = 3s;
constexpr auto kCallTimeout = 10s;
constexpr auto kReplaceTimeout = 60s;

// An empty map becomes {} and not null, because the value starts as an object. EndSession sends
// such a body.
std::string encodeBody(const Fields& fields) {
  // The map keeps the keys sorted. DumpJson never throws on invalid UTF-8 in what the
  // user typed: such bytes become U+FFFD.
  core::Json j = core::Json::object();
  for (const auto& [k, v] : fields) j[k] = v;
  return core::DumpJson(j, false);
}

bool contains(const std::vector<std::string>& list, std::string_view word) {
  for (const auto& s : list) {
    if (s == word) return true;
  }
  return false;
}

}  // namespace

// One instance serves the whole process and is built on the first call. The reference is mutable,
// so a replaced hook is seen by whoever reads it afterwards, but not by an HTTPClient that already
// exists.
Hooks& hooks() {
  static Hooks h;
  return h;
}

// ---- CallError ----

std::string CallError::Text() const {
  // Unreachable outweighs Code: when it is set, the code does not appear in the text.
  if (Unreachable) return "portal unreachable";
  return "portal error: " + Code;
}

// The CallError travels along as payload, so code that only handles the general error type can
// still get back to the code and the retry time.
quarn::Error CallError::ToError() const { return quarn::Error::WithPayload(Text(), *this); }

// Used both when no answer came and when one came that made no sense. Callers therefore cannot
// conclude from it that the portal did not receive or carry out the request.
CallError CallError::MakeUnreachable() {
  CallError e;
  e.Unreachable = true;
  return e;
}

// ---- predicates ----

std::optional<WallTime> Effective(std::optional<WallTime> expires_at,
                                  std::optional<WallTime> sliding_until) {
  // The sliding time wins whenever it is present, even if it is the earlier one: with an expiry at
  // 18:00 and a sliding time of 12:30 the result is 12:30. With neither, the result is empty.
  return sliding_until ? sliding_until : expires_at;
}

// The specific field outweighs the general one, so enrolled true with totpEnrolled false means not
// enrolled. Without it, Enrolled decides.
bool Status::TOTPEnrolled() const { return TotpEnrolled ? *TotpEnrolled : Enrolled; }

bool Status::KeyRegistered() const { return DeviceKey && DeviceKey->Registered; }

bool Status::InUseElsewhere() const { return Reason && *Reason == "profile_in_use_elsewhere"; }

bool Status::AcceptsCode() const {
  // A missing list and an empty list are opposites here: a portal that sends no list is taken to
  // accept a code, while an empty list accepts nothing.
  if (!Accepts) return true;
  return contains(*Accepts, "totp") || contains(*Accepts, "recovery");
}

bool Status::NeedsEnrollCode() const {
  // An explicit flag decides. Without it, anything but "present" requires the code, including the
  // empty text of a field that was never sent.
  if (EnrollCodeRequired) return *EnrollCodeRequired;
  return EmbeddedAuthorization != "present";
}

bool Status::Extended() const {
  // True as soon as one of these fields was sent. An empty accepts list counts, because only its
  // presence is tested, while an empty policy or method text does not. Reason, session and
  // slidingUntil are left out, so they alone do not make a status extended.
  return !Policy.empty() || !Method.empty() || Accepts.has_value() || DeviceKey.has_value() ||
         TotpEnrolled.has_value() || !EmbeddedAuthorization.empty() ||
         EnrollCodeRequired.has_value();
}

bool Status::PerConnection() const {
  // Either marker is enough, and verifyOnConnect has to be present and true; a session text other
  // than "connection" does not rule it out.
  return Session == "connection" || (VerifyOnConnect && *VerifyOnConnect);
}

std::optional<WallTime> Status::EffectiveExpiry() const {
  return Effective(ExpiresAt, SlidingUntil);
}

std::string ActivationStatus::PendingID() const {
  // An empty text means that nothing is pending, which matches ActivationStart refusing an empty
  // id.
  return Pending ? Pending->ActivationID : std::string();
}

std::vector<std::string> ActivationStatus::ReplaceMethods() const {
  std::vector<std::string> out;
  // An offer marked as not available yields no methods, even if it lists some.
  if (!Replace || !Replace->Available) return out;
  for (const auto& m : Replace->Methods) {
    // Unknown words are dropped and the portal's order is kept: "totp", "sms", "directory" gives
    // "totp", "directory". A portal can thus add a method without callers being handed one they do
    // not know.
    if (m == "totp" || m == "directory") out.push_back(m);
  }
  return out;
}

// ---- decoders ----

// A portal answer is one JSON text as a whole; a byte that is not UTF-8 reads as U+FFFD.
template <class T>
Result<T> decodeAnswer(std::string_view body) {
  return core::DecodeText<T>(body, core::JsonText::kWhole);
}

// The return type is spelled quarn::Status because a plain Status in this namespace is the
// portal's record. The first tells whether decoding worked, the second is what was decoded.
quarn::Status Decode(const core::Json& j, DeviceKey& d) {
  return core::ReadRecord(j, "DeviceKey", [&](core::FieldReader& r) {
    r("registered", d.Registered)("keyId", d.KeyID)("platform", d.Platform)(
        "protection", d.Protection)("registeredAt", d.RegisteredAt);
  });
}

quarn::Status Decode(const core::Json& j, ReclaimRef& ref) {
  return core::ReadRecord(j, "ReclaimRef", [&](core::FieldReader& r) {
    r("reclaimId", ref.ReclaimID)("expiresInSec", ref.ExpiresInSec);
  });
}

// The quoted keys are the wire format and must match the portal letter for letter, while the
// members can be renamed freely. Several members are optional so that the predicates above can
// tell a field that was not sent from one that is false or empty.
quarn::Status Decode(const core::Json& j, gateway::Status& s) {
  return core::ReadRecord(j, "Status", [&](core::FieldReader& r) {
    r("required", s.Required)("authorized", s.Authorized)("expiresAt", s.ExpiresAt)(
        "enrolled", s.Enrolled)("deviceLabel", s.DeviceLabel)("retryAfter", s.RetryAfter)(
        "slidingUntil", s.SlidingUntil)("policy", s.Policy)("method", s.Method)(
        "accepts", s.Accepts)("registrable", s.Registrable)("deviceKey", s.DeviceKey)(
        "totpEnrolled", s.TotpEnrolled)("embeddedAuthorization", s.EmbeddedAuthorization)(
        "enrollCodeRequired", s.EnrollCodeRequired)("reason", s.Reason)("reclaim", s.Reclaim)(
        "session", s.Session)("verifyOnConnect", s.VerifyOnConnect);
  });
}

quarn::Status Decode(const core::Json& j, Enrollment& e) {
  return core::ReadRecord(j, "Enrollment", [&](core::FieldReader& r) {
    r("secret", e.Secret)("otpauthUri", e.OtpauthURI)("qrPng", e.QrPng);
  });
}

quarn::Status Decode(const core::Json& j, EnrollFinished& e) {
  return core::ReadRecord(j, "EnrollFinished", [&](core::FieldReader& r) {
    r("recoveryCodes", e.RecoveryCodes)("expiresAt", e.ExpiresAt)("slidingUntil", e.SlidingUntil);
  });
}

quarn::Status Decode(const core::Json& j, Verified& v) {
  return core::ReadRecord(j, "Verified", [&](core::FieldReader& r) {
    r("expiresAt", v.ExpiresAt)("slidingUntil", v.SlidingUntil)("method", v.Method);
  });
}

// The same record answers both a new reclaim and the query for one already pending.
quarn::Status Decode(const core::Json& j, ReclaimTicket& t) {
  return core::ReadRecord(j, "ReclaimTicket", [&](core::FieldReader& r) {
    r("reclaimId", t.ReclaimID)("template", t.Template)("signatureLine", t.SignatureLine)(
        "expiresInSec", t.ExpiresInSec);
  });
}

// Also reads the answer of ActivationStart, so a change to this key affects both places.
quarn::Status Decode(const core::Json& j, PendingActivation& p) {
  return core::ReadRecord(j, "PendingActivation",
                          [&](core::FieldReader& r) { r("activationId", p.ActivationID); });
}

quarn::Status Decode(const core::Json& j, ReplaceOffer& o) {
  return core::ReadRecord(j, "ReplaceOffer", [&](core::FieldReader& r) {
    r("available", o.Available)("methods", o.Methods);
  });
}

quarn::Status Decode(const core::Json& j, ActivationStatus& a) {
  return core::ReadRecord(j, "ActivationStatus", [&](core::FieldReader& r) {
    r("card", a.Card)("state", a.State)("keyOrigin", a.KeyOrigin)("authorization", a.Authorization)(
        "pending", a.Pending)("replace", a.Replace);
  });
}

// An empty card passes here; ActivationReplace is the place that refuses it.
quarn::Status Decode(const core::Json& j, ReplaceCard& c) {
  return core::ReadRecord(j, "ReplaceCard", [&](core::FieldReader& r) {
    r("card", c.Card)("fileName", c.FileName)("expiresAt", c.ExpiresAt);
  });
}

quarn::Status Decode(const core::Json& j, gateway::DeviceChallenge& c) {
  return core::ReadRecord(j, "DeviceChallenge", [&](core::FieldReader& r) {
    r("challengeId", c.ChallengeID)("nonce", c.Nonce)("gatewayId", c.GatewayID)(
        "deviceRef", c.DeviceRef)("purpose", c.Purpose);
  });
}

// These named wrappers exist as plain functions whose address can be handed to decoded, which
// takes the record type from the function's signature.
Result<gateway::Status> DecodeStatus(std::string_view body) {
  return decodeAnswer<gateway::Status>(body);
}
Result<Enrollment> DecodeEnrollment(std::string_view body) {
  return decodeAnswer<Enrollment>(body);
}
Result<EnrollFinished> DecodeEnrollFinished(std::string_view body) {
  return decodeAnswer<EnrollFinished>(body);
}
Result<Verified> DecodeVerified(std::string_view body) { return decodeAnswer<Verified>(body); }
Result<ReclaimTicket> DecodeReclaimTicket(std::string_view body) {
  return decodeAnswer<ReclaimTicket>(body);
}
Result<ActivationStatus> DecodeActivationStatus(std::string_view body) {
  return decodeAnswer<ActivationStatus>(body);
}
Result<ReplaceCard> DecodeReplaceCard(std::string_view body) {
  return decodeAnswer<ReplaceCard>(body);
}
Result<gateway::DeviceChallenge> DecodeDeviceChallenge(std::string_view body) {
  return decodeAnswer<gateway::DeviceChallenge>(body);
}

// Handles answers outside 200 to 299. Status 500 with an error text of "boom" gives the code boom,
// an empty error text with 503 gives http_503, and a body that is not JSON gives unreachable.
CallError DecodeErrorAnswer(long status, std::string_view body) {
  auto j = core::ParseJson(body);
  if (!j) return CallError::MakeUnreachable();
  CallError out;
  out.Code = "http_" + std::to_string(status);
  // A JSON null is accepted as an error without details and keeps the http_ code. It has to be
  // tested before the object check below, which would turn it into unreachable.
  if (j->is_null()) return out;
  if (!j->is_object()) return CallError::MakeUnreachable();
  std::string code;
  // An error field that cannot be read as text makes the whole answer unreadable; the HTTP status
  // alone is not reported in that case.
  if (!core::Field(*j, "error", code)) return CallError::MakeUnreachable();
  if (!code.empty()) out.Code = code;
  // "retryAfter" is any number; its fraction is dropped.
  auto it = j->find("retryAfter");
  if (it != j->end() && !it->is_null()) {
    // A retryAfter of the wrong type spoils the whole answer, unlike a number that does not fit,
    // which is merely left out.
    if (!it->is_number()) return CallError::MakeUnreachable();
    if (it->is_number_integer()) {
      int64_t whole = 0;
      if (core::Decode(*it, whole)) out.RetryAfter = whole;
    } else {
      // Truncation goes toward zero, so 2.9 becomes 2. The range is tested before the cast,
      // because converting a double that does not fit into int64_t is undefined; a value like
      // 1e300 leaves RetryAfter at its default.
      double v = std::trunc(it->get<double>());
      // 2^63 itself does not fit.
      if (std::isfinite(v) && v >= -0x1p63 && v < 0x1p63) out.RetryAfter = int64_t(v);
    }
  }
  return out;
}

// ---- the client ----

HTTPClient::HTTPClient(std::string_view base)
    : base_([&] {
        // One trailing slash is removed and one is added, so a base with or without it gives the
        // same result. The paths below rely on this and start without a slash.
        std::string b(base);
        if (!b.empty() && b.back() == '/') b.pop_back();
        return b + "/";
      }()),
      http_([] {
        core::HttpClientOptions o;
        // A redirect is not followed, so a request body with a code in it goes to the configured
        // base only, and the call ends as a failure.
        o.redirects = core::RedirectPolicy::kNever;
        // Each call sets its own limit through its context.
        o.timeout = std::chrono::hours(1);
        o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout);
        // Read once per client, so a later change of the hook affects only clients built after it.
        // The test is needed because calling an empty std::function throws.
        o.interface = hooks().portal_interface ? hooks().portal_interface() : std::string();
        o.no_proxy = true;
        o.max_body = kMaxBody;
        o.max_header_bytes = kMaxHeaderBlock;
        return o;
      }()) {}

CallResult<HTTPClient::Answer> HTTPClient::exchange(const Context& ctx,
                                                    std::chrono::milliseconds timeout,
                                                    const char* method, std::string_view path,
                                                    const Fields* body) const {
  // The limit is derived from the caller's context, so cancelling that context also stops the
  // call, and a shorter limit set by the caller still applies.
  Context call_ctx = ctx.WithTimeout(timeout);
  core::HttpRequest req;
  req.method = method;
  req.url = base_ + std::string(path);
  req.headers = {{"Accept", "application/json"}, {"X-Quarn-Platform", "linux"}};
  // A null pointer means no body and no content type, as the GET calls need, while a pointer to an
  // empty map sends {}.
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = encodeBody(*body);
  }
  auto res = http_.Do(call_ctx, req);
  // The cause of a failed transfer is dropped here: a refused connection, a timeout and a
  // cancelled context all look the same to the caller. The HTTP status is not judged in this
  // method.
  if (!res) return std::unexpected(CallError::MakeUnreachable());
  return Answer{res->status, std::move(res->body)};
}

CallResult<std::string> HTTPClient::call(const Context& ctx, std::chrono::milliseconds timeout,
                                         const char* method, std::string_view path,
                                         const Fields* body) const {
  auto ans = exchange(ctx, timeout, method, path, body);
  if (!ans) return std::unexpected(ans.error());
  // Only here does the HTTP status decide between a body for the decoder and an error answer.
  // Status does not pass through this method and makes the same test itself.
  if (ans->status < 200 || ans->status > 299) {
    return std::unexpected(DecodeErrorAnswer(ans->status, ans->body));
  }
  return std::move(ans->body);
}

namespace {

template <class T>
CallResult<T> decoded(CallResult<std::string> body, Result<T> (*dec)(std::string_view)) {
  // An error from the call passes through unchanged, so a code sent by the portal survives. Only a
  // successful answer that cannot be decoded is turned into unreachable.
  if (!body) return std::unexpected(body.error());
  auto rec = dec(*body);
  if (!rec) return std::unexpected(CallError::MakeUnreachable());
  return std::move(*rec);
}

// An answer that must be a JSON object whose content is ignored.
CallResult<void> ignored(CallResult<std::string> body) {
  if (!body) return std::unexpected(body.error());
  auto j = core::ParseJson(*body);
  // A JSON null passes as well as an object; an array, a number or text does not.
  if (!j || (!j->is_object() && !j->is_null())) {
    return std::unexpected(CallError::MakeUnreachable());
  }
  return {};
}

std::chrono::milliseconds ms(std::chrono::seconds s) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(s);
}

}  // namespace

std::optional<gateway::Status> HTTPClient::Status(const Context& ctx) const {
  auto ans = exchange(ctx, ms(kStatusTimeout), "GET", "api/mfa/status", nullptr);
  // The error body is not looked at, since the session treats a refused status and a missing
  // answer alike, as silence.
  if (!ans || ans->status < 200 || ans->status > 299) return std::nullopt;
  auto st = DecodeStatus(ans->body);
  if (!st) return std::nullopt;
  return std::move(*st);
}

CallResult<gateway::Enrollment> HTTPClient::EnrollStart(const Context& ctx,
                                                        const std::string& enroll_code) const {
  Fields f;
  // Without a code the key is left out instead of being sent as empty text, and the body is then
  // {}.
  if (!enroll_code.empty()) f["enrollCode"] = enroll_code;
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/enroll/start", &f),
                 &DecodeEnrollment);
}

CallResult<gateway::EnrollFinished> HTTPClient::EnrollFinish(const Context& ctx,
                                                             const std::string& code) const {
  Fields f{{"code", code}};
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/enroll/finish", &f),
                 &DecodeEnrollFinished);
}

CallResult<gateway::Verified> HTTPClient::Verify(const Context& ctx,
                                                 const std::string& code) const {
  Fields f{{"code", code}};
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/verify", &f), &DecodeVerified);
}

CallResult<gateway::ReclaimTicket> HTTPClient::ReclaimStart(const Context& ctx,
                                                            const std::string& public_key,
                                                            const std::string& code) const {
  // Unlike the optional codes of EnrollStart and ActivationStart, this code is sent even when it
  // is empty.
  Fields f{{"code", code}, {"wgPublicKey", public_key}};
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/reclaim/start", &f),
                 &DecodeReclaimTicket);
}

CallResult<gateway::ReclaimTicket> HTTPClient::ReclaimPending(const Context& ctx) const {
  return decoded(call(ctx, ms(kCallTimeout), "GET", "api/mfa/reclaim", nullptr),
                 &DecodeReclaimTicket);
}

CallResult<gateway::Verified> HTTPClient::ReclaimCommit(const Context& ctx,
                                                        const std::string& reclaim_id) const {
  // The id comes from the ticket of ReclaimStart or ReclaimPending, so one of them has to come
  // first. The answer has the same form as that of Verify.
  Fields f{{"reclaimId", reclaim_id}};
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/reclaim/commit", &f),
                 &DecodeVerified);
}

CallResult<void> HTTPClient::EndSession(const Context& ctx) const {
  // A ten-second call bounded by a three-second limit of its own.
  Context limited = ctx.WithTimeout(kStatusTimeout);
  // The map stays empty but is still passed, so the request goes out with a JSON body and content
  // type.
  Fields f;
  return ignored(call(limited, ms(kCallTimeout), "POST", "api/mfa/session/end", &f));
}

CallResult<gateway::DeviceChallenge> HTTPClient::DeviceChallenge(const Context& ctx,
                                                                 const std::string& purpose) const {
  Fields f{{"purpose", purpose}};
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/device/challenge", &f),
                 &DecodeDeviceChallenge);
}

CallResult<void> HTTPClient::PresenceRegister(const Context& ctx, const Fields& fields) const {
  return ignored(call(ctx, ms(kCallTimeout), "POST", "api/presence/register", &fields));
}

CallResult<void> HTTPClient::PresenceProve(const Context& ctx, const Fields& fields) const {
  return ignored(call(ctx, ms(kCallTimeout), "POST", "api/presence/prove", &fields));
}

CallResult<gateway::ActivationStatus> HTTPClient::ActivationStatus(const Context& ctx) const {
  return decoded(call(ctx, ms(kCallTimeout), "GET", "api/activation/status", nullptr),
                 &DecodeActivationStatus);
}

CallResult<std::string> HTTPClient::ActivationStart(const Context& ctx,
                                                    const std::string& public_key,
                                                    const std::string& code) const {
  Fields f{{"wgPublicKey", public_key}};
  // Sent only when there is a code, so the portal can tell a missing code from a wrong one.
  if (!code.empty()) f["code"] = code;
  auto body = call(ctx, ms(kCallTimeout), "POST", "api/activation/start", &f);
  if (!body) return std::unexpected(body.error());
  // The answer carries the id under the same key as a pending activation.
  auto rec = decodeAnswer<PendingActivation>(*body);
  // An empty id would leave ActivationCommit with nothing to name, so it is treated like an answer
  // that could not be read.
  if (!rec || rec->ActivationID.empty()) return std::unexpected(CallError::MakeUnreachable());
  return rec->ActivationID;
}

CallResult<void> HTTPClient::ActivationCommit(const Context& ctx,
                                              const std::string& activation_id) const {
  Fields f{{"activationId", activation_id}};
  return ignored(call(ctx, ms(kCallTimeout), "POST", "api/activation/commit", &f));
}

CallResult<gateway::ReplaceCard> HTTPClient::ActivationReplace(const Context& ctx,
                                                               const Fields& fields) const {
  // This is the one call with the 60 s limit; the ten seconds of the others would cut off a slow
  // replacement whose outcome the caller then could not know.
  auto card = decoded(call(ctx, ms(kReplaceTimeout), "POST", "api/activation/replace", &fields),
                      &DecodeReplaceCard);
  // The success test comes first, because reading the card of a failed result is not allowed; a
  // failure falls through and is returned as it is.
  if (card && card->Card.empty()) return std::unexpected(CallError::MakeUnreachable());
  return card;
}

std::shared_ptr<HTTPClient> NewHTTPClient(const Portal& portal) {
  // The constructor copies the address into its own string, so the client does not depend on the
  // portal object staying alive.
  return std::make_shared<HTTPClient>(portal.URL());
}

}  // namespace quarn::gateway
