/*
 * Looks for an active host firewall in a fixed order (ufw, firewalld, iptables, nftables) and
 * makes the first one found let the node's UDP port in. Commands go through a runner passed as an
 * argument, so the same decisions work on real tools or on scripted answers. A rule that gets
 * added is recorded in a marker file, and removal later reads that marker to know which tool,
 * port, zone or interface to undo. A port found open already is reported without writing a marker.
 */
#include "node/firewall.hpp"

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "node/selfcheck.hpp"
#include "node/server.hpp"
#include "node/state.hpp"

namespace quarn::node {
namespace {

// Bounds the delete loop, which would not end if a runner kept reporting success.
constexpr int kMaxDeletes = 8;

std::string trimmed(std::string_view s) { return std::string(core::TrimSpace(s)); }

std::string errText(const CombinedOutput& r) { return r.error ? r.error->Text() : ""; }

// Takes the rule by value, so the same arguments can follow -C, -I or -D without the caller's copy
// changing.
std::vector<std::string> withAction(const std::string& action, std::vector<std::string> rule) {
  rule.insert(rule.begin(), action);
  return rule;
}

// Deletes every copy of the rule, as far as the tool lets us.
void deleteIptablesRule(const FwRunner& run, const std::string& iface, int64_t port) {
  // Each -D takes out one matching copy, and the first failure ends the loop: two copies take
  // three calls.
  for (int i = 0; i < kMaxDeletes; ++i) {
    if (run("iptables", withAction("-D", iptablesRule(iface, port))).error) break;
  }
}

// An empty zone leaves the arguments alone, and firewall-cmd then works on its default zone.
std::vector<std::string> zoneArgs(const std::string& zone, std::vector<std::string> rest) {
  if (!zone.empty()) rest.insert(rest.begin(), "--zone=" + zone);
  return rest;
}

}  // namespace

CombinedOutput execRunner(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return GetHooks().run_combined(argv);
}

bool haveBin(const std::string& program) { return !GetHooks().look_path(program).empty(); }

std::optional<api::HomeNodeFirewall> ensureFirewall(int64_t port) {
  return ensureLinuxFirewall(execRunner, haveBin, port, defaultWanIface());
}

// The first firewall that is active returns from its own branch, even when adding the rule fails;
// an installed but idle one falls through to the next. Fixed is set only when this call added the
// rule, while Allowed alone means the port was open before.
std::optional<api::HomeNodeFirewall> ensureLinuxFirewall(const FwRunner& run, const FwHave& have,
                                                         int64_t port, const std::string& iface) {
  const std::string portUdp = fmt::format("{}/udp", port);
  api::HomeNodeFirewall r;

  if (have("ufw")) {
    CombinedOutput status = run("ufw", {"status"});
    // The text decides, not just the exit status: "Status: inactive" does not contain "Status:
    // active", so an idle ufw is passed over.
    if (!status.error && status.output.find("Status: active") != std::string::npos) {
      r.Kind = "ufw";
      r.Enabled = true;
      // Returning here leaves the marker as it was: one from an earlier call stays, and a rule the
      // owner made gets none.
      if (ufwAllows(status.output, portUdp)) {
        r.Allowed = true;
        return r;
      }
      CombinedOutput add = run("ufw", {"allow", portUdp, "comment", "Quarn Home"});
      if (add.error) {
        r.Error = fmt::format("ufw allow: {} {}", errText(add), trimmed(add.output));
        return r;
      }
      r.Allowed = r.Fixed = true;
      // The port is open, which is what is asked; without the marker only a disable leaves
      // the rule in place.
      (void)saveMarker("ufw", port, "", "", "");
      return r;
    }
  }

  if (have("firewall-cmd")) {
    CombinedOutput state = run("firewall-cmd", {"--state"});
    if (!state.error && core::TrimSpace(state.output) == "running") {
      r.Kind = "firewalld";
      r.Enabled = true;
      // Stays empty without an interface or when the lookup fails.
      std::string zone;
      if (!iface.empty()) {
        CombinedOutput z = run("firewall-cmd", {"--get-zone-of-interface=" + iface});
        if (!z.error) zone = trimmed(z.output);
      }
      // firewall-cmd answers a query by its exit status, so no error means the port is open.
      if (!run("firewall-cmd", zoneArgs(zone, {"--query-port=" + portUdp})).error) {
        r.Allowed = true;
        return r;
      }
      CombinedOutput add = run("firewall-cmd", zoneArgs(zone, {"--add-port=" + portUdp}));
      if (add.error) {
        r.Error = fmt::format("firewall-cmd --add-port: {} {}", errText(add), trimmed(add.output));
        return r;
      }
      // The runtime rule already lets the port in; the permanent one only outlives a reload.
      (void)run("firewall-cmd", zoneArgs(zone, {"--permanent", "--add-port=" + portUdp}));
      r.Allowed = r.Fixed = true;
      // As for ufw: the port is open, only its later removal needs the marker.
      (void)saveMarker("firewalld", port, "", zone, "");
      return r;
    }
  }

  if (have("iptables")) {
    CombinedOutput rules = run("iptables", {"-S", "INPUT"});
    if (!rules.error && iptablesInputDrops(rules.output)) {
      r.Kind = "iptables";
      r.Enabled = true;
      // The exception follows the default-route interface: the old one's rule goes.
      if (auto old = loadMarker(); old && old->Kind == "iptables" && old->Iface != iface) {
        deleteIptablesRule(run, old->Iface, old->Port);
        // The new rule writes a new marker over it.
        (void)core::RemoveIfExists(GetHooks().paths.FirewallMarker());
      }
      // -C succeeds only when this very rule is in the chain.
      if (!run("iptables", withAction("-C", iptablesRule(iface, port))).error) {
        r.Allowed = true;
        return r;
      }
      // -I puts the rule at the head of INPUT; appended, it could land behind a closing DROP and
      // not be reached.
      CombinedOutput add = run("iptables", withAction("-I", iptablesRule(iface, port)));
      if (add.error) {
        r.Error = fmt::format("iptables -I INPUT: {} {}", errText(add), trimmed(add.output));
        return r;
      }
      r.Allowed = r.Fixed = true;
      // As for ufw: the port is open, only its later removal needs the marker.
      (void)saveMarker("iptables", port, "", "", iface);
      return r;
    }
  }

  if (have("nft")) {
    CombinedOutput ruleset = run("nft", {"list", "ruleset"});
    if (!ruleset.error && nftInputDrops(ruleset.output)) {
      r.Kind = "nft";
      r.Enabled = true;
      // No rule is added here, so Fixed stays unset and no marker is written; the error text tells
      // the owner what to accept.
      r.Allowed = nftAllowsPort(ruleset.output, port);
      if (!r.Allowed) r.Error = "nft input policy drop: add an accept for " + portUdp;
      return r;
    }
  }

  // Also reached when tools are installed but none of them is active or drops input.
  r.Kind = "none";
  r.Allowed = true;
  return r;
}

void removeLinuxFirewall() { removeLinuxFirewall(execRunner); }

// The rules go before the marker, so a run cut short in between can be repeated. Failing commands
// do not keep the marker.
void removeLinuxFirewall(const FwRunner& run) {
  auto m = loadMarker();
  if (!m) return;
  const std::string portUdp = fmt::format("{}/udp", m->Port);
  if (m->Kind == "ufw") {
    // Removing is best effort: a rule the owner deleted by hand is already gone.
    (void)run("ufw", {"delete", "allow", portUdp});
  } else if (m->Kind == "iptables") {
    deleteIptablesRule(run, m->Iface, m->Port);
  } else if (m->Kind == "firewalld") {
    // Best effort, as for ufw: either rule may be gone already.
    (void)run("firewall-cmd", zoneArgs(m->Zone, {"--remove-port=" + portUdp}));
    (void)run("firewall-cmd", zoneArgs(m->Zone, {"--permanent", "--remove-port=" + portUdp}));
  } else {
    // Not ours to undo: the marker stays as it is.
    return;
  }
  // A marker left behind only makes the next removal try again.
  (void)core::RemoveIfExists(GetHooks().paths.FirewallMarker());
}

// Gives nothing for a file that can't be read, isn't a JSON object or has no kind. Other absent
// fields keep their defaults.
std::optional<FwMarker> loadMarker() {
  auto text = readNodeFile(GetHooks().paths.FirewallMarker());
  if (!text) return std::nullopt;
  auto j = core::ParseJson(*text);
  if (!j || !j->is_object()) return std::nullopt;
  FwMarker m;
  long long port = 0;
  core::ReadField(*j, "kind", m.Kind);
  core::ReadField(*j, "port", port);
  core::ReadField(*j, "path", m.Path);
  core::ReadField(*j, "zone", m.Zone);
  core::ReadField(*j, "iface", m.Iface);
  m.Port = port;
  if (m.Kind.empty()) return std::nullopt;
  return m;
}

// A zero port and empty strings are left out, so a ufw marker is just {"kind":"ufw","port":51820}.
// A folder that can't be prepared ends the call before anything is written.
Status saveMarker(const std::string& kind, int64_t port, const std::string& path,
                  const std::string& zone, const std::string& iface) {
  const std::string file = GetHooks().paths.FirewallMarker();
  if (auto dir = privateFolder(core::DirName(file)); !dir) return dir;
  core::Json j = core::Json::object();
  j["kind"] = kind;
  if (port != 0) j["port"] = port;
  core::PutIfNotEmpty(j, "path", path);
  core::PutIfNotEmpty(j, "zone", zone);
  core::PutIfNotEmpty(j, "iface", iface);
  return core::AtomicReplace(file, core::DumpJson(j, false), 0600);
}

// Check, insert and delete must all use this one spelling, because iptables finds a rule by its
// full specification. An empty interface leaves out -i, and the rule then holds for every
// interface.
std::vector<std::string> iptablesRule(const std::string& iface, int64_t port) {
  std::vector<std::string> rule{"INPUT"};
  if (!iface.empty()) {
    rule.push_back("-i");
    rule.push_back(iface);
  }
  for (std::string w : {"-p", "udp", "--dport"}) rule.push_back(w);
  rule.push_back(std::to_string(port));
  rule.push_back("-j");
  rule.push_back("ACCEPT");
  return rule;
}

std::vector<std::string> closedHostIPv6Lines() {
  std::vector<std::string> l;
  // Listed in reverse: each -I goes to the head of the chain, so the finished order is established
  // traffic, pings, then DROP. Listed the other way round, DROP would come first and shut out
  // both. The "|| true" lets the interface go down even if a rule is already gone.
  for (const char* rule : {"-j DROP", "-p ipv6-icmp --icmpv6-type echo-request -j ACCEPT",
                           "-m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"}) {
    l.push_back(fmt::format("PostUp = ip6tables -I INPUT -i %i {}", rule));
    l.push_back(fmt::format("PostDown = ip6tables -D INPUT -i %i {} || true", rule));
  }
  return l;
}

// Judges by the chain's policy or, failing that, by its last rule. That rule counts only if it
// drops or rejects everything, apart from a limit to one interface.
bool iptablesInputDrops(std::string_view text) {
  std::string_view last;
  bool haveLast = false;
  for (std::string_view raw : core::SplitLines(text)) {
    std::string_view line = core::TrimSpace(raw);
    if (line == "-P INPUT DROP" || line == "-P INPUT REJECT") return true;
    // The tunnel's own rules for its clients say nothing of the host's firewall.
    if (line.starts_with("-A INPUT") && line.find(" -i quarnhome ") == std::string_view::npos) {
      last = line;
      haveLast = true;
    }
  }
  if (!haveLast) return false;
  auto words = core::Fields(last);
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i] == "-i") {
      ++i;
      continue;
    }
    if (words[i] == "-j") {
      return i + 1 < words.size() && (words[i + 1] == "DROP" || words[i + 1] == "REJECT");
    }
    return false;
  }
  return false;
}

// nft prints a base chain's hook and policy on one line, so both must be found together; a drop
// policy on another hook does not count.
bool nftInputDrops(std::string_view text) {
  for (std::string_view line : core::SplitLines(text)) {
    if (line.find("hook input") != std::string_view::npos &&
        line.find("policy drop") != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// The closing "accept" also bounds the number: looking for port 5182 does not match "udp dport
// 51820 accept".
bool nftAllowsPort(std::string_view text, int64_t port) {
  return text.find(fmt::format("udp dport {} accept", port)) != std::string_view::npos;
}

// Compares whole columns, so a DENY line or a bare "51820" without the protocol does not count as
// open.
bool ufwAllows(std::string_view text, std::string_view port_udp) {
  for (std::string_view line : core::SplitLines(text)) {
    auto words = core::Fields(line);
    if (words.size() >= 2 && words[0] == port_udp && words[1] == "ALLOW") return true;
  }
  return false;
}

// A version command that fails leaves its field empty rather than failing the whole answer.
std::optional<api::HomeNodeTools> toolVersions(const std::string& quick) {
  api::HomeNodeTools t;
  t.Quick = quick;
  CombinedOutput wg = execRunner(lookBin({"wg", "awg"}), {"--version"});
  if (!wg.error) t.Wg = firstLine(wg.output);
  if (haveBin("wireguard-go")) {
    CombinedOutput go = execRunner("wireguard-go", {"--version"});
    if (!go.error) t.WireguardGo = firstLine(go.output);
  }
  return t;
}

}  // namespace quarn::node
