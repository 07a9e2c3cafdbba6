/*
 * Reduces profile text to the canonical form that signatures cover and finds the private key lines
 * in it. CanonicalBody turns line ends into LF, drops signature lines, and trims line ends and
 * outer blank lines; splitLF and keyLines then work on that result. CommitPrivateKey replaces the
 * single private key with its public key, the reverse of what assembling a template does. Many
 * results are views into the caller's text, which must outlive them.
 */
#include "configsig/canonical.hpp"

#include "configsig/errors.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace quarn::configsig {

bool isSpace(char32_t r) { return core::IsSignatureSpace(r); }

std::string_view trimLeftSpace(std::string_view s) {
  return core::TrimLeftFunc(s, core::IsSignatureSpace);
}

std::string_view trimRightSpace(std::string_view s) {
  return core::TrimRightFunc(s, core::IsSignatureSpace);
}

std::string_view trimSpace(std::string_view s) { return core::TrimFunc(s, core::IsSignatureSpace); }

std::vector<std::string_view> fields(std::string_view s) {
  return core::FieldsFunc(s, core::IsSignatureSpace);
}

bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  // The size test comes first so that a shorter string fails instead of being compared by its
  // part.
  return s.size() >= prefix.size() && core::EqualFoldAscii(s.substr(0, prefix.size()), prefix);
}

std::string normalizeNewlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair so it counts once: "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool isSignatureLine(std::string_view line) {
  return trimSpace(line).starts_with(kSignaturePrefix);
}

std::optional<std::string> sectionName(std::string_view line) {
  std::string_view t = trimSpace(line);
  // "[]" is too short to name a section, while "[ ]" passes and gives an empty name.
  if (t.size() <= 2 || t.front() != '[' || t.back() != ']') return std::nullopt;
  std::string_view inside = t.substr(1, t.size() - 2);
  // Refuses an inner bracket, so "[a]b]" is an ordinary line and the section before it goes on.
  if (inside.find(']') != std::string_view::npos) return std::nullopt;
  return core::UnicodeLower(trimSpace(inside));
}

std::optional<std::string_view> afterKeyName(std::string_view line) {
  std::string_view t = trimLeftSpace(line);
  if (!hasPrefixFold(t, "PrivateKey")) return std::nullopt;
  // 10 is the length of "PrivateKey". The result keeps a ".pub" suffix, so callers can tell the
  // forms apart: "PrivateKey.pub = x" gives ".pub = x", and "PrivateKeys = x" gives nothing.
  std::string_view after = t.substr(10);
  std::string_view rest = after;
  if (hasPrefixFold(rest, ".pub")) rest = rest.substr(4);
  if (!trimLeftSpace(rest).starts_with('=')) return std::nullopt;
  return after;
}

std::optional<std::string_view> privateKeyValue(std::string_view after_name) {
  // Cuts at the first "=", so the padding at the end of a Base64 key stays in the value.
  size_t eq = after_name.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view v = trimSpace(after_name.substr(eq + 1));
  if (v.empty()) return std::nullopt;
  size_t i = 0;
  while (i < v.size()) {
    // White space may take several bytes in UTF-8, so the value is checked by character and not by
    // byte.
    auto [r, n] = core::DecodeRune(v, i);
    if (isSpace(r)) return std::nullopt;
    i += n;
  }
  return v;
}

std::vector<std::string_view> splitLF(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      // The piece after the last LF is kept even when empty: "a\n" gives "a" and "", and an empty
      // text gives one empty line. joinLF thus restores the input exactly.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string joinLF(const std::vector<std::string_view>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

std::string canonicalize(std::string_view normalized) {
  std::vector<std::string_view> lines;
  for (std::string_view line : splitLF(normalized)) {
    // Signature lines are dropped wherever they stand, not just at the top.
    if (isSignatureLine(line)) continue;
    lines.push_back(trimRightSpace(line));
  }
  // Lines are already trimmed, so those holding nothing but blanks count as empty here. If all are
  // empty, first meets last and the result is "".
  size_t first = 0;
  while (first < lines.size() && lines[first].empty()) ++first;
  size_t last = lines.size();
  while (last > first && lines[last - 1].empty()) --last;
  return joinLF(std::vector<std::string_view>(lines.begin() + first, lines.begin() + last));
}

std::vector<KeyLine> keyLines(const std::vector<std::string_view>& lines) {
  std::vector<KeyLine> out;
  // Stays empty until the first header, so a key line above any section matches no named one.
  std::string section;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (auto name = sectionName(lines[i])) {
      section = *name;
      continue;
    }
    if (auto after = afterKeyName(lines[i])) out.push_back({i, section, *after});
  }
  return out;
}

std::string CanonicalBody(std::string_view text) { return canonicalize(normalizeNewlines(text)); }

Result<std::string> CommitPrivateKey(std::string_view canonical_body) {
  std::vector<std::string_view> lines = splitLF(canonical_body);
  size_t key_lines = 0;
  size_t at = 0;
  std::optional<std::string> public_key;
  for (const KeyLine& k : keyLines(lines)) {
    // Counting before the other checks refuses a second key line whatever it holds.
    if (++key_lines > 1) return Fail(Rejection(kNoSinglePrivateKey));
    if (k.section != "interface" || hasPrefixFold(k.after, ".pub")) {
      return Fail(Rejection(kNoSinglePrivateKey));
    }
    auto value = privateKeyValue(k.after);
    if (!value) return Fail(Rejection(kNoSinglePrivateKey));
    public_key = x25519Public(*value);
    if (!public_key) return Fail(Rejection(kNoSinglePrivateKey));
    at = k.index;
  }
  // Catches a body without any key line; past this point public_key is set.
  if (key_lines != 1) return Fail(Rejection(kNoSinglePrivateKey));
  std::string replacement = "PrivateKey.pub = " + *public_key;
  // The vector stores a view, so replacement has to live until joinLF has copied it.
  lines[at] = replacement;
  return joinLF(lines);
}

std::optional<std::string> x25519Public(std::string_view private_key) {
  if (private_key.size() != 44) return std::nullopt;
  auto raw = core::Base64Decode(private_key);
  if (!raw || raw->size() != 32) return std::nullopt;
  auto pub = core::X25519PublicFromPrivate(*raw);
  // Wiped before the result is looked at, so the decoded key is cleared on failure as well.
  core::WipeString(*raw);
  if (!pub) return std::nullopt;
  return core::Base64Encode(*pub);
}

}  // namespace quarn::configsig
