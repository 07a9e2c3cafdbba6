/*
 * Pulls the e-mail address out of a token by splitting it at its dots, decoding the middle part
 * and reading one JSON member. Whatever does not fit ends in an error, so success carries a
 * trimmed, non-empty address.
 */
#include "passkey/jwt.hpp"

#include <vector>

#include "core/json.hpp"
#include "core/text.hpp"
#include "passkey/clientdata.hpp"

namespace quarn::passkey {

Result<std::string> EmailFromJWT(std::string_view token) {
  token = core::TrimSpace(token);
  std::vector<std::string_view> parts;
  size_t start = 0;
  // Empty parts are kept: "a..c" gives three with an empty middle and "a.b" gives two, both
  // refused below.
  for (size_t dot; (dot = token.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.push_back(token.substr(start, dot - start));
  }
  parts.push_back(token.substr(start));
  if (parts.size() != 3 || parts[1].empty()) return Fail(Error("passkey: not a JWT"));
  auto payload = b64url(parts[1]);
  if (!payload) return Fail(Error("passkey: JWT payload is not base64url"));
  auto claims = core::ParseJson(*payload);
  // A null payload passes here and ends below as a missing e-mail.
  if (!claims || !(claims->is_object() || claims->is_null())) {
    return Fail(Error("passkey: JWT payload is not JSON"));
  }
  std::string email;
  if (claims->is_object()) {
    auto it = claims->find("email");
    if (it != claims->end() && !it->is_null()) {
      if (!it->is_string()) return Fail(Error("passkey: JWT payload is not JSON"));
      email = it->get<std::string>();
    }
  }
  email = std::string(core::TrimSpace(email));
  if (email.empty()) return Fail(Error("passkey: JWT has no email"));
  return email;
}

}  // namespace quarn::passkey
