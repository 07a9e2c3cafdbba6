#pragma once
// The authenticator's side of TOTP enrolment, for tests: RFC 6238 time-based codes over
// HMAC-SHA-256, and the Base32 text in which a portal hands the key out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn::testkit {

// The code for `key` at `unix_time`: `digits` decimal digits, steps of `step` seconds.
std::string Totp(std::string_view key, int64_t unix_time, int digits = 6, int step = 30);

// RFC 4648 Base32, upper case without padding; decoding ignores case, blanks and "=".
std::string Base32Encode(std::string_view bytes);
std::optional<std::string> Base32Decode(std::string_view text);

}  // namespace quarn::testkit
