/*
 * Sentinels for how the browser side of a ceremony can fail; callers tell them apart with
 * Error::Is, not by text.
 */
#pragma once
#include "core/error.hpp"

namespace quarn::passkey {

inline constexpr Sentinel kCancelled{"passkey: cancelled"};
inline constexpr Sentinel kBrowserError{"passkey: the browser reported an error"};
inline constexpr Sentinel kMismatch{"passkey: the credential does not match this request"};
inline constexpr Sentinel kTimedOut{"passkey: timed out waiting for the browser"};

}  // namespace quarn::passkey
