#pragma once
// The failure of a service call answered with an error status, and the predicates the
// screens choose their texts by. Callers decide by status and code, never by text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace quarn::api {

// A call refused before anything was sent: an id that cannot stand in a request path.
inline constexpr Sentinel kBadPathID{"api: not a service id"};

struct Error {
  std::string Method;  // "GET", "POST", "DELETE"
  std::string Path;    // relative path as requested, with its query
  int Status = 0;
  std::string Code;     // top-level "code" of a JSON error body when it is a string
  std::string Message;  // top-level "message" when it is a string, trimmed

  // "api GET me/locations: 404"; the code and message are not part of it.
  std::string Text() const;
  bool operator==(const Error&) const = default;
};

// The error as a quarn::Error carrying the record (found again with Find).
quarn::Error ToError(Error e);
// The api::Error in `err` or in any error it wraps; nullptr when there is none.
const Error* Find(const quarn::Error& err);

// The status of an error that is itself an api::Error; 0 otherwise (a wrapped one too).
int StatusOf(const quarn::Error& err);
// Code and message of the api::Error; both empty without one.
std::pair<std::string, std::string> AuthError(const quarn::Error& err);
bool IsAccountBlocked(const quarn::Error& err);   // 403, or code "error.auth.account_blocked"
bool IsNotFound(const quarn::Error& err);         // 404
bool IsPasskeyNotFound(const quarn::Error& err);  // 404 after a passkey sign-in
bool IsUnauthorized(const quarn::Error& err);     // 401
bool IsForbidden(const quarn::Error& err);        // 403
// The service's message when the code is "error.contact.message_too_short".
std::optional<std::string> MessageTooShort(const quarn::Error& err);
// The code (possibly empty) of a 404.
std::optional<std::string> NotFoundCode(const quarn::Error& err);

// Top-level "code" of a JSON object body when it is a string, untrimmed; else "".
std::string ErrorCode(std::string_view body);
// Top-level "message" of a JSON object body when it is a string, trimmed; else "".
std::string ErrorMessage(std::string_view body);
std::string stringField(std::string_view body, std::string_view key);

}  // namespace quarn::api
