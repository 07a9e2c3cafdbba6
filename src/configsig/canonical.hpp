#pragma once
// The text rules shared by the signature checks, the card reader and the v2 assembler.
// White space here is core::IsSignatureSpace (Unicode White_Space without U+0085, plus
// U+FEFF). Pure functions; safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace quarn::configsig {

inline constexpr std::string_view kSignaturePrefix = "# quarn-signature:";
inline constexpr size_t kMaxInput = 65536;

bool isSpace(char32_t r);
std::string_view trimSpace(std::string_view s);
std::string_view trimLeftSpace(std::string_view s);
std::string_view trimRightSpace(std::string_view s);
// Splits at runs of white space.
std::vector<std::string_view> fields(std::string_view s);
// The views above and below point into their argument: none takes a temporary string.
template <core::TemporaryString T>
std::string_view trimSpace(T&&) = delete;
template <core::TemporaryString T>
std::string_view trimLeftSpace(T&&) = delete;
template <core::TemporaryString T>
std::string_view trimRightSpace(T&&) = delete;
template <core::TemporaryString T>
std::vector<std::string_view> fields(T&&) = delete;
// Case-insensitive ASCII prefix test.
bool hasPrefixFold(std::string_view s, std::string_view prefix);

// CR LF, then lone CR, become LF.
std::string normalizeNewlines(std::string_view s);
// A line whose trimmed form begins with "# quarn-signature:".
bool isSignatureLine(std::string_view line);
// The lower-case name of a section header line, or nullopt for any other line.
std::optional<std::string> sectionName(std::string_view line);
// The text after "PrivateKey" when the line is a key line ("PrivateKey" or
// "PrivateKey.pub", any ASCII case, then optional white space and "=").
std::optional<std::string_view> afterKeyName(std::string_view line);
template <core::TemporaryString T>
std::optional<std::string_view> afterKeyName(T&&) = delete;
// A key line of a text split at LF: its index, the section it stands in ("" before the
// first header) and what follows "PrivateKey" on it.
struct KeyLine {
  size_t index = 0;
  std::string section;
  std::string_view after;
};
std::vector<KeyLine> keyLines(const std::vector<std::string_view>& lines);
// The trimmed value after the first "=" when it is non-empty and holds no white space.
std::optional<std::string_view> privateKeyValue(std::string_view after_name);
template <core::TemporaryString T>
std::optional<std::string_view> privateKeyValue(T&&) = delete;
// The canonical body of already normalised text: signature lines dropped, trailing white
// space cut from every line, empty lines at both ends dropped, joined with LF.
std::string canonicalize(std::string_view normalized);

// normalizeNewlines, then canonicalize.
std::string CanonicalBody(std::string_view text);
// The canonical body with its one [Interface] PrivateKey line replaced by
// "PrivateKey.pub = <public key>"; otherwise the rejection kNoSinglePrivateKey.
Result<std::string> CommitPrivateKey(std::string_view canonical_body);

// The Base64 X25519 public key of a Base64 private key: valid only for 44 characters of
// strict Base64 giving 32 bytes.
std::optional<std::string> x25519Public(std::string_view private_key);
inline std::optional<std::string> PublicKey(std::string_view private_key) {
  return x25519Public(private_key);
}

// Splits at LF.
std::vector<std::string_view> splitLF(std::string_view s);
template <core::TemporaryString T>
std::vector<std::string_view> splitLF(T&&) = delete;
std::string joinLF(const std::vector<std::string_view>& lines);

}  // namespace quarn::configsig
