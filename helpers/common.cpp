/*
 * Runs the system's network tools (ip, nft, wg or awg, systemctl) from argument lists and reads
 * their output to decide what to add or take away. Steps that must succeed go through Tool or
 * ToolOutput, which turn a failed exit into an error; removals go through quiet or Quietly, whose
 * callers carry on either way. Apart from one flag file, the kernel's own rule list is the record:
 * it is read as JSON into PolicyRule values, matched against the form the add commands produce,
 * and only then deleted. ResetEnvironment has to run before any tool does, or the caller's PATH
 * still applies.
 */
#include "common.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/context.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "core/text.hpp"

namespace quarn::helpers {
void ResetEnvironment() {
  // Clearing comes first; after the setenv calls it would wipe them too.
  clearenv();
  // The client's own list: a tool is taken from where the client would take it.
  setenv("PATH", core::kSystemSearchPath, 1);
  setenv("LC_ALL", "C", 1);
}

std::optional<core::IpAddr> CanonicalAddress(std::string_view word) {
  auto addr = core::IpAddr::Parse(word);
  // The round trip leaves one accepted spelling per address: "2001:DB8::5" parses but prints as
  // "2001:db8::5", so it is refused.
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
  // argv must hold at least the tool's name, since argv[0] is read here on failure.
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
  // Entries in this folder are symbolic links, and lstat asks about the link itself without
  // following it.
  return ::lstat((std::string("/sys/class/net/") + kTunnelIface).c_str(), &st) == 0;
}

std::optional<unsigned> TunnelTable() {
  auto out = ToolOutput({TunnelTool(), "show", kTunnelIface, "fwmark"});
  if (!out) return std::nullopt;
  std::string_view t = core::TrimSpace(*out);
  if (core::HasPrefix(t, "0x")) t.remove_prefix(2);
  unsigned v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  // The whole text must be a non-zero hex number: "0xca6c" gives 51820, while the "off" printed
  // for an unset mark fails to parse and gives none.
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
        // A failing delete is the normal way out: ip exits non-zero once no rule is left at this
        // priority. Without IPv6 the first -6 call fails and ends the loop the same way.
        if (!r || r->exit_code != 0) break;
      }
    }
  }
}

std::string ResolvconfName(std::string_view interface_order) {
  for (std::string_view line : core::SplitLines(interface_order)) {
    std::string_view entry = core::TrimSpace(line);
    // A lone "*" has no name before it, so at least two characters are needed.
    if (entry.size() < 2 || entry.back() != '*') continue;
    std::string_view name = entry.substr(0, entry.size() - 1);
    bool plain = std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
    // A pattern such as "tun+([0-9])*" is not plain and the search goes on, so a following "eth*"
    // gives "eth.quarn".
    if (plain) return fmt::format("{}.{}", name, kTunnelIface);
  }
  return kTunnelIface;
}

bool HaveIPv6() {
  struct stat st {};
  return ::stat("/proc/sys/net/ipv6", &st) == 0;
}

std::vector<PolicyRule> ParsePolicyRules(std::string_view json) {
  std::vector<PolicyRule> out;
  auto parsed = core::ParseJson(json);
  if (!parsed || !parsed->is_array()) return out;
  for (const core::Json& j : *parsed) {
    if (!j.is_object()) continue;
    auto prio = j.find("priority");
    if (prio == j.end() || !prio->is_number_unsigned()) continue;
    PolicyRule r;
    r.priority = prio->get<unsigned>();
    // Each key has to be accounted for. One that no branch knows, or whose value has an unexpected
    // type, reaches the last branch and clears `plain`, which keeps rules with, say, "srclen" or
    // "fwmask" out of reach of the removals.
    for (auto it = j.begin(); it != j.end(); ++it) {
      const std::string& key = it.key();
      if (key == "priority" || key == "protocol") continue;
      // Only the key's presence counts; ip writes it with a null value.
      if (key == "not") {
        r.invert = true;
      } else if (key == "src" && it->is_string() && it->get<std::string>() == "all") {
        // from all: no source selector
      } else if (key == "table" && it->is_string()) {
        r.table = it->get<std::string>();
      } else if (key == "suppress_prefixlen" && it->is_number_integer()) {
        r.suppressPrefix = it->get<int>();
      } else if (key == "fwmark" && it->is_string()) {
        std::string_view t = it->get_ref<const std::string&>();
        unsigned v = 0;
        if (core::HasPrefix(t, "0x")) t.remove_prefix(2);
        auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
        if (t.empty() || ec != std::errc() || end != t.data() + t.size()) {
          r.plain = false;
        } else {
          r.mark = v;
        }
      } else {
        r.plain = false;
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<PolicyRule> PolicyRules(const char* family) {
  auto out = ToolOutput({"ip", "-j", family, "rule", "show"});
  if (!out) return {};
  return ParsePolicyRules(*out);
}

namespace {

bool quiet(const std::vector<std::string>& argv) {
  auto r = core::RunAny(Context::Background(), argv);
  return r && r->exit_code == 0;
}

std::vector<const char*> families() {
  std::vector<const char*> out{"-4"};
  if (HaveIPv6()) out.push_back("-6");
  return out;
}

// "not fwmark T table T" at `prio`: a tunnel's rule of our making.
bool tunnelRule(const PolicyRule& r, unsigned prio) {
  // The test of r.mark must stay ahead of the comparison that reads it. Mark and table have to be
  // the same number: mark 0xca8e goes with table "51854".
  return r.priority == prio && r.plain && r.invert && r.mark && !r.suppressPrefix &&
         r.table == std::to_string(*r.mark);
}

// "table main suppress_prefixlength 0" at `prio`.
bool mainRule(const PolicyRule& r, unsigned prio) {
  // An absent suppressPrefix does not equal 0, so the rule must really carry the option.
  return r.priority == prio && r.plain && !r.invert && !r.mark && r.table == "main" &&
         r.suppressPrefix == 0;
}

// Add and delete share one word list, so a delete names exactly what the add put in. The table
// number serves as the mark too.
std::vector<std::string> tunnelRuleArgs(const char* verb, const char* family, unsigned table,
                                        unsigned prio) {
  return {"ip",
          family,
          "rule",
          verb,
          "not",
          "fwmark",
          std::to_string(table),
          "table",
          std::to_string(table),
          "priority",
          std::to_string(prio)};
}

// Suppressing prefix length 0 makes the lookup ignore main's default routes and keep its narrower
// ones.
std::vector<std::string> mainRuleArgs(const char* verb, const char* family, unsigned prio) {
  return {"ip",
          family,
          "rule",
          verb,
          "table",
          "main",
          "suppress_prefixlength",
          "0",
          "priority",
          std::to_string(prio)};
}

// Takes away each tunnel rule of our form at `tunnel_prio`, what `routes` names for its
// table, and for each a main rule of our form at `main_prio`: a start puts the tunnel
// rule in first, so no main rule of ours is ever without it.
void removeRuleSets(const char* family, unsigned tunnel_prio, unsigned main_prio,
                    const std::function<void(unsigned)>& routes) {
  const std::vector<PolicyRule> rules = PolicyRules(family);
  // How many main rules may go, one per tunnel rule found. With one tunnel rule and two matching
  // main rules, one main rule stays.
  int mains = 0;
  for (const PolicyRule& r : rules) {
    if (!tunnelRule(r, tunnel_prio)) continue;
    (void)quiet(tunnelRuleArgs("del", family, *r.mark, tunnel_prio));
    routes(*r.mark);
    ++mains;
  }
  for (const PolicyRule& r : rules) {
    if (mains > 0 && mainRule(r, main_prio)) {
      (void)quiet(mainRuleArgs("del", family, main_prio));
      --mains;
    }
  }
}

}  // namespace

void Quietly(const std::vector<std::string>& argv) {
  core::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  (void)core::RunAny(Context::Background(), argv, opts);
}

std::optional<unsigned> FreeTable(unsigned first) {
  std::vector<PolicyRule> rules;
  for (const char* family : families()) {
    auto some = PolicyRules(family);
    rules.insert(rules.end(), some.begin(), some.end());
  }
  for (unsigned t = first; t <= first + 1000; ++t) {
    const std::string name = std::to_string(t);
    // The number will serve as both table and mark, so a rule using it as either rules it out.
    bool taken = std::any_of(rules.begin(), rules.end(),
                             [&](const PolicyRule& r) { return r.table == name || r.mark == t; });
    for (const char* family : families()) {
      if (taken) break;
      // A table that does not exist answers with an error and no routes.
      auto r = core::RunAny(Context::Background(), {"ip", family, "route", "show", "table", name});
      // The exit status is not looked at: empty output means free, and only a call that gave no
      // result counts as taken.
      taken = !r || !core::TrimSpace(r->out).empty();
    }
    if (!taken) return t;
  }
  return std::nullopt;
}

void RemoveXrayRules() {
  for (const char* family : families()) {
    removeRuleSets(family, kXrayRuleTunnel, kXrayRuleMain, [family](unsigned table) {
      const std::string t = std::to_string(table);
      // The interface's own go with it; the refusal stays until taken.
      (void)quiet({"ip", family, "route", "del", "default", "dev", kTunnelIface, "table", t});
      // The string_view makes this compare text; two plain char pointers would compare addresses.
      if (std::string_view(family) == "-6") {
        (void)quiet({"ip", "-6", "route", "del", "unreachable", "default", "table", t});
      }
    });
  }
}

void RemoveXrayConnmark() {
  (void)quiet({"nft", "delete", "table", "inet", kXrayNftTable});
  if (core::Exists(kXraySrcValidMarkFlag)) {
    // The flag goes only after the write succeeded, so a failed write leaves the record for a
    // later call.
    if (core::WriteFileMode(kSrcValidMark, "0\n", 0644)) {
      (void)core::RemoveIfExists(kXraySrcValidMarkFlag);
    }
  }
}

void RemoveXrayRoutes() {
  RemoveXrayRules();
  RemoveXrayConnmark();
}

Status RefuseIPv6(unsigned table) {
  // Holds the delete for each step that succeeded. If the third step fails, the main rule is taken
  // back first, then the tunnel rule; on success the list is dropped without running.
  Undo undo;
  auto step = [&](const std::vector<std::string>& add, std::vector<std::string> del) -> Status {
    if (auto s = Tool(add); !s) {
      undo.Run();
      return s;
    }
    undo.Push([del = std::move(del)] { Quietly(del); });
    return {};
  };
  const std::string t = std::to_string(table);
  // The rules first: a start cut short leaves the tunnel rule, by which the way down
  // finds the rest.
  if (auto s = step(tunnelRuleArgs("add", "-6", table, kRefuse6Tunnel),
                    tunnelRuleArgs("del", "-6", table, kRefuse6Tunnel));
      !s) {
    return s;
  }
  if (auto s =
          step(mainRuleArgs("add", "-6", kRefuse6Main), mainRuleArgs("del", "-6", kRefuse6Main));
      !s) {
    return s;
  }
  // A table with no matching route lets the lookup go on to the next rule, so the refusal takes
  // hold only with this route.
  return step({"ip", "-6", "route", "add", "unreachable", "default", "table", t},
              {"ip", "-6", "route", "del", "unreachable", "default", "table", t});
}

void ReleaseIPv6() {
  if (!HaveIPv6()) return;
  // No table number is needed from the caller: it is read from the mark of each refusal rule still
  // in place.
  removeRuleSets("-6", kRefuse6Tunnel, kRefuse6Main, [](unsigned table) {
    (void)quiet(
        {"ip", "-6", "route", "del", "unreachable", "default", "table", std::to_string(table)});
  });
}

bool XrayUnitActive() {
  if (core::LookPath("systemctl").empty()) return false;
  core::RunOptions opts;
  opts.timeout = std::chrono::seconds(5);
  auto r =
      core::RunAny(Context::Background(), {"systemctl", "is-active", "--quiet", kXrayUnit}, opts);
  // is-active exits with zero only for an active unit, so an unknown unit and a call without a
  // result both read as not running.
  return r && r->exit_code == 0;
}

}  // namespace quarn::helpers
