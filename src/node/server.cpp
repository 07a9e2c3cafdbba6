#include "node/server.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/netaddr.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "node/firewall.hpp"
#include "node/hooks.hpp"
#include "node/output.hpp"
#include "node/selfcheck.hpp"

namespace quarn::node {
namespace {

constexpr const char* kClientNet = "10.99.77.0/24";
constexpr const char* kNodeAddr = "10.99.77.1/24";
constexpr const char* kNodeAddr6 = "fd99:77::1/64";
constexpr int kV6Table = 51877;
constexpr int kV6Priority = 5207;
constexpr const char* kProbeComment = "# Quarn reachability probe: handshake only, routes nothing";
constexpr const char* kNoQuickTool =
    "wireguard tools not found (install wireguard-tools or amneziawg-tools)";
constexpr int kMaxRuleDeletes = 8;

std::string sha256Hex(std::string_view text) { return core::HexEncode(core::Sha256(text)); }

struct PeerAddr {
  std::string addr;     // "" when the peer gets none
  std::string refusal;  // why the service's address was not taken
};

// 10.99.77.2 to 10.99.77.254: the client network without the node, the network and the
// broadcast address.
bool inClientRange(const core::IpAddr& ip) {
  const auto& b = ip.Bytes();
  return ip.Is4() && b[0] == 10 && b[1] == 99 && b[2] == 77 && b[3] >= 2 && b[3] <= 254;
}

// The service's address of peer `i` when it can be routed to that peer: inside the
// client network and not named by an earlier peer.
std::optional<core::IpAddr> acceptedAddress(const std::vector<api::HomeNodeClientPeer>& peers,
                                            size_t i, std::string* refusal) {
  const auto& p = peers[i];
  auto ip = core::IpAddr::Parse(p.Address);
  if (!ip || !inClientRange(*ip)) {
    if (refusal) {
      *refusal =
          fmt::format("address {} is outside 10.99.77.2-10.99.77.254", core::Quote(p.Address));
    }
    return std::nullopt;
  }
  for (size_t j = 0; j < i; ++j) {
    auto other = core::IpAddr::Parse(peers[j].Address);
    if (other && *other == *ip && peers[j].PublicKey != p.PublicKey) {
      if (refusal) *refusal = fmt::format("address {} is already another peer's", ip->String());
      return std::nullopt;
    }
  }
  return ip;
}

PeerAddr resolvePeerAddress(const std::vector<api::HomeNodeClientPeer>& peers,
                            std::string_view key) {
  PeerAddr r;
  // Hosts the service gave out, and whose key holds one.
  std::set<int> taken;
  std::map<std::string_view, bool> holds;
  for (size_t i = 0; i < peers.size(); ++i) {
    const bool first = holds.emplace(peers[i].PublicKey, false).second;
    if (!first || peers[i].Address.empty()) continue;
    std::string why;
    auto ip = acceptedAddress(peers, i, &why);
    if (ip) {
      taken.insert(ip->Bytes()[3]);
      holds[peers[i].PublicKey] = true;
      if (peers[i].PublicKey == key) {
        r.addr = ip->String();
        return r;
      }
    } else if (peers[i].PublicKey == key) {
      r.refusal = why;
    }
  }
  std::vector<std::string_view> keys;
  keys.reserve(peers.size());
  for (const auto& p : peers) keys.push_back(p.PublicKey);
  std::sort(keys.begin(), keys.end());
  // Numbered by place among the sorted keys; a number the service gave another peer is
  // skipped, so no two peers share an address.
  int last = 1;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (holds[keys[k]]) continue;
    int host = std::max(static_cast<int>(k) + 2, last + 1);
    while (taken.count(host) != 0) ++host;
    last = host;
    if (keys[k] != key) continue;
    // Past .254 the network is full: such a peer gets no address.
    if (host <= 254) r.addr = fmt::format("10.99.77.{}", host);
    return r;
  }
  r.addr = "10.99.77.254";
  return r;
}

bool isIPv4Text(std::string_view text) {
  auto ip = core::IpAddr::Parse(text);
  return ip && ip->Is4();
}

// Runs a command for its effect only, its output dropped.
bool quietly(const std::vector<std::string>& argv) {
  return GetHooks().run_output(argv, std::nullopt).has_value();
}

}  // namespace

std::unique_ptr<Server> newServer(const State& st) {
  auto s = std::make_unique<Server>();
  s->st = st;
  s->quickBin = lookBin({"wg-quick", "awg-quick"});
  s->confPath_ = GetHooks().paths.ServerConf();
  s->ensureFW = ensureFirewall;
  s->versions = toolVersions;
  return s;
}

bool Server::wantIPv6(const std::vector<api::HomeNodeClientPeer>& peers) {
  bool any = std::any_of(peers.begin(), peers.end(),
                         [](const auto& p) { return !peerAddress6(p).empty(); });
  std::string note;
  bool want = false;
  if (!any) {
    note = "";
  } else if (v6Off) {
    note = "IPv6: disabled after a failed attempt; IPv4-only until restart";
  } else if (IPv6Availability a = ipv6Available(); a.available) {
    note = "IPv6: rejecting client IPv6 on the tunnel (no IPv6 exit at home)";
    want = true;
  } else {
    note = "IPv6: skipped (" + a.reason + "); IPv4 unaffected";
  }
  if (!note.empty() && note != v6Note) out("{}\n", note);
  v6Note = note;
  return want;
}

std::string Server::render(const std::vector<api::HomeNodeClientPeer>& peers, bool lan_access,
                           bool ipv6, const std::string& probe_key) const {
  std::string t;
  auto line = [&t](std::string_view l) {
    t += l;
    t += '\n';
  };
  line("[Interface]");
  line("PrivateKey = " + st.PrivateKey.Reveal());
  line(ipv6 ? fmt::format("Address = {}, {}", kNodeAddr, kNodeAddr6)
            : fmt::format("Address = {}", kNodeAddr));
  line(fmt::format("ListenPort = {}", st.ListenPort));
  for (const auto& l : platformPostLines(lan_access, kClientNet)) line(l);
  if (ipv6) {
    for (const auto& l : linuxIPv6PostLines()) line(l);
    if (!lan_access) {
      for (const auto& l : closedHostIPv6Lines()) line(l);
    }
  }
  // Only checked keys and addresses reach the file; the device name only its comment.
  for (const auto& p : peers) {
    if (!isWGKey(p.PublicKey)) continue;
    if (!p.Address.empty() && !isIPv4Text(p.Address)) continue;
    const std::string v4 = peerAddress(peers, p.PublicKey);
    if (v4.empty()) continue;
    const std::string v6 = ipv6 ? peerAddress6(p) : "";
    line("");
    line("[Peer]");
    line("# " + sanitizeComment(p.DeviceName));
    line("PublicKey = " + p.PublicKey);
    line(v6.empty() ? fmt::format("AllowedIPs = {}/32", v4)
                    : fmt::format("AllowedIPs = {}/32, {}/128", v4, v6));
  }
  if (!probe_key.empty()) {
    line("");
    line("[Peer]");
    line(kProbeComment);
    line("PublicKey = " + probe_key);
  }
  return t;
}

Status Server::up_(const std::string& text) {
  if (auto w = core::WriteExclusive(confPath_, text, 0600); !w) return w;
  return runCmd({quickBin, "up", confPath_});
}

Status Server::Apply(const std::vector<api::HomeNodeClientPeer>& peers, bool lan_access,
                     const std::string& probe_key) {
  bool ipv6 = wantIPv6(peers);
  std::string text = render(peers, lan_access, ipv6, probe_key);
  std::string hash = sha256Hex(text);
  // An interface that vanished (its userspace process died) is brought up again.
  if (up && hash == lastHash && interfaceExists()) {
    core::WipeString(text);
    return {};
  }
  if (GetHooks().look_path(quickBin).empty()) {
    core::WipeString(text);
    return Fail(Error(kNoQuickTool));
  }
  size_t full = 0;
  for (const auto& p : peers) {
    if (isWGKey(p.PublicKey) && peerAddress(peers, p.PublicKey).empty()) ++full;
    std::string why = peerAddressRefusal(peers, p.PublicKey);
    if (why.empty() || !isWGKey(p.PublicKey)) continue;
    std::string addr = peerAddress(peers, p.PublicKey);
    err("tunnel: peer {}: {}; using {}\n", printableText(p.DeviceName), why,
        addr.empty() ? "none" : addr);
  }
  if (full != fullCount) {
    if (full > 0) {
      err("tunnel: {} peer(s) left out: the client network holds 253 devices\n", full);
    }
    fullCount = full;
  }
  Down();
  Status made = privateFolder(core::DirName(confPath_));
  if (!made) {
    core::WipeString(text);
    return made;
  }
  Status r = up_(text);
  if (!r && ipv6) {
    out("IPv6: tunnel up failed with IPv6 ({}); continuing IPv4-only\n", r.error());
    // The second "up" fails on whatever of the first is left, and says so.
    (void)runCmd({quickBin, "down", confPath_});
    platformIPv6Cleanup();
    v6Off = true;
    ipv6 = false;
    core::WipeString(text);
    text = render(peers, lan_access, false, probe_key);
    hash = sha256Hex(text);
    r = up_(text);
  }
  core::WipeString(text);
  if (!r) {
    // An "up" that failed and took its interface along leaves only its file; one cut
    // short keeps both, for the next Down to take the rest of it.
    // The failed "up" is the error given; a file left behind goes with the next Down.
    if (!interfaceExists()) {
      // Its PostUp lines may have run before it ended (a stop signal, a failing line).
      removeRules();
      (void)core::RemoveIfExists(confPath_);
    }
    noteErr(r.error());
    return r;
  }
  up = true;
  lastHash = hash;
  v6Active = ipv6;
  appliedHash = appliedPeersHash(peers);
  probe = probe_key;
  std::vector<std::pair<std::string_view, std::string>> listed;
  for (const auto& p : peers) {
    std::string addr = peerAddress(peers, p.PublicKey);
    if (!addr.empty()) listed.emplace_back(p.DeviceName, std::move(addr));
  }
  // One write: a reader of the log never sees the header without its peers.
  std::string summary =
      fmt::format("tunnel up: {} peer(s), LAN access {}, IPv6 reject {}, probe peer {}\n",
                  listed.size(), lan_access, ipv6, !probe_key.empty());
  for (const auto& [name, addr] : listed) {
    summary += fmt::format("  {} → {}\n", printableText(name), addr);
  }
  out("{}", summary);
  refreshFirewall();
  if (versions) tools = versions(quickBin);
  return {};
}

void Server::downDone() {
  platformIPv6Cleanup();
  up = false;
  lastHash.clear();
  appliedHash.clear();
  probe.clear();
  v6Active = false;
}

bool Server::halfBuilt() const { return !up && (core::Exists(confPath_) || interfaceExists()); }

void Server::Down() {
  if (!up && !halfBuilt()) return;
  DownForce();
}

void Server::removeRules() {
  auto text = core::ReadFile(confPath_);
  if (!text) return;
  const auto cmds = ownPostDownCommands(*text);
  core::WipeString(*text);
  // Each deletes one copy, as the quick tool's own "down" would; one already gone fails.
  for (const auto& argv : cmds) (void)quietly(argv);
}

void Server::DownForce() {
  // The configuration's own PostDown lines remove its rules. The quick tool refuses a
  // configuration whose interface is gone (its userspace process ended first) before it
  // runs them, so they run here then; an interface that the quick tool no longer takes
  // for its own (its "up" was cut short) is deleted after it.
  // Each step takes what the one before left; a failure leaves the rest for the next Down.
  if (core::Exists(confPath_)) {
    const bool taken = interfaceExists() && runCmd({quickBin, "down", confPath_});
    if (!taken) removeRules();
  }
  if (interfaceExists()) (void)quietly({"ip", "link", "delete", "dev", "quarnhome"});
  (void)core::RemoveIfExists(confPath_);
  downDone();
}

void Server::refreshFirewall() {
  if (!ensureFW) return;
  fw = ensureFW(st.ListenPort);
  if (fw && !fw->Error.empty()) noteErr(Error("firewall: " + fw->Error));
  std::string summary = fwSummary(fw);
  if (summary != fwNote) {
    if (!summary.empty()) out("{}\n", summary);
    fwNote = summary;
  }
}

void Server::noteErr(const Error& err) {
  lastErr = err.Text();
  lastErrT = GetHooks().clock->Now();
}

std::string lookBin(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!GetHooks().look_path(name).empty()) return name;
  }
  return names.empty() ? std::string() : names.front();
}

Status runCmd(const std::vector<std::string>& argv) { return GetHooks().run_cmd(argv); }

Result<Keypair> generateKeypair() {
  std::string tool = lookBin({"wg", "awg"});
  if (GetHooks().look_path(tool).empty()) {
    return Fail(Error("wg/awg not found (install wireguard-tools)"));
  }
  auto priv = GetHooks().run_output({tool, "genkey"}, std::nullopt);
  if (!priv) return Fail(priv.error());
  core::Secret key{std::string(core::TrimSpace(*priv))};
  core::WipeString(*priv);
  // The private key goes to the tool on its standard input, never on its command line.
  auto pub = GetHooks().run_output({tool, "pubkey"}, key.Reveal());
  if (!pub) return Fail(pub.error());
  return Keypair{std::move(key), std::string(core::TrimSpace(*pub))};
}

std::string peerAddress(const std::vector<api::HomeNodeClientPeer>& peers, std::string_view key) {
  return resolvePeerAddress(peers, key).addr;
}

std::string peerAddressRefusal(const std::vector<api::HomeNodeClientPeer>& peers,
                               std::string_view key) {
  return resolvePeerAddress(peers, key).refusal;
}

std::string peerAddress6(const api::HomeNodeClientPeer& peer) {
  auto ip = core::IpAddr::Parse(peer.Address6);
  if (!ip || ip->Is4() || ip->Is4In6()) return "";
  const auto& b = ip->Bytes();
  static constexpr uint8_t kNet[8] = {0xfd, 0x99, 0x00, 0x77, 0, 0, 0, 0};
  if (!std::equal(kNet, kNet + 8, b.begin())) return "";
  std::string text = ip->String();
  if (text == "fd99:77::1") return "";
  return text;
}

std::string probeKeyFromConf(std::string_view text) {
  auto lines = core::SplitLines(text);
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (core::TrimSpace(lines[i]) != kProbeComment) continue;
    std::string_view next = core::TrimSpace(lines[i + 1]);
    constexpr std::string_view kKey = "PublicKey = ";
    if (next.starts_with(kKey) && isWGKey(next.substr(kKey.size()))) {
      return std::string(next.substr(kKey.size()));
    }
  }
  return "";
}

std::string printableText(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return s;
}

bool interfaceExists() {
  return GetHooks().read_system_file("/sys/class/net/quarnhome/ifindex").has_value();
}

bool plainIfaceName(std::string_view name) {
  if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '@' || c == '-';
  });
}

std::string sanitizeComment(std::string_view text) {
  std::string s(text);
  std::replace_if(
      s.begin(), s.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return s;
}

namespace {

std::vector<std::string> postLines(bool lan_access, const std::string& client_net,
                                   const std::string& wan) {
  std::vector<std::string> l{"PostUp = sysctl -w net.ipv4.ip_forward=1"};
  if (!lan_access) {
    // The private networks, and the ranges that are not the internet either.
    for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "100.64.0.0/10",
                              "169.254.0.0/16", "192.0.0.0/24", "198.18.0.0/15", "224.0.0.0/3"}) {
      l.push_back(fmt::format("PostUp = iptables -I FORWARD -i %i -d {} -j DROP", range));
      l.push_back(fmt::format("PostDown = iptables -D FORWARD -i %i -d {} -j DROP || true", range));
    }
    // The node host itself, on every address it has: only answers to what it sent and
    // pings reach it from a client.
    for (const char* rule : {"-j DROP", "-p icmp --icmp-type echo-request -j ACCEPT",
                             "-m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"}) {
      l.push_back(fmt::format("PostUp = iptables -I INPUT -i %i {}", rule));
      l.push_back(fmt::format("PostDown = iptables -D INPUT -i %i {} || true", rule));
    }
  }
  l.push_back(fmt::format(
      "PostUp = iptables -A FORWARD -i %i -j ACCEPT; iptables -A FORWARD -o %i -j ACCEPT; "
      "iptables -t nat -A POSTROUTING -s {} -o {} -j MASQUERADE",
      client_net, wan));
  l.push_back(fmt::format(
      "PostDown = iptables -D FORWARD -i %i -j ACCEPT || true; iptables -D FORWARD -o %i -j "
      "ACCEPT || true; iptables -t nat -D POSTROUTING -s {} -o {} -j MASQUERADE || true",
      client_net, wan));
  return l;
}

// The outgoing interface a NAT line of ours names, "" when the line is no such line.
std::string natWan(std::string_view line) {
  constexpr std::string_view kTail = " -j MASQUERADE || true";
  if (!line.ends_with(kTail)) return "";
  line.remove_suffix(kTail.size());
  const size_t at = line.rfind(" -o ");
  if (at == std::string_view::npos) return "";
  const std::string_view wan = line.substr(at + 4);
  return plainIfaceName(wan) ? std::string(wan) : "";
}

}  // namespace

std::vector<std::string> platformPostLines(bool lan_access, const std::string& client_net) {
  return postLines(lan_access, client_net, defaultWanIface());
}

std::vector<std::vector<std::string>> ownPostDownCommands(std::string_view conf) {
  constexpr std::string_view kKey = "PostDown = ";
  std::vector<std::string_view> found;
  std::string wan;
  for (std::string_view raw : core::SplitLines(conf)) {
    std::string_view line = core::TrimSpace(raw);
    if (!line.starts_with(kKey)) continue;
    found.push_back(line);
    if (wan.empty()) wan = natWan(line);
  }
  // Every form this node writes; the IPv6 cleanup line is left to platformIPv6Cleanup.
  std::set<std::string> ours;
  for (const auto& l : postLines(false, kClientNet, wan.empty() ? "eth0" : wan)) ours.insert(l);
  for (const auto& l : closedHostIPv6Lines()) ours.insert(l);
  std::vector<std::vector<std::string>> cmds;
  for (std::string_view line : found) {
    if (ours.count(std::string(line)) == 0) continue;
    std::string_view rest = line.substr(kKey.size());
    for (;;) {
      const size_t end = rest.find("; ");
      std::string_view one = rest.substr(0, end);
      if (one.ends_with(" || true")) one.remove_suffix(std::string_view(" || true").size());
      std::vector<std::string> argv;
      for (auto word : core::Fields(one)) {
        argv.emplace_back(word == "%i" ? std::string_view("quarnhome") : word);
      }
      if (!argv.empty()) cmds.push_back(std::move(argv));
      if (end == std::string_view::npos) break;
      rest = rest.substr(end + 2);
    }
  }
  return cmds;
}

std::vector<std::string> linuxIPv6PostLines() {
  const std::string rule = fmt::format("iif %i lookup {} priority {}", kV6Table, kV6Priority);
  const std::string cleanup = fmt::format(
      "while ip -6 rule del {} 2>/dev/null; do :; done; ip -6 route flush table {} 2>/dev/null "
      "|| true",
      rule, kV6Table);
  return {
      "PostUp = sysctl -q -w net.ipv6.conf.%i.forwarding=0 || true",
      "PostUp = " + cleanup,
      fmt::format("PostUp = ip -6 route replace unreachable default table {} || true; ip -6 rule "
                  "add {} || true",
                  kV6Table, rule),
      "PostDown = " + cleanup,
  };
}

std::vector<std::vector<std::string>> linuxIPv6CleanupCmds() {
  return {{"ip", "-6", "rule", "del", "iif", "quarnhome", "lookup", std::to_string(kV6Table),
           "priority", std::to_string(kV6Priority)},
          {"ip", "-6", "route", "flush", "table", std::to_string(kV6Table)}};
}

void platformIPv6Cleanup() {
  auto cmds = linuxIPv6CleanupCmds();
  for (int i = 0; i < kMaxRuleDeletes; ++i) {
    if (!quietly(cmds[0])) break;
  }
  // An empty or missing table is already what the cleanup wants.
  (void)quietly(cmds[1]);
}

std::string defaultWanIface() {
  auto text = GetHooks().run_output({"ip", "-4", "route", "show", "default"}, std::nullopt);
  if (text) {
    auto words = core::Fields(*text);
    for (size_t i = 0; i + 1 < words.size(); ++i) {
      // The name goes into lines a shell runs: only a plain one is taken.
      if (words[i] == "dev" && plainIfaceName(words[i + 1])) return std::string(words[i + 1]);
    }
  }
  return "eth0";
}

IPv6Availability ipv6Available() {
  for (const char* name : {"all", "default"}) {
    auto text = GetHooks().read_system_file(std::string("/proc/sys/net/ipv6/conf/") + name +
                                            "/disable_ipv6");
    if (!text) return {false, "IPv6 not available in this kernel"};
    if (core::TrimSpace(*text) != "0") {
      return {false, std::string("net.ipv6.conf.") + name + ".disable_ipv6=1"};
    }
  }
  return {true, ""};
}

std::string gatewayFromRoute(std::string_view proc_net_route) {
  auto lines = core::SplitLines(proc_net_route);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto cols = core::Fields(lines[i]);
    if (cols.size() < 3 || cols[1] != "00000000") continue;
    uint32_t gw = 0;
    std::string_view hex = cols[2];
    auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), gw, 16);
    if (ec != std::errc() || end != hex.data() + hex.size() || gw == 0) continue;
    return fmt::format("{}.{}.{}.{}", gw & 0xff, (gw >> 8) & 0xff, (gw >> 16) & 0xff, gw >> 24);
  }
  return "";
}

std::string macFromArp(std::string_view proc_net_arp, std::string_view gateway) {
  auto lines = core::SplitLines(proc_net_arp);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto cols = core::Fields(lines[i]);
    if (cols.size() < 4 || cols[0] != gateway || cols[3] == "00:00:00:00:00:00") continue;
    return core::AsciiLower(cols[3]);
  }
  return "";
}

std::string defaultGatewayIP() {
  return gatewayFromRoute(GetHooks().read_system_file("/proc/net/route").value_or(""));
}

std::string detectGatewayMac() {
  std::string gw = defaultGatewayIP();
  if (gw.empty()) return "";
  return macFromArp(GetHooks().read_system_file("/proc/net/arp").value_or(""), gw);
}

}  // namespace quarn::node
