#pragma once
// Checks of the browser's credential against the request it answers, and the code the
// window shows so the user can match the browser page to this ceremony. Pure.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "passkey/flow.hpp"

namespace quarn::passkey {

// The first six hex digits of SHA-256(state), upper case.
std::string VerificationCode(std::string_view state);

// The credential's client data must carry the options' challenge, the ceremony kind of
// `mode` and an allowed origin (the built-in list when `origins` is empty); otherwise
// kMismatch.
Status CheckClientData(const Mode& mode, std::string_view options, std::string_view credential,
                       const std::vector<std::string>& origins);

// Trailing "=" cut, then unpadded base64url, else unpadded standard base64.
Result<std::string> b64url(std::string_view text);
// Both decode, the first is not empty, and the bytes are equal.
bool sameChallenge(std::string_view a, std::string_view b);

// The production and QA web-client origins ("https://host", no path).
std::vector<std::string> BuiltInOrigins();

}  // namespace quarn::passkey
