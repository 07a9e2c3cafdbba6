#pragma once
// Text helpers: UTF-8, white space, case, Base64 and hex.
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn::core {

inline constexpr char32_t kReplacementChar = 0xFFFD;

bool IsValidUtf8(std::string_view s);
// Decodes one code point at s[i]; invalid bytes give U+FFFD with length 1.
// Returns {rune, byte length}; i must be < s.size().
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i);
std::u32string DecodeUtf8(std::string_view s);
void AppendUtf8(std::string& out, char32_t r);
std::string EncodeUtf8(std::u32string_view s);
// Invalid sequences replaced by U+FFFD.
std::string ToValidUtf8(std::string_view s);
// Number of UTF-16 code units of the text.
size_t Utf16Length(std::string_view s);

// Go's unicode.IsSpace: \t \n \v \f \r, space, U+0085, U+00A0 and the Unicode White_Space set.
bool IsSpace(char32_t r);
// Unicode White_Space without U+0085, plus U+FEFF (the signature checks' set).
bool IsSignatureSpace(char32_t r);
// RE2's ASCII \s: \t \n \f \r and space.
bool IsAsciiSpace(char c);

// A std::string about to die. The helpers below return views into their argument; given a
// temporary they return copies instead, which outlive the statement (and a view made of
// such a copy is what the dangling-handle check reports).
template <class T>
concept TemporaryString = !std::is_reference_v<T> && std::same_as<std::remove_cv_t<T>, std::string>;
std::vector<std::string> Owned(const std::vector<std::string_view>& views);

// Trims runes for which `is_trimmed` holds from the start, the end, or both ends. An
// invalid byte counts as U+FFFD.
using RunePredicate = bool (*)(char32_t);
std::string_view TrimLeftFunc(std::string_view s, RunePredicate is_trimmed);
std::string_view TrimRightFunc(std::string_view s, RunePredicate is_trimmed);
std::string_view TrimFunc(std::string_view s, RunePredicate is_trimmed);
template <TemporaryString T>
std::string TrimLeftFunc(T&& s, RunePredicate is_trimmed) {
  return std::string(TrimLeftFunc(std::string_view(s), is_trimmed));
}
template <TemporaryString T>
std::string TrimRightFunc(T&& s, RunePredicate is_trimmed) {
  return std::string(TrimRightFunc(std::string_view(s), is_trimmed));
}
template <TemporaryString T>
std::string TrimFunc(T&& s, RunePredicate is_trimmed) {
  return std::string(TrimFunc(std::string_view(s), is_trimmed));
}
// Splits on runs of runes for which `is_separator` holds.
std::vector<std::string_view> FieldsFunc(std::string_view s, RunePredicate is_separator);
template <TemporaryString T>
std::vector<std::string> FieldsFunc(T&& s, RunePredicate is_separator) {
  return Owned(FieldsFunc(std::string_view(s), is_separator));
}
// Trims IsSpace runes on both ends.
std::string_view TrimSpace(std::string_view s);
template <TemporaryString T>
std::string TrimSpace(T&& s) {
  return std::string(TrimSpace(std::string_view(s)));
}
// Splits on runs of IsSpace.
std::vector<std::string_view> Fields(std::string_view s);
template <TemporaryString T>
std::vector<std::string> Fields(T&& s) {
  return Owned(Fields(std::string_view(s)));
}
// Splits on "\n" (a trailing "\r" stays on the line); an empty text gives one empty line.
std::vector<std::string_view> SplitLines(std::string_view s);
template <TemporaryString T>
std::vector<std::string> SplitLines(T&& s) {
  return Owned(SplitLines(std::string_view(s)));
}
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);

std::string AsciiLower(std::string_view s);
bool EqualFoldAscii(std::string_view a, std::string_view b);
// Per-code-point simple case mapping (no ß -> SS).
std::string UnicodeLower(std::string_view s);
std::string UnicodeUpper(std::string_view s);
// Go's strings.EqualFold (simple case folding).
bool EqualFold(std::string_view a, std::string_view b);

// Standard Base64 with padding. Decoding is strict: padding required, unused bits zero,
// no white space.
std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet; `pad` chooses padding on encode; decode accepts exactly that form.
std::string Base64UrlEncode(std::string_view bytes, bool pad);
Result<std::string> Base64UrlDecode(std::string_view text, bool pad);
std::string HexEncode(std::string_view bytes);
Result<std::string> HexDecode(std::string_view text);

// Go's %q: double-quoted, with \", \\, \a \b \f \n \r \t \v, \xNN for invalid bytes and
// other ASCII controls, \uNNNN or \UNNNNNNNN for other runes that do not print.
std::string Quote(std::string_view s);

}  // namespace quarn::core
