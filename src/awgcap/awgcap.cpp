/*
 * Decides from two version texts whether the AmneziaWG tools and kernel module have the versions a
 * feature needs. The tools' output first goes through ToolsVersion, which cuts the number out of
 * it; the module's text is checked as it is. Both end in majorMinor, and a reader that fails gives
 * an empty text, which has no dot and so counts as a no.
 */
#include "awgcap/awgcap.hpp"

#include <charconv>

#include "awgcap/hooks.hpp"
#include "core/text.hpp"

namespace quarn::awgcap {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Decimal integer with an optional sign, nothing else.
std::optional<long long> Atoi(std::string_view s) {
  // std::from_chars takes a leading '-' but no '+', so one '+' is dropped beforehand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows in ec, trailing text in end: "1beta" stops at the 'b' and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

bool Probes::Supports31() const {
  // Calling an empty std::function throws, so both are checked before either runs.
  if (!Tools || !Module) return false;
  if (!Is31(ToolsVersion(Tools()))) return false;
  return Is31(Module());
}

bool Probes::SupportsTiming() const {
  if (!Tools || !Module) return false;
  if (!IsAtLeast30(ToolsVersion(Tools()))) return false;
  return IsAtLeast30(Module());
}

Probes DefaultProbes() { return Probes{toolsOutput, moduleVersion}; }
bool Supports31() { return DefaultProbes().Supports31(); }
bool SupportsTiming() { return DefaultProbes().SupportsTiming(); }

std::string ToolsVersion(std::string_view out) {
  static constexpr std::string_view kName = "amneziawg-tools";
  // A name without a usable version after it does not end the search; the next occurrence is
  // tried.
  for (size_t at = out.find(kName); at != std::string_view::npos; at = out.find(kName, at + 1)) {
    size_t i = at + kName.size();
    size_t spaces = i;
    while (i < out.size() && core::IsAsciiSpace(out[i])) ++i;
    if (i == spaces) continue;
    if (i < out.size() && out[i] == 'v') ++i;
    size_t start = i;
    while (i < out.size() && IsDigit(out[i])) ++i;
    if (i == start) continue;
    int parts = 0;
    // A dot counts when a digit follows it: "3.1." gives "3.1", while "3." has no second part and
    // is passed over.
    while (i + 1 < out.size() && out[i] == '.' && IsDigit(out[i + 1])) {
      ++i;
      while (i < out.size() && IsDigit(out[i])) ++i;
      ++parts;
    }
    if (parts == 0) continue;
    return std::string(out.substr(start, i - start));
  }
  return "";
}

std::optional<std::pair<long long, long long>> majorMinor(std::string_view v) {
  v = core::TrimSpace(v);
  if (!v.empty() && v.front() == 'v') v.remove_prefix(1);
  size_t dot = v.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = v.substr(dot + 1);
  auto major = Atoi(v.substr(0, dot));
  // Without a second dot find gives npos and substr keeps the whole rest; "3.1.2" leaves "1.2",
  // then "1".
  auto minor = Atoi(rest.substr(0, rest.find('.')));
  if (!major || !minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

bool Is31(std::string_view version) {
  auto mm = majorMinor(version);
  return mm && mm->first == 3 && mm->second == 1;
}

bool IsAtLeast30(std::string_view version) {
  auto mm = majorMinor(version);
  return mm && mm->first == 3;
}

std::string commandOutput(const std::vector<std::string>& argv) {
  auto out = hooks().run(argv, hooks().command_limit);
  return out ? std::move(*out) : std::string();
}

std::string toolsOutput() {
  std::string awg = hooks().look_path("awg");
  if (awg.empty()) return "";
  return commandOutput({awg, "--version"});
}

std::string moduleVersion() {
  // A readable file settles the answer even when it is blank; modinfo is for a file that cannot be
  // read.
  if (auto text = hooks().read_file(hooks().module_version_file)) {
    return std::string(core::TrimSpace(*text));
  }
  for (const char* name : {"modinfo", "/usr/sbin/modinfo", "/sbin/modinfo"}) {
    std::string path = hooks().look_path(name);
    if (path.empty()) continue;
    // The first modinfo found is final: if it fails, the answer is "" and the later paths are not
    // tried.
    return std::string(core::TrimSpace(commandOutput({path, "-F", "version", "amneziawg"})));
  }
  return "";
}

}  // namespace quarn::awgcap
