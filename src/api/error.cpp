/*
 * Carries a failed service call inside the general error type and answers questions about it.
 * ToError attaches the record; the predicates get it back through Find, which also looks into
 * wrapped errors, and fall back to a neutral answer when there is none. The body readers at the
 * end extract code and message.
 */
#include "api/error.hpp"

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quarn::api {

std::string Error::Text() const { return fmt::format("api {} {}: {}", Method, Path, Status); }

quarn::Error ToError(Error e) {
  // Built first, because the record is moved from in the next statement.
  std::string text = e.Text();
  return quarn::Error::WithPayload(std::move(text), std::move(e));
}

const Error* Find(const quarn::Error& err) { return err.As<Error>(); }

int StatusOf(const quarn::Error& err) {
  const Error* own = err.As<Error>();
  // As also searches the causes, so a wrapper yields the very pointer its cause yields. Equal
  // pointers mean the record belongs further down, and the result is 0.
  const Error* wrapped = err.Cause() ? err.Cause()->As<Error>() : nullptr;
  return own != nullptr && own != wrapped ? own->Status : 0;
}

std::pair<std::string, std::string> AuthError(const quarn::Error& err) {
  if (const Error* e = Find(err)) return {e->Code, e->Message};
  return {};
}

bool IsAccountBlocked(const quarn::Error& err) {
  const Error* e = Find(err);
  return e != nullptr && (e->Status == 403 || e->Code == "error.auth.account_blocked");
}

bool IsNotFound(const quarn::Error& err) {
  const Error* e = Find(err);
  return e != nullptr && e->Status == 404;
}

bool IsPasskeyNotFound(const quarn::Error& err) { return IsNotFound(err); }

bool IsUnauthorized(const quarn::Error& err) {
  const Error* e = Find(err);
  return e != nullptr && e->Status == 401;
}

bool IsForbidden(const quarn::Error& err) {
  const Error* e = Find(err);
  return e != nullptr && e->Status == 403;
}

std::optional<std::string> MessageTooShort(const quarn::Error& err) {
  const Error* e = Find(err);
  if (e == nullptr || e->Code != "error.contact.message_too_short") return std::nullopt;
  return e->Message;
}

std::optional<std::string> NotFoundCode(const quarn::Error& err) {
  const Error* e = Find(err);
  if (e == nullptr || e->Status != 404) return std::nullopt;
  return e->Code;
}

std::string stringField(std::string_view body, std::string_view key) {
  auto j = core::ParseJson(body);
  // Text that does not parse, or a top-level array, counts as having no such field.
  if (!j || !j->is_object()) return "";
  auto it = j->find(std::string(key));
  if (it == j->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::string ErrorCode(std::string_view body) { return stringField(body, "code"); }

std::string ErrorMessage(std::string_view body) {
  return std::string(core::TrimSpace(stringField(body, "message")));
}

}  // namespace quarn::api
