#include "api/account.hpp"

#include "api/client.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::api {

namespace {

std::string Dump(const core::Json& j) { return core::DumpJson(j, false); }

}  // namespace

AuthBusyKind AuthBusy(const quarn::Error& err) {
  const Error* e = Find(err);
  if (e == nullptr || e->Status != 429) return AuthBusyKind::AuthBusyNone;
  return e->Code == "error.auth.otp_busy" ? AuthBusyKind::AuthBusyCodeSent
                                          : AuthBusyKind::AuthBusyRateLimited;
}

bool ContactLongEnough(std::string_view message) {
  std::string_view m = core::TrimSpace(message);
  return core::Utf16Length(m) >= 20 && core::Fields(m).size() >= 4;
}

bool routeMissing(const quarn::Error& err) {
  const Error* e = Find(err);
  return e != nullptr && e->Status == 404 && e->Code.empty();
}

bool isJSONObject(std::string_view raw) {
  auto j = core::ParseJson(raw);
  return j && j->is_object();
}

Result<std::string> compactRaw(std::string_view raw) {
  if (auto j = core::ParseJson(raw); !j)
    return Fail(quarn::Error::Wrap("json: raw value", j.error()));
  std::string out;
  out.reserve(raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < raw.size()) {
      out += c;
      out += raw[++i];
      continue;
    }
    if (c == '"') in_string = false;
    out += c;
  }
  return core::EscapeHtmlInJson(out);
}

Status Client::RequestOTP(const Context& ctx, std::string_view email,
                          std::string_view language) const {
  core::Json body = {{"email", email}, {"language", language}};
  auto r = doRequest(ctx, "POST", "auth/register", Dump(body));
  if (!r) return Fail(r.error());
  return {};
}

Status Client::Login(const Context& ctx, std::string_view email, std::string_view language) const {
  core::Json body = {{"email", email}, {"language", language}};
  auto r = doRequest(ctx, "POST", "auth/login", Dump(body));
  if (r) return {};
  if (!routeMissing(r.error())) return Fail(r.error());
  // A service without the login route signs in through the register route.
  auto fallback = RequestOTP(ctx, email, language);
  if (fallback) return fallback;
  const Error* e = Find(fallback.error());
  if (e == nullptr || e->Code != "error.auth.invalid_name") return fallback;
  return Fail(ToError(Error{"POST", "auth/register", 404, "error.auth.account_not_found", ""}));
}

Status Client::Signup(const Context& ctx, std::string_view email, std::string_view full_name,
                      std::string_view language) const {
  core::Json body = {{"email", email},
                     {"fullName", full_name},
                     {"language", language},
                     {"acceptTerms", true},
                     {"termsVersion", "2026-11"}};
  auto r = doRequest(ctx, "POST", "auth/signup", Dump(body));
  if (r) return {};
  if (!routeMissing(r.error())) return Fail(r.error());
  core::Json fallback = {{"email", email}, {"fullName", full_name}, {"language", language}};
  auto f = doRequest(ctx, "POST", "auth/register", Dump(fallback));
  if (!f) return Fail(f.error());
  return {};
}

Result<VerifyOtpResult> Client::VerifyOTP(const Context& ctx, std::string_view email,
                                          std::string_view code) const {
  core::Json body = {{"email", email}, {"otp", code}};
  return doDecode<VerifyOtpResult>(ctx, "POST", "auth/verify-otp", Dump(body));
}

Result<api::MyProfile> Client::MyProfile(const Context& ctx) const {
  return doDecode<api::MyProfile>(ctx, "GET", "profile", std::nullopt);
}

Status Client::SubmitContact(const Context& ctx, const std::map<std::string, std::string>& fields,
                             std::string_view language) const {
  core::Json body = core::Json::object();
  for (const auto& [k, v] : fields) body[k] = v;  // std::map: keys in sorted order
  ExtraHeaders extra;
  if (!language.empty()) extra["Accept-Language"] = std::string(language);
  auto r = doWithHeaders(ctx, "POST", "contact", extra, Dump(body));
  if (!r) return Fail(r.error());
  return {};
}

Status Client::DeleteAccount(const Context& ctx) const {
  auto r = doRequest(ctx, "DELETE", "me/account", std::nullopt);
  if (!r) return Fail(r.error());
  return {};
}

Result<std::string> Client::passkeyOptions(const Context& ctx, std::string_view path) const {
  auto text = doText(ctx, "POST", path, std::string("{}"));
  if (!text) return Fail(text.error());
  auto first = core::ParseFirstJson(*text);
  if (!first) return Fail(first.error());
  // The raw value as it came: the whole body unless something follows the value.
  std::string raw(core::TrimSpace(*text));
  if (!core::ParseJson(raw)) raw = Dump(*first);
  if (!first->is_object()) {
    return Fail(quarn::Error("api " + std::string(path) + ": options are not a JSON object"));
  }
  return raw;
}

Result<std::string> Client::PasskeyLoginOptions(const Context& ctx) const {
  return passkeyOptions(ctx, "auth/webauthn/login/options");
}

Result<std::string> Client::PasskeyRegisterOptions(const Context& ctx) const {
  return passkeyOptions(ctx, "auth/webauthn/register/options");
}

Result<VerifyOtpResult> Client::PasskeyLoginVerify(const Context& ctx,
                                                   std::string_view credential) const {
  auto raw = compactRaw(credential);
  if (!raw) return Fail(raw.error());
  auto r = doDecode<VerifyOtpResult>(ctx, "POST", "auth/webauthn/login/verify",
                                     "{\"response\":" + *raw + "}");
  if (!r) return r;
  if (r->Token.empty()) return Fail(quarn::Error("api auth/webauthn/login/verify: no token"));
  return r;
}

Status Client::PasskeyRegisterVerify(const Context& ctx, std::string_view credential,
                                     std::string_view device_name) const {
  auto raw = compactRaw(credential);
  if (!raw) return Fail(raw.error());
  std::string body = "{\"response\":" + *raw +
                     ",\"deviceName\":" + Dump(core::Json(std::string(device_name))) + "}";
  auto r = doDecode<PasskeyRegistered>(ctx, "POST", "auth/webauthn/register/verify", body);
  if (!r) return Fail(r.error());
  if (!r->Verified) return Fail(quarn::Error("api auth/webauthn/register/verify: not verified"));
  return {};
}

}  // namespace quarn::api
