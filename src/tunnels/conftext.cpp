#include "tunnels/conftext.hpp"

#include <cstddef>
#include <optional>

#include "core/text.hpp"

namespace quarn::tunnels {
namespace {

constexpr size_t npos = std::string_view::npos;

// The white space of the line patterns: blank, tab, LF, CR and FF (no VT).
bool isPatternSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

size_t skipPatternSpace(std::string_view s, size_t i) {
  while (i < s.size() && isPatternSpace(s[i])) ++i;
  return i;
}

// Matches the ASCII `key` at s[i]; returns the end, or npos. Without regard to case,
// "s" also matches U+017F and "k" U+212A, as Unicode simple case folding has it.
size_t matchKey(std::string_view s, size_t i, std::string_view key, bool caseless) {
  for (char k : key) {
    if (i >= s.size()) return npos;
    char c = s[i];
    if (c == k) {
      ++i;
      continue;
    }
    if (!caseless) return npos;
    char lk = asciiLower(k);
    if (asciiLower(c) == lk && lk >= 'a' && lk <= 'z') {
      ++i;
    } else if (lk == 's' && s.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else if (lk == 'k' && s.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else {
      return npos;
    }
  }
  return i;
}

// One match of "^\s*KEY\s*=\s*(.+?)\s*$" (multi-line, "." not matching LF) that begins
// at line start p. `value` is the captured text; `end` where the match ends.
struct Match {
  std::string_view value;
  size_t end;
};

// Tries the line start p. On failure `resume` is the position after which the next line
// start may match (every line start up to it leads to the same failure).
std::optional<Match> matchValueLine(std::string_view s, size_t p, std::string_view key,
                                    bool caseless, size_t& resume) {
  size_t i = skipPatternSpace(s, p);
  resume = i;
  size_t j = matchKey(s, i, key, caseless);
  if (j == npos) return std::nullopt;
  j = skipPatternSpace(s, j);
  if (j >= s.size() || s[j] != '=') return std::nullopt;
  size_t q = j + 1;
  size_t r = skipPatternSpace(s, q);
  if (r < s.size()) {
    size_t line_end = s.find('\n', r);
    if (line_end == npos) line_end = s.size();
    size_t cap_end = line_end;
    while (cap_end > r && (s[cap_end - 1] == ' ' || s[cap_end - 1] == '\t' ||
                           s[cap_end - 1] == '\r' || s[cap_end - 1] == '\f')) {
      --cap_end;
    }
    // The trailing "\s*$" takes the longest run of white space that ends at a line end.
    size_t t = skipPatternSpace(s, cap_end);
    size_t end = s.size();
    if (t < s.size()) end = s.rfind('\n', t - 1);
    return Match{s.substr(r, cap_end - r), end};
  }
  // Only white space follows "=": the value is the last character that is not a LF.
  for (size_t m = s.size(); m > q; --m) {
    if (s[m - 1] != '\n') return Match{s.substr(m - 1, 1), s.size()};
  }
  resume = s.size();
  return std::nullopt;
}

// Calls `f` with every match in order; stops when `f` returns false.
template <class F>
void forEachValue(std::string_view s, std::string_view key, bool caseless, F f) {
  size_t p = 0;
  while (p <= s.size()) {
    size_t resume = p;
    if (auto m = matchValueLine(s, p, key, caseless, resume)) {
      if (!f(m->value)) return;
      if (m->end >= s.size()) return;
      p = m->end + 1;  // the match ends at a LF
      continue;
    }
    size_t nl = s.find('\n', resume);
    if (nl == npos) return;
    p = nl + 1;
  }
}

std::string firstValue(std::string_view s, std::string_view key, bool caseless) {
  std::string out;
  forEachValue(s, key, caseless, [&](std::string_view v) {
    out = std::string(core::TrimSpace(v));
    return false;
  });
  return out;
}

// "(?m)^\s*PrivateKey\s*=": the key in exact case.
bool hasPrivateKeyLine(std::string_view s) {
  size_t p = 0;
  while (p <= s.size()) {
    size_t i = skipPatternSpace(s, p);
    size_t j = matchKey(s, i, "PrivateKey", false);
    if (j != npos) {
      j = skipPatternSpace(s, j);
      if (j < s.size() && s[j] == '=') return true;
    }
    size_t nl = s.find('\n', i);
    if (nl == npos) return false;
    p = nl + 1;
  }
  return false;
}

// White space as the tunnel start script trims a key: the POSIX space class (VT
// included) and, in a Unicode locale, Unicode white space.
bool isKeySpace(char32_t r) { return r == '\v' || core::IsSpace(r); }

std::string_view trimKeySpace(std::string_view s) { return core::TrimFunc(s, isKeySpace); }

// The start script reads each line with NUL bytes dropped, cuts it at the first "#",
// takes what stands before the first "=", trims it and compares it without regard to
// case. A line without "=" is a key of its own.
bool isHookLine(std::string_view raw) {
  std::string line;
  line.reserve(raw.size());
  for (char c : raw) {
    if (c != '\0') line.push_back(c);
  }
  std::string_view v(line);
  v = v.substr(0, v.find('#'));
  v = v.substr(0, v.find('='));
  v = trimKeySpace(v);
  for (std::string_view hook : {"PreUp", "PostUp", "PreDown", "PostDown"}) {
    if (core::EqualFold(v, hook)) return true;
  }
  return false;
}

constexpr size_t kLabelRunes = 40;
constexpr size_t kMaxLabelLine = 64 * 1024;

bool isFileNameSeparator(char32_t r) { return r == '_' || r == '-' || core::IsSpace(r); }

// Go's filepath.Base.
std::string_view baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != npos) path.remove_prefix(slash + 1);
  if (path.empty()) return "/";
  return path;
}

bool hasSuffixFold(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         core::EqualFoldAscii(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace

std::vector<std::string> KeyValues(std::string_view text, std::string_view key) {
  std::vector<std::string> out;
  forEachValue(text, key, true, [&](std::string_view v) {
    out.emplace_back(core::TrimSpace(v));
    return true;
  });
  return out;
}

std::string ReplaceKeyValues(
    std::string_view text, std::string_view key,
    const std::function<std::optional<std::string>(std::string_view value)>& replace) {
  std::string out;
  size_t done = 0;
  forEachValue(text, key, true, [&](std::string_view v) {
    std::string_view value = core::TrimSpace(v);
    if (auto with = replace(value)) {
      auto at = static_cast<size_t>(value.data() - text.data());
      out.append(text.substr(done, at - done));
      out += *with;
      done = at + value.size();
    }
    return true;
  });
  out.append(text.substr(done));
  return out;
}

bool IsValid(std::string_view text) {
  return text.find("[Interface]") != npos && text.find("[Peer]") != npos && hasPrivateKeyLine(text);
}

std::string Label(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    pos = nl == npos ? text.size() : nl + 1;
    if (line.size() >= kMaxLabelLine) return "";
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::TrimSpace(line);
    if (line.empty()) continue;
    if (line.front() != '#') return "";
    std::string_view rest = core::TrimSpace(line.substr(1));
    size_t eq = rest.find('=');
    if (eq == npos) continue;
    if (!core::EqualFold(core::TrimSpace(rest.substr(0, eq)), "Name")) continue;
    return NormalizeLabel(rest.substr(eq + 1));
  }
  return "";
}

std::string PrivateKeyValue(std::string_view text) { return firstValue(text, "PrivateKey", false); }

std::string EndpointHostPort(std::string_view text) { return firstValue(text, "Endpoint", true); }

std::string EndpointHost(std::string_view text) {
  std::string v = EndpointHostPort(text);
  size_t colon = v.rfind(':');
  if (colon != npos && colon > 0 && v.find(']') == npos) return v.substr(0, colon);
  return v;
}

bool IsHome(std::string_view text, std::string_view home_node_id) {
  if (!home_node_id.empty()) return true;
  if (core::HasPrefix(core::UnicodeLower(EndpointHost(text)), "home-")) return true;
  std::string first = firstValue(text, "Address", true);
  std::string_view rest(first);
  while (true) {
    size_t comma = rest.find(',');
    if (core::HasPrefix(core::TrimSpace(rest.substr(0, comma)), "10.99.77.")) return true;
    if (comma == npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

bool HasScriptHook(std::string_view text) {
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == npos ? text.size() : nl;
    if (isHookLine(text.substr(pos, end - pos))) return true;
    if (nl == npos) return false;
    pos = nl + 1;
  }
  return false;
}

namespace {

// Control characters and the bidirectional overrides and isolates, which could show a
// name other than the one stored (a NUL ends it in the window, U+202E reverses it).
bool droppedFromLabel(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string NormalizeLabel(std::string_view text) {
  std::string kept;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = core::DecodeRune(text, i);
    if (!droppedFromLabel(r)) core::AppendUtf8(kept, r);
    i += n;
  }
  std::string_view t = core::TrimSpace(kept);
  std::string cut;
  size_t runes = 0;
  for (size_t i = 0; i < t.size() && runes < kLabelRunes; ++runes) {
    auto [r, n] = core::DecodeRune(t, i);
    core::AppendUtf8(cut, r);
    i += n;
  }
  return std::string(core::TrimSpace(cut));
}

std::string LabelFromFileName(std::string_view path) {
  std::string_view name = baseName(path);
  if (name == "." || name == "/") return "";
  if (hasSuffixFold(name, ".quarn")) {
    name.remove_suffix(6);
  } else if (hasSuffixFold(name, ".conf")) {
    name.remove_suffix(5);
  }
  if (name.size() >= 6 && core::EqualFoldAscii(name.substr(0, 6), "quarn_")) name.remove_prefix(6);
  std::string joined;
  size_t i = 0;
  size_t piece = 0;
  auto flush = [&](size_t end) {
    if (end > piece) {
      if (!joined.empty()) joined.push_back(' ');
      joined.append(name.substr(piece, end - piece));
    }
  };
  while (i < name.size()) {
    auto [r, n] = core::DecodeRune(name, i);
    if (isFileNameSeparator(r)) {
      flush(i);
      piece = i + n;
    }
    i += n;
  }
  flush(name.size());
  return NormalizeLabel(joined);
}

std::string ImportLabel(std::string_view name, std::string_view file_name,
                        const std::function<std::string()>& fallback) {
  if (std::string n = NormalizeLabel(name); !n.empty()) return n;
  if (std::string f = LabelFromFileName(file_name); !f.empty()) return f;
  return fallback ? fallback() : std::string();
}

}  // namespace quarn::tunnels
