/*
 * Unwraps a passkey credential layer by layer and compares what it finds with the request.
 * CheckClientData parses the options and the credential as JSON, decodes the base64 text inside
 * the response and parses that as JSON again, using record and textField at each layer. Each
 * failed step returns the same kMismatch, so the caller does not learn which one failed.
 * Challenges are compared as decoded bytes, so their base64 spelling may differ.
 */
#include "passkey/clientdata.hpp"

#include <algorithm>

#include "config/environment.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "passkey/errors.hpp"

namespace quarn::passkey {

namespace {

// A text member of a record: absent or null leaves it empty; any other type fails the
// record.
bool textField(const core::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // The output is left untouched here, so callers pass in an empty string and test for emptiness
  // where the member is required.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// A value that decodes as a record: an object, or null (a record left empty).
std::optional<core::Json> record(std::string_view text) {
  auto j = core::ParseJson(text);
  if (!j || !(j->is_object() || j->is_null())) return std::nullopt;
  if (j->is_null()) return core::Json::object();
  return *j;
}

std::string originOf(const std::string& base) {
  const size_t scheme = base.find("://");
  if (scheme == std::string::npos) return base;
  const size_t path = base.find('/', scheme + 3);
  return path == std::string::npos ? base : base.substr(0, path);
}

}  // namespace

std::vector<std::string> BuiltInOrigins() {
  const auto& bases = config::ActiveBases();
  return {originOf(bases.production.client), originOf(bases.qa.client)};
}

std::string VerificationCode(std::string_view state) {
  return core::UnicodeUpper(core::HexEncode(core::Sha256(state)).substr(0, 6));
}

Result<std::string> b64url(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  if (auto url = core::Base64UrlDecode(text, false)) return url;
  // One character left over after groups of four carries only 6 bits, less than a byte, so no
  // padding could complete it.
  if (text.size() % 4 == 1) return Fail(Error("passkey: illegal base64 data"));
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  return core::Base64Decode(padded);
}

bool sameChallenge(std::string_view a, std::string_view b) {
  auto x = b64url(a), y = b64url(b);
  // Two empty challenges are equal as bytes but prove nothing, so they do not match.
  return x && y && !x->empty() && *x == *y;
}

Status CheckClientData(const Mode& mode, std::string_view options, std::string_view credential,
                       const std::vector<std::string>& origins) {
  auto opts = record(options);
  std::string challenge;
  if (!opts || !textField(*opts, "challenge", challenge) || challenge.empty()) {
    return Fail(kMismatch);
  }
  auto cred = record(credential);
  if (!cred) return Fail(kMismatch);
  std::string client_data_text;
  // A missing or null response is not refused here: the text stays empty and fails later, when it
  // is parsed as JSON.
  if (auto resp = cred->find("response"); resp != cred->end() && !resp->is_null()) {
    if (!resp->is_object() || !textField(*resp, "clientDataJSON", client_data_text)) {
      return Fail(kMismatch);
    }
  }
  auto decoded = b64url(client_data_text);
  if (!decoded) return Fail(kMismatch);
  auto client = record(*decoded);
  std::string type, got_challenge, origin;
  if (!client || !textField(*client, "type", type) ||
      !textField(*client, "challenge", got_challenge) || !textField(*client, "origin", origin)) {
    return Fail(kMismatch);
  }
  // Any mode other than kRegister expects a login.
  const std::string want_type = mode == kRegister ? "webauthn.create" : "webauthn.get";
  if (type != want_type) return Fail(kMismatch);
  if (!sameChallenge(got_challenge, challenge)) return Fail(kMismatch);
  const std::vector<std::string> allowed = origins.empty() ? BuiltInOrigins() : origins;
  // Origins are compared as whole strings, so a trailing slash or a longer host name fails.
  if (std::find(allowed.begin(), allowed.end(), origin) == allowed.end()) return Fail(kMismatch);
  return {};
}

}  // namespace quarn::passkey
