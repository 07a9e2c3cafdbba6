#pragma once
// RFC 3339 and HTTP dates.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::core {

using WallTime = std::chrono::system_clock::time_point;

// "2006-01-02T15:04:05Z" or with an offset, with or without a fraction.
Result<WallTime> ParseRfc3339(std::string_view text);
// Whole seconds in UTC with "Z".
std::string FormatRfc3339Utc(WallTime t);
// Whole seconds in the local offset, "Z" when the offset is zero.
std::string FormatRfc3339Local(WallTime t);
// With nanoseconds (trailing zeros dropped), UTC.
std::string FormatRfc3339NanoUtc(WallTime t);
// IMF-fixdate, RFC 850 and asctime forms.
std::optional<WallTime> ParseHttpDate(std::string_view text);

}  // namespace quarn::core
