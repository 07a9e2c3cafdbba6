/*
 * Cleans typed codes and authenticator secrets character by character, not byte by byte, and holds
 * small rules for timing and phases. CleanCode and AutoSubmit both start from visible(), so spaces
 * and invisible marks affect neither. GroupKey builds on CopyKey, so the key shown differs from
 * the one copied only by its spaces. Text that is not a six-digit code is passed on cleaned, not
 * refused.
 */
#include "gateway/codeentry.hpp"

#include <glib.h>

#include "core/text.hpp"

namespace quarn::gateway {

namespace {

// Covers the typographic dashes U+2010 to U+2015 and the minus sign U+2212, which pasted text
// often has in place of "-".
bool isDash(char32_t r) { return r == U'-' || (r >= 0x2010 && r <= 0x2015) || r == 0x2212; }

// Format characters include the zero-width space and the marks for text direction.
bool isInvisible(char32_t r) {
  return core::IsSpace(r) || g_unichar_type(static_cast<gunichar>(r)) == G_UNICODE_FORMAT;
}

// Maps both Arabic-Indic blocks by their distance from zero: U+0663 becomes "3". Other characters
// come back unchanged.
char32_t asciiDigit(char32_t r) {
  if (r >= 0x0660 && r <= 0x0669) return U'0' + (r - 0x0660);
  if (r >= 0x06F0 && r <= 0x06F9) return U'0' + (r - 0x06F0);
  return r;
}

// The text without invisible characters, with other digits as ASCII digits when asked.
std::u32string visible(std::string_view text, bool map_digits) {
  std::u32string out;
  for (char32_t r : core::DecodeUtf8(text)) {
    if (isInvisible(r)) continue;
    out.push_back(map_digits ? asciiDigit(r) : r);
  }
  return out;
}

}  // namespace

bool IsSixDigits(std::string_view text) {
  // The size counts bytes, so three two-byte digits pass here and are stopped by the loop.
  if (text.size() != 6) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

CleanedCode CleanCode(std::string_view text) {
  std::u32string base = visible(text, true);
  // Both forms are built in one pass, because only the complete text shows which is needed:
  // "123-456" gives 123456, while "ab12-cd34" keeps its dash.
  std::u32string digits;
  std::u32string dashed;
  for (char32_t r : base) {
    if (isDash(r)) {
      dashed.push_back(U'-');
    } else {
      digits.push_back(r);
      dashed.push_back(r);
    }
  }
  std::string compact = core::EncodeUtf8(digits);
  if (IsSixDigits(compact)) return {compact, true};
  return {core::EncodeUtf8(dashed), false};
}

bool AutoSubmit(std::string_view text) {
  if (!CleanCode(text).SixDigits) return false;
  std::u32string typed = visible(text, false);
  // Positions count visible characters, so a leading space does not move the dash. "123-456" has
  // "4" at index 4 and is sent; "1234-56" has the dash there and waits.
  if (typed.size() < 5) return true;
  // Four characters and a dash start a longer code written in groups of four.
  return !isDash(typed[4]);
}

std::string CopyKey(std::string_view secret) {
  std::u32string kept;
  for (char32_t r : core::DecodeUtf8(secret)) {
    if (core::IsSpace(r) || r == U'-') continue;
    kept.push_back(r);
  }
  return core::UnicodeUpper(core::EncodeUtf8(kept));
}

std::string GroupKey(std::string_view secret) {
  std::u32string key = core::DecodeUtf8(CopyKey(secret));
  std::u32string out;
  for (size_t i = 0; i < key.size(); ++i) {
    // The space goes in front of a new group, so none trails: ten characters become groups of 4, 4
    // and 2.
    if (i != 0 && i % 4 == 0) out.push_back(U' ');
    out.push_back(key[i]);
  }
  return core::EncodeUtf8(out);
}

int SecondsLeft(std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  auto mod = secs % 30;
  // The remainder is negative for times before 1970; this brings it back to 0 to 29.
  if (mod < 0) mod += 30;
  return static_cast<int>(30 - mod);
}

std::chrono::minutes StaleWindow(bool stay_connected) {
  return stay_connected ? std::chrono::minutes(10) : std::chrono::minutes(4);
}

bool Snapshot::BlocksConnected() const {
  // The case labels name the enum although a member is also called Phase, since only types and
  // namespaces are looked up before "::".
  switch (Phase) {
    case Phase::PhaseChecking:
    case Phase::PhaseVerify:
    case Phase::PhaseUnreachable:
      return true;
    case Phase::PhaseStay:
      return !StayAuthorized;
    default:
      return false;
  }
}

}  // namespace quarn::gateway
