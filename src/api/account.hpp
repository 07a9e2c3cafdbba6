#pragma once
// Helpers of the account and sign-in endpoints.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::api {

enum class AuthBusyKind {
  AuthBusyNone = 0,         // not a 429 answer
  AuthBusyCodeSent = 1,     // 429 with "error.auth.otp_busy": a code was already sent
  AuthBusyRateLimited = 2,  // any other 429
};
AuthBusyKind AuthBusy(const quarn::Error& err);

// At least 20 UTF-16 code units after trimming, and at least 4 words.
bool ContactLongEnough(std::string_view message);

// A 404 without a code: the service does not have the route.
bool routeMissing(const quarn::Error& err);
// The text parses as a JSON object.
bool isJSONObject(std::string_view raw);
// The raw JSON value compacted as it is (key order and numbers kept), with "<", ">",
// "&", U+2028 and U+2029 escaped inside strings; an error when it is not valid JSON.
Result<std::string> compactRaw(std::string_view raw);

}  // namespace quarn::api
