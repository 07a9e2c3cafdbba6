/*
 * Reads from a profile's text whether its tunnel takes all IPv4 but not all IPv6, and adds or
 * removes the two hook lines for that case. Deciding and editing are separate: `withIPv6Refusal`
 * does not ask `refusesIPv6`, so the caller has to.
 */
#include "vpn/ipv6refusal.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "vpn/helpers.hpp"

namespace quarn::vpn {
namespace {

std::string refuseLine() { return fmt::format("PostUp = {} refuse-ipv6", StandbyHelperPath()); }
// The way down goes on even when the helper has gone meanwhile.
std::string releaseLine() {
  return fmt::format("PreDown = {} release-ipv6 || true", StandbyHelperPath());
}

// Compares the whole trimmed line, so a user's own hook that runs the same helper with other words
// is left alone.
bool ourLine(std::string_view line) {
  line = core::TrimSpace(line);
  return line == refuseLine() || line == releaseLine();
}

}  // namespace

bool refusesIPv6(std::string_view profile) {
  bool all4 = false;
  bool all6 = false;
  for (std::string_view line : core::SplitLines(profile)) {
    line = line.substr(0, line.find('#'));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (!core::EqualFoldAscii(core::TrimSpace(line.substr(0, eq)), "AllowedIPs")) continue;
    for (std::string_view item :
         core::FieldsFunc(line.substr(eq + 1), [](char32_t c) { return c == ','; })) {
      item = core::TrimSpace(item);
      size_t slash = item.find('/');
      if (slash == std::string_view::npos || core::TrimSpace(item.substr(slash + 1)) != "0") {
        continue;
      }
      auto addr = core::IpAddr::Parse(core::TrimSpace(item.substr(0, slash)));
      if (!addr) continue;
      (addr->Is4() ? all4 : all6) = true;
    }
  }
  return all4 && !all6;
}

std::string withIPv6Refusal(std::string_view profile) {
  std::vector<std::string_view> lines = core::SplitLines(profile);
  // One of the two lines is enough to count as already done.
  if (std::any_of(lines.begin(), lines.end(), ourLine)) return std::string(profile);
  const std::string refuse = refuseLine();
  const std::string release = releaseLine();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (core::EqualFoldAscii(core::TrimSpace(lines[i]), "[Interface]")) {
      auto at = lines.begin() + static_cast<std::ptrdiff_t>(i) + 1;
      // The views point into `refuse` and `release`, which must live until the join.
      lines.insert(at, {refuse, release});
      return fmt::format("{}", fmt::join(lines, "\n"));
    }
  }
  return std::string(profile);
}

std::string stripIPv6Refusal(std::string_view profile) {
  std::vector<std::string_view> lines = core::SplitLines(profile);
  if (std::none_of(lines.begin(), lines.end(), ourLine)) return std::string(profile);
  std::erase_if(lines, ourLine);
  return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace quarn::vpn
