#pragma once
// Pure helpers around code fields: cleaning typed or pasted codes, sending early, showing
// and copying an authenticator secret. No state; any thread.
#include <chrono>
#include <string>
#include <string_view>

#include "gateway/mfa.hpp"

namespace quarn::gateway {

// A typed or pasted code after cleaning.
struct CleanedCode {
  std::string Code;
  // Code is exactly six ASCII digits.
  bool SixDigits = false;
};
// Drops invisible characters, maps Arabic-Indic digits to ASCII; without dashes a
// six-digit code gives {digits, true}; otherwise {text with dashes as "-", false}.
CleanedCode CleanCode(std::string_view text);
// Whether a typed code is complete enough to send without a button.
bool AutoSubmit(std::string_view text);
// Exactly six ASCII digits.
bool IsSixDigits(std::string_view text);
// The secret for the clipboard: no white space or "-", upper case.
std::string CopyKey(std::string_view secret);
// CopyKey in groups of four separated by one space.
std::string GroupKey(std::string_view secret);
// Seconds left in the current 30-second authenticator period, 1 to 30.
int SecondsLeft(std::chrono::system_clock::time_point now);
// How long a silent gateway connection is tolerated.
std::chrono::minutes StaleWindow(bool stay_connected);

}  // namespace quarn::gateway
