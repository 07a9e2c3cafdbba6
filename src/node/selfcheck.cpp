/*
 * Assembles the node's self-check report. Server::selfCheck fills the inputs from the running
 * server's fields, currentSelfCheck from a State and fresh look-ups; both pass them to
 * buildSelfCheck, which adds what the SelfCheckSys probes read from the system. The text of
 * commands and system files is read by functions that take plain strings, so they work without the
 * real host. When the WireGuard dump fails, the tunnel fields keep their defaults and the rest of
 * the report is still filled.
 */
#include "node/selfcheck.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "api/client.hpp"
#include "build_config.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "node/firewall.hpp"
#include "node/hooks.hpp"
#include "node/relay.hpp"
#include "node/server.hpp"
#include "node/upnp.hpp"

namespace quarn::node {
namespace {

constexpr size_t kMaxPeers = 64;

// Gives 0 for text that is not wholly a number or does not fit, such as "", "12x" or "off", so
// callers cannot tell these from a real 0.
int64_t number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// Empty fields are kept, so later ones hold their positions: "a", two tabs and "b" give three
// fields, the middle one empty.
std::vector<std::string_view> splitTabs(std::string_view line) {
  std::vector<std::string_view> f;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    f.push_back(line.substr(start, tab == std::string_view::npos ? tab : tab - start));
    if (tab == std::string_view::npos) return f;
    start = tab + 1;
  }
}

bool behindVpnIface(const std::string& via, const std::string& ours) {
  if (via.empty() || via == ours) return false;
  for (const char* p :
       {"utun", "tun", "tap", "wg", "ipsec", "tailscale", "nordlynx", "proton", "zt"}) {
    if (via.starts_with(p)) return true;
  }
  return false;
}

// The host's IPv4 interface addresses with their network lengths.
std::vector<IfaceAddr> hostAddrs() {
  std::vector<IfaceAddr> all;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return all;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    const auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &in->sin_addr, 4);
    all.push_back({core::IpAddr::V4(b).String(),
                   __builtin_popcount(static_cast<unsigned>(mask->sin_addr.s_addr))});
  }
  ::freeifaddrs(list);
  return all;
}

}  // namespace

std::string SysProbe::gatewayIP() { return defaultGatewayIP(); }
std::string SysProbe::gatewayMac() { return detectGatewayMac(); }
std::string SysProbe::lanIPFor(const std::string& gateway) { return lanIPIn(hostAddrs(), gateway); }
std::string SysProbe::ourIface() { return "quarnhome"; }
std::string SysProbe::routeVia() {
  auto text = GetHooks().run_output({"ip", "-4", "route", "get", kRouteProbeAddr}, std::nullopt);
  return text ? parseIPRouteGet(*text) : "";
}
Result<std::string> SysProbe::wgDump() {
  // The first line of this dump holds the interface's private key, so the text must not reach a
  // log.
  return GetHooks().run_output({lookBin({"wg", "awg"}), "show", "quarnhome", "dump"}, std::nullopt);
}
bool SysProbe::linkUp() {
  auto flags = GetHooks().read_system_file("/sys/class/net/quarnhome/flags");
  return flags && flagsUp(*flags);
}
bool SysProbe::tunnelRules() {
  auto forwarding = GetHooks().read_system_file("/proc/sys/net/ipv4/ip_forward");
  if (!forwarding || core::TrimSpace(*forwarding) != "1") return false;
  auto forward = GetHooks().run_output({"iptables", "-S", "FORWARD"}, std::nullopt);
  if (!forward) return false;
  auto nat = GetHooks().run_output({"iptables", "-t", "nat", "-S", "POSTROUTING"}, std::nullopt);
  return nat && hasTunnelRules(*forward, *nat);
}

api::HomeNodeSelfCheck buildSelfCheck(SelfCheckSys& probes, const SelfCheckInputs& in) {
  api::HomeNodeSelfCheck c;
  c.At = core::FormatRfc3339Utc(in.now);
  c.Version = build::kVersion;
  c.Platform = build::kPlatform;
  c.ListenPort = in.listenPort;
  c.Firewall = in.firewall;
  c.PublicIP = in.publicIP;
  c.IPv6 = in.ipv6;
  c.Tools = in.tools;
  c.ClockSkewSec = in.clockSkewSec;
  c.AppliedPeersHash = in.appliedHash;
  if (!in.lastErr.empty()) {
    std::string text = in.lastErr.substr(0, 300);
    // Control characters, line ends included, become blanks so the error stays on one line. The
    // cast keeps bytes above 127, which a signed char would hold as negative, from being blanked
    // too.
    for (char& ch : text) {
      if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
    }
    c.LastError = std::move(text);
    if (in.lastErrT) c.LastErrorAt = core::FormatRfc3339Utc(*in.lastErrT);
  }
  if (auto dump = probes.wgDump()) {
    WgDumpInfo info = parseWgDump(*dump);
    // An expected port of 0 accepts whichever port the dump shows; otherwise they must agree, so
    // 51820 expected against 51821 shown is not listening.
    c.Listening = info.listenPort > 0 && (in.listenPort == 0 || in.listenPort == info.listenPort) &&
                  probes.linkUp();
    if (info.peers.size() > kMaxPeers) info.peers.resize(kMaxPeers);
    for (const auto& p : info.peers) {
      if (!in.probeKey.empty() && p.PublicKey == in.probeKey) {
        c.ProbePeerInstalled = true;
        c.ProbeLatestHandshake = p.LatestHandshake;
      }
    }
    c.Peers = std::move(info.peers);
  }
  c.DefaultRouteVia = probes.routeVia();
  c.BehindVPN = behindVpnIface(c.DefaultRouteVia, probes.ourIface());
  c.GatewayIP = probes.gatewayIP();
  c.GatewayMac = probes.gatewayMac();
  if (!c.GatewayIP.empty()) c.LanIP = probes.lanIPFor(c.GatewayIP);
  return c;
}

// Unlike Server::selfCheck, this has no last error, applied hash or clock skew to give; those
// inputs keep their defaults, and IPv6 is reported as not active.
api::HomeNodeSelfCheck currentSelfCheck(const std::string& public_ip, const State& st) {
  const std::string quick = lookBin({"wg-quick", "awg-quick"});
  IPv6Availability v6 = ipv6Available();
  SelfCheckInputs in;
  in.listenPort = st.ListenPort;
  in.probeKey = probeKeyFromConf(core::ReadFileOrEmpty(GetHooks().paths.ServerConf()));
  in.publicIP = public_ip;
  in.firewall = ensureFirewall(st.ListenPort);
  in.ipv6 = api::HomeNodeIPv6{v6.available, false, v6.reason};
  in.tools = toolVersions(quick);
  in.now = GetHooks().clock->Now();
  SysProbe probes;
  return buildSelfCheck(probes, in);
}

WgDumpInfo parseWgDump(std::string_view text) {
  WgDumpInfo info;
  auto lines = core::SplitLines(core::TrimSpace(text));
  for (size_t i = 0; i < lines.size(); ++i) {
    auto f = splitTabs(core::TrimSpace(lines[i]));
    if (i == 0) {
      if (f.size() >= 3) info.listenPort = number(f[2]);
      continue;
    }
    if (f.size() < 6) continue;
    // f[4] is the latest handshake in Unix seconds, 0 for none yet, and f[5] the bytes received;
    // the preshared key in f[1] is left out.
    info.peers.push_back({std::string(f[0]), number(f[4]), number(f[5])});
  }
  return info;
}

std::string parseIPRouteGet(std::string_view text) {
  auto words = core::Fields(text);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "dev") return std::string(words[i + 1]);
  }
  return "";
}

bool flagsUp(std::string_view flags) {
  std::string_view t = core::TrimSpace(flags);
  if (t.starts_with("0x")) t.remove_prefix(2);
  unsigned v = 0;
  // from_chars does not accept a 0x prefix in base 16, so it was cut above. Bit 0 is IFF_UP:
  // 0x1003 is up, 0x1002 is not.
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  return ec == std::errc() && end == t.data() + t.size() && !t.empty() && (v & 0x1) != 0;
}

bool hasTunnelRules(std::string_view forward, std::string_view postrouting) {
  auto has = [](std::string_view rules, auto match) {
    for (auto line : core::SplitLines(rules)) {
      if (match(core::Fields(line))) return true;
    }
    return false;
  };
  auto accept = [&](std::string_view dir) {
    // The rule must match word for word: one narrowed by, say, "-p tcp" has more than six words
    // and does not count.
    return has(forward, [dir](const auto& f) {
      return f.size() == 6 && f[0] == "-A" && f[1] == "FORWARD" && f[2] == dir &&
             f[3] == "quarnhome" && f[4] == "-j" && f[5] == "ACCEPT";
    });
  };
  const bool masquerade = has(postrouting, [](const auto& f) {
    return f.size() >= 6 && f[0] == "-A" && f[1] == "POSTROUTING" && f[2] == "-s" &&
           f[3] == "10.99.77.0/24" && f[f.size() - 2] == "-j" && f.back() == "MASQUERADE";
  });
  return accept("-i") && accept("-o") && masquerade;
}

std::string lanIPIn(const std::vector<IfaceAddr>& addrs, const std::string& gateway) {
  auto gw = core::IpAddr::Parse(gateway);
  if (!gw) return "";
  const core::IpAddr g = gw->Unmap();
  if (!g.Is4()) return "";
  auto bits = [](const core::IpAddr& a) {
    const auto& b = a.Bytes();
    return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
  };
  for (const auto& a : addrs) {
    auto ip = core::IpAddr::Parse(a.ip);
    if (!ip) continue;
    const core::IpAddr v4 = ip->Unmap();
    int prefix = a.prefix;
    // A mapped address counts its prefix out of 128 bits: 120 becomes 24. A result outside 0 to 32
    // drops the entry.
    if (ip->Is4In6()) prefix -= 96;
    if (!v4.Is4() || prefix < 0 || prefix > 32) continue;
    uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
    if ((bits(v4) & mask) == (bits(g) & mask)) return v4.String();
  }
  return "";
}

// Trimming before the cut skips leading blank lines, which would otherwise yield an empty result.
// At most 80 bytes remain.
std::string firstLine(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  t = core::TrimSpace(t.substr(0, t.find('\n')));
  return std::string(t.substr(0, 80));
}

// Sorted so that the order of peers does not matter; only the public keys count, so other changes
// to a peer leave the hash alone. No peers gives the SHA-256 of empty text. The views in keys
// point into peers, which outlives them.
std::string appliedPeersHash(const std::vector<api::HomeNodeClientPeer>& peers) {
  std::vector<std::string_view> keys;
  for (const auto& p : peers) keys.push_back(p.PublicKey);
  std::sort(keys.begin(), keys.end());
  std::string joined;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) joined += '\n';
    joined += keys[i];
  }
  return core::HexEncode(core::Sha256(joined));
}

bool isWGKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
  // 32 bytes are 256 bits, while 43 Base64 characters carry 258, so the last character's low two
  // bits must be zero. These sixteen are the ones whose value is a multiple of 4.
  if (std::string_view("AEIMQUYcgkosw048").find(text[42]) == std::string_view::npos) return false;
  for (char ch : text.substr(0, 42)) {
    bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
              ch == '+' || ch == '/';
    if (!ok) return false;
  }
  return true;
}

std::string probeKeyFrom(const std::optional<api::HomeNodeProbePeer>& probe,
                         const std::vector<api::HomeNodeClientPeer>& peers) {
  if (!probe) return "";
  std::string key(core::TrimSpace(probe->PublicKey));
  if (!isWGKey(key)) return "";
  // WireGuard tells peers apart by public key, so a probe with a client's key would fall on that
  // client's peer; it is dropped instead.
  for (const auto& p : peers) {
    if (p.PublicKey == key) return "";
  }
  return key;
}

std::string fwSummary(const std::optional<api::HomeNodeFirewall>& fw) {
  if (!fw) return "";
  std::string s = "firewall: " + fw->Kind + (fw->Enabled ? " on" : " off");
  if (fw->BlockAll) s += ", block-all";
  if (fw->Stealth) s += ", stealth";
  s += fw->Allowed ? ", exception ok" : ", exception MISSING";
  if (fw->Fixed) s += " (added now)";
  if (!fw->Error.empty()) s += ", error: " + fw->Error;
  return s;
}

api::HomeNodeSelfCheck Server::selfCheck(const api::Client& client, const std::string& public_ip) {
  IPv6Availability v6 = ipv6Available();
  SelfCheckInputs in;
  in.listenPort = st.ListenPort;
  in.probeKey = probe;
  in.appliedHash = appliedHash;
  in.publicIP = public_ip;
  in.firewall = fw;
  in.ipv6 = api::HomeNodeIPv6{v6.available, v6Active, v6Note.empty() ? v6.reason : v6Note};
  in.tools = tools;
  in.lastErr = lastErr;
  in.lastErrT = lastErrT;
  in.now = GetHooks().clock->Now();
  if (auto date = client.LastServerDate()) {
    // In seconds on each side: the difference of two far-apart times overflows nanoseconds.
    using Secs = std::chrono::duration<double>;
    // Positive when this machine is ahead: 12:00:05 here against 12:00:00 at the server gives 5.
    // Without a server date the skew keeps its default.
    const double skew =
        Secs(in.now.time_since_epoch()).count() - Secs(date->time_since_epoch()).count();
    in.clockSkewSec = static_cast<int64_t>(std::llround(skew));
  }
  SysProbe probes;
  api::HomeNodeSelfCheck check = buildSelfCheck(probes, in);
  if (nat) check.NAT = nat->report();
  if (relay) check.Relay = relay->status();
  return check;
}

}  // namespace quarn::node
