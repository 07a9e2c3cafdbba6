#include "common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/context.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quarn::helpers {
void ResetEnvironment() {
  clearenv();
  // The client's own list: a tool is taken from where the client would take it.
  setenv("PATH", core::kSystemSearchPath, 1);
  setenv("LC_ALL", "C", 1);
}

std::optional<core::IpAddr> CanonicalAddress(std::string_view word) {
  auto addr = core::IpAddr::Parse(word);
  if (!addr || addr->IsUnspecified() || addr->String() != word) return std::nullopt;
  return addr;
}

namespace {

// A failed exit names the tool, so the complaint says which step failed.
Error named(const std::string& tool, const Error& err) {
  return err.Is(core::kExitStatus) ? Error::Wrap(tool, err) : err;
}

}  // namespace

Status Tool(const std::vector<std::string>& argv, const std::optional<std::string>& input) {
  core::RunOptions opts;
  opts.capture = false;
  opts.input = input;
  opts.timeout = std::chrono::seconds(30);
  auto r = core::Run(Context::Background(), argv, opts);
  if (!r) return Fail(named(argv[0], r.error()));
  return {};
}

Result<std::string> ToolOutput(const std::vector<std::string>& argv) {
  core::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  auto r = core::Run(Context::Background(), argv, opts);
  if (!r) return Fail(named(argv[0], r.error()));
  return r->out;
}

Status LoadNft(const std::string& script) { return Tool({"nft", "-f", "-"}, script); }

void Complain(std::string_view helper, std::string_view text) {
  std::fputs(fmt::format("{}: {}\n", helper, text).c_str(), stderr);
}

std::string TunnelTool() { return core::LookPath("awg").empty() ? "wg" : "awg"; }

bool TunnelExists() {
  struct stat st {};
  return ::lstat((std::string("/sys/class/net/") + kTunnelIface).c_str(), &st) == 0;
}

std::optional<unsigned> TunnelTable() {
  auto out = ToolOutput({TunnelTool(), "show", kTunnelIface, "fwmark"});
  if (!out) return std::nullopt;
  std::string_view t = core::TrimSpace(*out);
  if (core::HasPrefix(t, "0x")) t.remove_prefix(2);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size() || v == 0) return std::nullopt;
  return v;
}

void RemoveStandbyRules() {
  for (const char* family : {"-4", "-6"}) {
    for (const char* prio : {kStandbyToTunnel, kStandbyMain}) {
      // One rule per call; a bounded loop in case of many addresses.
      for (int i = 0; i < 64; ++i) {
        auto r =
            core::RunAny(Context::Background(), {"ip", family, "rule", "del", "priority", prio});
        if (!r || r->exit_code != 0) break;
      }
    }
  }
}

std::string ResolvconfName(std::string_view interface_order) {
  for (std::string_view line : core::SplitLines(interface_order)) {
    std::string_view entry = core::TrimSpace(line);
    if (entry.size() < 2 || entry.back() != '*') continue;
    std::string_view name = entry.substr(0, entry.size() - 1);
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    if (plain) return fmt::format("{}.{}", name, kTunnelIface);
  }
  return kTunnelIface;
}

bool HaveIPv6() {
  struct stat st {};
  return ::stat("/proc/sys/net/ipv6", &st) == 0;
}

void RemoveXrayRoutes() {
  auto quiet = [](const std::vector<std::string>& argv) {
    auto r = core::RunAny(Context::Background(), argv);
    return r && r->exit_code == 0;
  };
  std::vector<const char*> families{"-4"};
  if (HaveIPv6()) families.push_back("-6");
  for (const char* family : families) {
    for (const char* prio : {kXrayRuleMain, kXrayRuleTunnel}) {
      // A start that died half-way may have left more than one.
      for (int i = 0; i < 8 && quiet({"ip", family, "rule", "del", "priority", prio}); ++i) {
      }
    }
    (void)quiet({"ip", family, "route", "flush", "table", kXrayTable});
  }
  (void)quiet({"nft", "delete", "table", "inet", kXrayNftTable});
  if (core::Exists(kXraySrcValidMarkFlag)) {
    if (core::WriteFileMode(kSrcValidMark, "0\n", 0644)) {
      (void)core::RemoveIfExists(kXraySrcValidMarkFlag);
    }
  }
}

bool XrayUnitActive() {
  if (core::LookPath("systemctl").empty()) return false;
  core::RunOptions opts;
  opts.timeout = std::chrono::seconds(5);
  auto r =
      core::RunAny(Context::Background(), {"systemctl", "is-active", "--quiet", kXrayUnit}, opts);
  return r && r->exit_code == 0;
}

}  // namespace quarn::helpers
