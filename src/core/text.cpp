/*
 * Holds UTF-8 decoding, trimming, splitting, case mapping, Base64, hex and quoting as free
 * functions with no shared state. The UTF-8 walks go through DecodeRune and step by the length it
 * returns; a broken byte comes back as U+FFFD with length 1, so a walk always moves forward and
 * bad input never ends it by itself. That length is also what tells a broken byte from a real
 * U+FFFD, which takes three bytes. Both Base64 decoders run CheckStd before DecodeCheckedStd, and
 * the URL form is first rewritten into the standard alphabet so that one check serves both.
 */
#include "core/text.hpp"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

namespace quarn::core {

namespace {

bool IsCont(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the rune ending exactly at s.size(); {U+FFFD, 1} when the tail is not one.
std::pair<char32_t, size_t> DecodeLastRune(std::string_view s) {
  // Needs a non-empty s, since n - 1 would wrap around on an empty one; TrimRightFunc tests for
  // that before each call.
  size_t n = s.size();
  if (static_cast<unsigned char>(s[n - 1]) < 0x80) return {s[n - 1], 1};
  // A sequence has at most four bytes, so the backward search never goes past n - 4.
  size_t lim = n >= 4 ? n - 4 : 0;
  size_t start = n - 1;
  while (start > lim && IsCont(static_cast<unsigned char>(s[start]))) --start;
  // Decoding forward from the candidate lead byte applies the same validity rules as a
  // left-to-right walk.
  auto [r, len] = DecodeRune(s, start);
  // The rune must end at the last byte. For E2 80 80 80 the search stops at E2, which decodes to
  // three bytes, and 0 + 3 != 4, so only the last 80 is reported, as a broken byte.
  if (start + len != n) return {kReplacementChar, 1};
  return {r, len};
}

}  // namespace

// The lead byte fixes the length, the payload bits and the allowed range of the second byte; later
// bytes each add six bits. E2 82 AC starts with r = 2, becomes 0x82 after the second byte and
// 0x20AC after the third.
std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  size_t left = s.size() - i;
  unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  // Length 1, however many bytes looked plausible, makes the caller retry at the very next byte,
  // so a cut-off F0 9F 98 yields three U+FFFD.
  constexpr std::pair<char32_t, size_t> kBad{kReplacementChar, 1};
  size_t len;
  char32_t r;
  // Ranges of the second byte exclude overlong forms, surrogates and > U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    r = c & 0x0F;
    // After E0 a second byte below A0 would encode something under U+0800; after ED one above 9F
    // would give a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    r = c & 0x07;
    // After F0 a second byte below 90 would encode something under U+10000; after F4 one above 8F
    // would pass U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // Reached by stray continuation bytes, C0, C1 and F5 to FF.
    return kBad;
  }
  // Must come before p[1] and later bytes are read, or a sequence cut off at the end would be read
  // past the view.
  if (left < len) return kBad;
  if (p[1] < lo || p[1] > hi) return kBad;
  r = (r << 6) | (p[1] & 0x3F);
  for (size_t k = 2; k < len; ++k) {
    if (!IsCont(p[k])) return kBad;
    r = (r << 6) | (p[k] & 0x3F);
  }
  return {r, len};
}

bool IsValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Both tests are needed: a correctly encoded U+FFFD gives the same rune but with length 3.
    if (r == kReplacementChar && len == 1) return false;
    i += len;
  }
  return true;
}

std::u32string DecodeUtf8(std::string_view s) {
  std::u32string out;
  // Each rune uses at least one byte, so this capacity is enough for the whole text.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    out.push_back(r);
    i += len;
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Values that UTF-8 cannot carry are replaced before a length is chosen, so what is appended is
  // always a well-formed sequence.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // U+00E9 splits into 0xE9 >> 6 = 3, giving C3, and 0xE9 & 0x3F = 0x29, giving A9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

std::string EncodeUtf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t r : s) AppendUtf8(out, r);
  return out;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Each broken byte grows to the three bytes of U+FFFD, so the result can be longer than the
    // input; valid sequences are copied unchanged.
    if (len == 1 && r == kReplacementChar) {
      AppendUtf8(out, r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

size_t Utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    // Runes from U+10000 up need a surrogate pair; a broken byte counts as one unit, like the
    // U+FFFD that stands for it.
    n += r >= 0x10000 ? 2 : 1;
    i += len;
  }
  return n;
}

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsSignatureSpace(char32_t r) {
  // Has to precede the IsSpace call, which accepts U+0085.
  if (r == 0x85) return false;
  if (r == 0xFEFF) return true;
  return IsSpace(r);
}

bool IsAsciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::vector<std::string> Owned(const std::vector<std::string_view>& views) {
  // The iterator pair builds one string per view, copying the characters, so the result no longer
  // depends on the viewed buffer.
  return {views.begin(), views.end()};
}

std::string_view TrimLeftFunc(std::string_view s, RunePredicate is_trimmed) {
  while (!s.empty()) {
    // The predicate sees U+FFFD for a broken byte, so one that accepts U+FFFD would also strip
    // broken bytes, one at a time.
    auto [r, len] = DecodeRune(s, 0);
    if (!is_trimmed(r)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view TrimRightFunc(std::string_view s, RunePredicate is_trimmed) {
  while (!s.empty()) {
    // Taking a whole rune from the end keeps the cut on a rune boundary; a broken tail loses one
    // byte at most per round.
    auto [r, len] = DecodeLastRune(s);
    if (!is_trimmed(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view TrimFunc(std::string_view s, RunePredicate is_trimmed) {
  return TrimRightFunc(TrimLeftFunc(s, is_trimmed), is_trimmed);
}

std::vector<std::string_view> FieldsFunc(std::string_view s, RunePredicate is_separator) {
  std::vector<std::string_view> out;
  // npos means that no field is open; otherwise this is the byte offset where the current field
  // began.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    if (is_separator(r)) {
      // Only an open field is emitted, so leading, trailing and repeated separators produce no
      // empty entries.
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // A field that runs to the end of the text has no separator to close it.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view TrimSpace(std::string_view s) { return TrimFunc(s, IsSpace); }

std::vector<std::string_view> Fields(std::string_view s) { return FieldsFunc(s, IsSpace); }

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  // A text with n newlines gives n + 1 pieces, so one that ends in a newline gets a final empty
  // piece.
  for (;;) {
    size_t nl = s.find('\n');
    if (nl == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }

bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

namespace {
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool IsAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Re-encodes each mapped rune, so the byte length may change. Broken bytes reach f as U+FFFD and
// are written out as its three bytes unless f maps it elsewhere.
template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = DecodeRune(s, i);
    AppendUtf8(out, f(r));
    i += len;
  }
  return out;
}

// Two runes are one under simple folding. Dotted and dotless i fold only to
// themselves (their mappings to i/I are special-casing, not folding).
bool FoldEqual(char32_t a, char32_t b) {
  // Must stay ahead of the next test, which would otherwise make U+0130 and U+0131 unequal even to
  // themselves.
  if (a == b) return true;
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  // Either direction alone misses pairs: final sigma and capital sigma meet only in upper case,
  // the Kelvin sign and k only in lower case.
  return g_unichar_tolower(a) == g_unichar_tolower(b) ||
         g_unichar_toupper(a) == g_unichar_toupper(b);
}
}  // namespace

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Lowering ASCII never changes the byte count, so different sizes cannot match. Bytes from 0x80
  // up must be identical.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string UnicodeLower(std::string_view s) {
  // ASCII text needs no decoding, and the bytewise mapping gives the same result.
  if (IsAscii(s)) return AsciiLower(s);
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(g_unichar_tolower(r)); });
}

std::string UnicodeUpper(std::string_view s) {
  if (IsAscii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(g_unichar_toupper(r)); });
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Each side keeps its own offset because folded partners can differ in length: the Kelvin sign
  // takes three bytes, k takes one. Sizes therefore cannot be compared up front.
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, la] = DecodeRune(a, i);
    auto [rb, lb] = DecodeRune(b, j);
    if (!FoldEqual(ra, rb)) return false;
    i += la;
    j += lb;
  }
  // Both texts must be used up, or a proper prefix such as "ab" would equal "abc".
  return i == a.size() && j == b.size();
}

namespace {

// '=' gives -1 like any foreign character, which is how CheckStd refuses padding in the middle.
int StdValue(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

Error Base64Error(size_t at) {
  return Error(fmt::format("base64: illegal data at input byte {}", at));
}

std::string EncodeStd(std::string_view bytes) {
  if (bytes.empty()) return "";
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. One byte needs 4 * 1 + 1 = 5, and the resize then drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// `text` uses the standard alphabet with padding and has been checked to be strict.
std::string DecodeCheckedStd(std::string_view text) {
  if (text.empty()) return "";
  std::string out(text.size() / 4 * 3, '\0');
  // Returns -1 on malformed text, which would become a huge size in the resize below; hence the
  // need for a prior check.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // For "/w==" three bytes are decoded and two belong to padding, leaving one.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Strict check of standard-alphabet text: padding to a multiple of four, '=' only at
// the end, and the bits a short final group leaves unused all zero.
Status CheckStd(std::string_view text) {
  if (text.size() % 4 != 0) {
    // Whole groups are scanned first so that an earlier bad character is the one reported;
    // otherwise the error points at the start of the incomplete group, byte 4 for "aGVsbG8".
    size_t at = text.size() - text.size() % 4;
    for (size_t i = 0; i < at; ++i) {
      if (StdValue(text[i]) < 0) return std::unexpected(Base64Error(i));
    }
    return std::unexpected(Base64Error(at));
  }
  size_t n = text.size();
  size_t pad = 0;
  // At most two '=' count as padding. In "====" the first two are then examined as data and
  // refused at byte 0.
  if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < n - pad; ++i) {
    if (StdValue(text[i]) < 0) return std::unexpected(Base64Error(i));
  }
  // Two characters carry 12 bits for one byte, so the low four of the second must be zero; B is 1,
  // so "AB==" fails at byte 1. Accepting it would let several texts decode to the same bytes.
  if (pad == 2 && (StdValue(text[n - 3]) & 0x0F) != 0) return std::unexpected(Base64Error(n - 3));
  // Three characters carry 18 bits for two bytes, leaving two unused.
  if (pad == 1 && (StdValue(text[n - 2]) & 0x03) != 0) return std::unexpected(Base64Error(n - 2));
  return {};
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return EncodeStd(bytes); }

Result<std::string> Base64Decode(std::string_view text) {
  if (auto ok = CheckStd(text); !ok) return std::unexpected(ok.error());
  return DecodeCheckedStd(text);
}

std::string Base64UrlEncode(std::string_view bytes, bool pad) {
  std::string out = EncodeStd(bytes);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  if (!pad) {
    while (!out.empty() && out.back() == '=') out.pop_back();
  }
  return out;
}

Result<std::string> Base64UrlDecode(std::string_view text, bool pad) {
  // Map to the standard alphabet, refusing the standard-only characters.
  std::string std_text(text);
  // Characters are replaced one for one, so i is also the position in the caller's text and can go
  // into the error.
  for (size_t i = 0; i < std_text.size(); ++i) {
    char& c = std_text[i];
    // Tested before the mapping, after which a '+' from the input would look the same as one made
    // from '-'.
    if (c == '+' || c == '/') return Fail(Base64Error(i));
    if (c == '-') c = '+';
    if (c == '_') c = '/';
    // An '=' in the input must be refused here, before padding is added below and hides where it
    // came from.
    if (c == '=' && !pad) return Fail(Base64Error(i));
  }
  if (!pad) {
    // A lone leftover character holds six bits, too few for a byte. Remainders of 2 and 3 get two
    // and one '=': "_w" becomes "/w==".
    if (std_text.size() % 4 == 1) return Fail(Base64Error(std_text.size() - 1));
    while (std_text.size() % 4 != 0) std_text.push_back('=');
  }
  // With pad set nothing was added, so missing padding fails here on the length.
  if (auto ok = CheckStd(std_text); !ok) return std::unexpected(ok.error());
  return DecodeCheckedStd(std_text);
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char b : bytes) {
    // char may be signed, and a negative value shifted right would index before the table.
    auto u = static_cast<unsigned char>(b);
    out.push_back(kDigits[u >> 4]);
    out.push_back(kDigits[u & 0x0F]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size() / 2);
  // Writing the bound as i + 1 avoids the wrap of size() - 1 on empty text and leaves an odd last
  // character for the check below.
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = value(text[i]);
    int lo = value(text[i + 1]);
    // The high digit is tested first so the leftmost bad byte is named. The width of 4 includes
    // the 0x prefix, giving 0x0a rather than 0xa.
    if (hi < 0) return Failf("hex: invalid byte {:#04x}", static_cast<unsigned char>(text[i]));
    if (lo < 0) {
      return Failf("hex: invalid byte {:#04x}", static_cast<unsigned char>(text[i + 1]));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  // Comes after the pairs, so a bad byte anywhere takes precedence over the odd length: "abz"
  // reports 0x7a, "abc" the length.
  if (text.size() % 2 != 0) {
    if (value(text.back()) < 0) {
      return Failf("hex: invalid byte {:#04x}", static_cast<unsigned char>(text.back()));
    }
    return Fail(Error("hex: odd length"));
  }
  return out;
}

namespace {

// Go's strconv.IsPrint over the ranges that matter for error texts.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The mask matches the last two code points of every plane, such as U+FFFE and U+1FFFF, which
  // are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE || r > 0x10FFFF) return false;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    if (r == kReplacementChar && n == 1) {
      // Uses the original byte, since r holds only the replacement; i must not have advanced yet.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += n;
      continue;
    }
    // Advances before the switch because each continue there goes straight to the next round of
    // the for loop, which has no step of its own.
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (IsPrintRune(r)) {
      AppendUtf8(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += "\"";
  return out;
}

}  // namespace quarn::core
