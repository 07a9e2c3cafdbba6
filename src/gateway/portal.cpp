#include "gateway/portal.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/timefmt.hpp"
#include "gateway/hooks.hpp"

namespace quarn::gateway {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMaxBody = 262144;
constexpr size_t kMaxHeaderBlock = 16384;
constexpr auto kDialTimeout = 3s;
constexpr auto kStatusTimeout = 3s;
constexpr auto kCallTimeout = 10s;
constexpr auto kReplaceTimeout = 60s;

// Reads the fields of one JSON object the strict way: a missing key or null leaves the
// field as it is; a present key of the wrong type fails the whole record.
class Reader {
 public:
  explicit Reader(const json& obj) : obj_(obj) {}
  bool Ok() const { return ok_; }
  const std::string& Why() const { return why_; }

  void Str(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (!v->is_string()) return bad(key);
      out = v->get<std::string>();
    }
  }
  void Str(const char* key, std::optional<std::string>& out) {
    std::string s;
    if (const json* v = find(key)) {
      Str(key, s);
      if (ok_ && v->is_string()) out = std::move(s);
    }
  }
  void Bool(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (!v->is_boolean()) return bad(key);
      out = v->get<bool>();
    }
  }
  void Bool(const char* key, std::optional<bool>& out) {
    bool b = false;
    if (find(key) != nullptr) {
      Bool(key, b);
      if (ok_) out = b;
    }
  }
  void Int(const char* key, int& out) {
    if (const json* v = find(key)) {
      if (!v->is_number_integer()) return bad(key);
      if (v->is_number_unsigned()) {
        auto u = v->get<unsigned long long>();
        if (u > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return bad(key);
        out = static_cast<int>(u);
        return;
      }
      auto i = v->get<long long>();
      if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) {
        return bad(key);
      }
      out = static_cast<int>(i);
    }
  }
  void Int(const char* key, std::optional<int>& out) {
    int i = 0;
    if (find(key) != nullptr) {
      Int(key, i);
      if (ok_) out = i;
    }
  }
  void Time(const char* key, WallTime& out) {
    if (const json* v = find(key)) {
      if (!v->is_string()) return bad(key);
      auto t = core::ParseRfc3339(v->get_ref<const std::string&>());
      if (!t) return bad(key);
      out = *t;
    }
  }
  void Time(const char* key, std::optional<WallTime>& out) {
    WallTime t{};
    if (find(key) != nullptr) {
      Time(key, t);
      if (ok_) out = t;
    }
  }
  void List(const char* key, std::vector<std::string>& out) {
    if (const json* v = find(key)) {
      if (!v->is_array()) return bad(key);
      std::vector<std::string> items;
      for (const auto& e : *v) {
        // A null element of a string list decodes as an empty string.
        if (e.is_null()) {
          items.emplace_back();
          continue;
        }
        if (!e.is_string()) return bad(key);
        items.push_back(e.get<std::string>());
      }
      out = std::move(items);
    }
  }
  void List(const char* key, std::optional<std::vector<std::string>>& out) {
    std::vector<std::string> items;
    if (find(key) != nullptr) {
      List(key, items);
      if (ok_) out = std::move(items);
    }
  }
  // A nested object decoded by `fn(Reader&, T&)`.
  template <class T, class Fn>
  void Object(const char* key, std::optional<T>& out, Fn fn) {
    if (const json* v = find(key)) {
      if (!v->is_object()) return bad(key);
      Reader inner(*v);
      T value{};
      fn(inner, value);
      if (!inner.Ok()) {
        ok_ = false;
        why_ = inner.why_;
        return;
      }
      out = std::move(value);
    }
  }

 private:
  const json* find(const char* key) const {
    if (!ok_) return nullptr;
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void bad(const char* key) {
    if (ok_) why_ = key;
    ok_ = false;
  }

  const json& obj_;
  bool ok_ = true;
  std::string why_;
};

// Parses `body` as one JSON object (null counts as an empty one) and fills T through fn.
template <class T, class Fn>
Result<T> decode(std::string_view body, Fn fn) {
  json j;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const std::exception&) {
    return Failf("portal answer: not json");
  }
  T out{};
  if (j.is_null()) return out;
  if (!j.is_object()) return Failf("portal answer: not an object");
  Reader r(j);
  fn(r, out);
  if (!r.Ok()) return Failf("portal answer: bad field {}", r.Why());
  return out;
}

void readTimes(Reader& r, std::optional<WallTime>& expires, std::optional<WallTime>& sliding) {
  r.Time("expiresAt", expires);
  r.Time("slidingUntil", sliding);
}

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

Hooks& hooks() {
  static Hooks h;
  return h;
}

// ---- CallError ----

std::string CallError::Text() const {
  if (Unreachable) return "portal unreachable";
  return "portal error: " + Code;
}

quarn::Error CallError::ToError() const { return quarn::Error::WithPayload(Text(), *this); }

CallError CallError::MakeUnreachable() {
  CallError e;
  e.Unreachable = true;
  return e;
}

// ---- predicates ----

std::optional<WallTime> Effective(std::optional<WallTime> expires_at,
                                  std::optional<WallTime> sliding_until) {
  return sliding_until ? sliding_until : expires_at;
}

bool Status::TOTPEnrolled() const { return TotpEnrolled ? *TotpEnrolled : Enrolled; }

bool Status::KeyRegistered() const { return DeviceKey && DeviceKey->Registered; }

bool Status::InUseElsewhere() const { return Reason && *Reason == "profile_in_use_elsewhere"; }

bool Status::AcceptsCode() const {
  if (!Accepts) return true;
  return contains(*Accepts, "totp") || contains(*Accepts, "recovery");
}

bool Status::NeedsEnrollCode() const {
  if (EnrollCodeRequired) return *EnrollCodeRequired;
  return EmbeddedAuthorization != "present";
}

bool Status::Extended() const {
  return !Policy.empty() || !Method.empty() || Accepts.has_value() || DeviceKey.has_value() ||
         TotpEnrolled.has_value() || !EmbeddedAuthorization.empty() ||
         EnrollCodeRequired.has_value();
}

bool Status::PerConnection() const {
  return Session == "connection" || (VerifyOnConnect && *VerifyOnConnect);
}

std::optional<WallTime> Status::EffectiveExpiry() const {
  return Effective(ExpiresAt, SlidingUntil);
}

std::string ActivationStatus::PendingID() const {
  return Pending ? Pending->ActivationID : std::string();
}

std::vector<std::string> ActivationStatus::ReplaceMethods() const {
  std::vector<std::string> out;
  if (!Replace || !Replace->Available) return out;
  for (const auto& m : Replace->Methods) {
    if (m == "totp" || m == "directory") out.push_back(m);
  }
  return out;
}

// ---- decoders ----

Result<Status> DecodeStatus(std::string_view body) {
  return decode<Status>(body, [](Reader& r, Status& s) {
    r.Bool("required", s.Required);
    r.Bool("authorized", s.Authorized);
    r.Time("expiresAt", s.ExpiresAt);
    r.Bool("enrolled", s.Enrolled);
    r.Str("deviceLabel", s.DeviceLabel);
    r.Int("retryAfter", s.RetryAfter);
    r.Time("slidingUntil", s.SlidingUntil);
    r.Str("policy", s.Policy);
    r.Str("method", s.Method);
    r.List("accepts", s.Accepts);
    r.List("registrable", s.Registrable);
    r.Object("deviceKey", s.DeviceKey, [](Reader& k, gateway::DeviceKey& d) {
      k.Bool("registered", d.Registered);
      k.Str("keyId", d.KeyID);
      k.Str("platform", d.Platform);
      k.Str("protection", d.Protection);
      k.Time("registeredAt", d.RegisteredAt);
    });
    r.Bool("totpEnrolled", s.TotpEnrolled);
    r.Str("embeddedAuthorization", s.EmbeddedAuthorization);
    r.Bool("enrollCodeRequired", s.EnrollCodeRequired);
    r.Str("reason", s.Reason);
    r.Object("reclaim", s.Reclaim, [](Reader& k, ReclaimRef& ref) {
      k.Str("reclaimId", ref.ReclaimID);
      k.Int("expiresInSec", ref.ExpiresInSec);
    });
    r.Str("session", s.Session);
    r.Bool("verifyOnConnect", s.VerifyOnConnect);
  });
}

Result<Enrollment> DecodeEnrollment(std::string_view body) {
  return decode<Enrollment>(body, [](Reader& r, Enrollment& e) {
    r.Str("secret", e.Secret);
    r.Str("otpauthUri", e.OtpauthURI);
    r.Str("qrPng", e.QrPng);
  });
}

Result<EnrollFinished> DecodeEnrollFinished(std::string_view body) {
  return decode<EnrollFinished>(body, [](Reader& r, EnrollFinished& e) {
    r.List("recoveryCodes", e.RecoveryCodes);
    readTimes(r, e.ExpiresAt, e.SlidingUntil);
  });
}

Result<Verified> DecodeVerified(std::string_view body) {
  return decode<Verified>(body, [](Reader& r, Verified& v) {
    readTimes(r, v.ExpiresAt, v.SlidingUntil);
    r.Str("method", v.Method);
  });
}

Result<ReclaimTicket> DecodeReclaimTicket(std::string_view body) {
  return decode<ReclaimTicket>(body, [](Reader& r, ReclaimTicket& t) {
    r.Str("reclaimId", t.ReclaimID);
    r.Str("template", t.Template);
    r.Str("signatureLine", t.SignatureLine);
    r.Int("expiresInSec", t.ExpiresInSec);
  });
}

Result<ActivationStatus> DecodeActivationStatus(std::string_view body) {
  return decode<ActivationStatus>(body, [](Reader& r, ActivationStatus& a) {
    r.Bool("card", a.Card);
    r.Str("state", a.State);
    r.Str("keyOrigin", a.KeyOrigin);
    r.Str("authorization", a.Authorization);
    r.Object("pending", a.Pending,
             [](Reader& k, PendingActivation& p) { k.Str("activationId", p.ActivationID); });
    r.Object("replace", a.Replace, [](Reader& k, ReplaceOffer& o) {
      k.Bool("available", o.Available);
      k.List("methods", o.Methods);
    });
  });
}

Result<ReplaceCard> DecodeReplaceCard(std::string_view body) {
  return decode<ReplaceCard>(body, [](Reader& r, ReplaceCard& c) {
    r.Str("card", c.Card);
    r.Str("fileName", c.FileName);
    r.Time("expiresAt", c.ExpiresAt);
  });
}

Result<gateway::DeviceChallenge> DecodeDeviceChallenge(std::string_view body) {
  return decode<gateway::DeviceChallenge>(body, [](Reader& r, gateway::DeviceChallenge& c) {
    r.Str("challengeId", c.ChallengeID);
    r.Str("nonce", c.Nonce);
    r.Str("gatewayId", c.GatewayID);
    r.Str("deviceRef", c.DeviceRef);
    r.Str("purpose", c.Purpose);
  });
}

CallError DecodeErrorAnswer(long status, std::string_view body) {
  json j;
  try {
    j = json::parse(body.begin(), body.end());
  } catch (const std::exception&) {
    return CallError::MakeUnreachable();
  }
  CallError out;
  out.Code = "http_" + std::to_string(status);
  if (j.is_null()) return out;
  if (!j.is_object()) return CallError::MakeUnreachable();
  Reader r(j);
  std::string code;
  r.Str("error", code);
  if (!r.Ok()) return CallError::MakeUnreachable();
  if (!code.empty()) out.Code = code;
  // "retryAfter" is any number; its fraction is dropped.
  auto it = j.find("retryAfter");
  if (it != j.end() && !it->is_null()) {
    if (!it->is_number()) return CallError::MakeUnreachable();
    double v = it->get<double>();
    if (std::isfinite(v) && v > std::numeric_limits<int>::min() &&
        v < std::numeric_limits<int>::max()) {
      out.RetryAfter = static_cast<int>(std::trunc(v));
    }
  }
  return out;
}

// ---- the client ----

HTTPClient::HTTPClient(std::string_view base)
    : base_([&] {
        std::string b(base);
        if (!b.empty() && b.back() == '/') b.pop_back();
        return b + "/";
      }()),
      http_([] {
        core::HttpClientOptions o;
        o.redirects = core::RedirectPolicy::kNever;
        // Each call sets its own limit through its context.
        o.timeout = std::chrono::hours(1);
        o.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDialTimeout);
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
  Context call_ctx = ctx.WithTimeout(timeout);
  core::HttpRequest req;
  req.method = method;
  req.url = base_ + std::string(path);
  req.headers = {{"Accept", "application/json"}, {"X-Quarn-Platform", "linux"}};
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = encodeBody(*body);
  }
  auto res = http_.Do(call_ctx, req);
  if (!res) return std::unexpected(CallError::MakeUnreachable());
  return Answer{res->status, std::move(res->body)};
}

CallResult<std::string> HTTPClient::call(const Context& ctx, std::chrono::milliseconds timeout,
                                         const char* method, std::string_view path,
                                         const Fields* body) const {
  auto ans = exchange(ctx, timeout, method, path, body);
  if (!ans) return std::unexpected(ans.error());
  if (ans->status < 200 || ans->status > 299) {
    return std::unexpected(DecodeErrorAnswer(ans->status, ans->body));
  }
  return std::move(ans->body);
}

namespace {

template <class T>
CallResult<T> decoded(CallResult<std::string> body, Result<T> (*dec)(std::string_view)) {
  if (!body) return std::unexpected(body.error());
  auto rec = dec(*body);
  if (!rec) return std::unexpected(CallError::MakeUnreachable());
  return std::move(*rec);
}

// An answer that must be a JSON object whose content is ignored.
CallResult<void> ignored(CallResult<std::string> body) {
  if (!body) return std::unexpected(body.error());
  try {
    json j = json::parse(*body);
    if (!j.is_object() && !j.is_null()) return std::unexpected(CallError::MakeUnreachable());
  } catch (const std::exception&) {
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
  if (!ans || ans->status < 200 || ans->status > 299) return std::nullopt;
  auto st = DecodeStatus(ans->body);
  if (!st) return std::nullopt;
  return std::move(*st);
}

CallResult<gateway::Enrollment> HTTPClient::EnrollStart(const Context& ctx,
                                                        const std::string& enroll_code) const {
  Fields f;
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
  Fields f{{"reclaimId", reclaim_id}};
  return decoded(call(ctx, ms(kCallTimeout), "POST", "api/mfa/reclaim/commit", &f),
                 &DecodeVerified);
}

CallResult<void> HTTPClient::EndSession(const Context& ctx) const {
  // A ten-second call bounded by a three-second limit of its own.
  Context limited = ctx.WithTimeout(kStatusTimeout);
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
  if (!code.empty()) f["code"] = code;
  auto body = call(ctx, ms(kCallTimeout), "POST", "api/activation/start", &f);
  if (!body) return std::unexpected(body.error());
  struct Started {
    std::string id;
  };
  auto rec = decode<Started>(*body, [](Reader& r, Started& s) { r.Str("activationId", s.id); });
  if (!rec || rec->id.empty()) return std::unexpected(CallError::MakeUnreachable());
  return rec->id;
}

CallResult<void> HTTPClient::ActivationCommit(const Context& ctx,
                                              const std::string& activation_id) const {
  Fields f{{"activationId", activation_id}};
  return ignored(call(ctx, ms(kCallTimeout), "POST", "api/activation/commit", &f));
}

CallResult<gateway::ReplaceCard> HTTPClient::ActivationReplace(const Context& ctx,
                                                               const Fields& fields) const {
  auto card = decoded(call(ctx, ms(kReplaceTimeout), "POST", "api/activation/replace", &fields),
                      &DecodeReplaceCard);
  if (card && card->Card.empty()) return std::unexpected(CallError::MakeUnreachable());
  return card;
}

std::shared_ptr<HTTPClient> NewHTTPClient(const Portal& portal) {
  return std::make_shared<HTTPClient>(portal.URL());
}

}  // namespace quarn::gateway
