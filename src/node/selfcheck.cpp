#include "node/selfcheck.hpp"

#include <cmath>
#include "api/client.hpp"

#include "build_config.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "node/hooks.hpp"
#include "node/relay.hpp"
#include "node/server.hpp"
#include "node/upnp.hpp"

namespace quarn::node {

std::string sysProbe::gatewayIP() { return ""; }
std::string sysProbe::gatewayMac() { return detectGatewayMac(); }
std::string sysProbe::lanIPFor(const std::string&) { return ""; }
std::string sysProbe::ourIface() { return "quarnhome"; }
std::string sysProbe::routeVia() { return ""; }
Result<std::string> sysProbe::wgDump() { return Fail(Error("wg dump: not available")); }

api::HomeNodeSelfCheck buildSelfCheck(selfCheckSys&, const selfCheckInputs& in) {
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
    for (char& ch : text) {
      if (static_cast<unsigned char>(ch) < 32 || ch == 127) ch = ' ';
    }
    c.LastError = std::move(text);
    if (in.lastErrT) c.LastErrorAt = core::FormatRfc3339Utc(*in.lastErrT);
  }
  return c;
}

bool isWGKey(std::string_view text) {
  if (text.size() != 44 || text[43] != '=') return false;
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
  for (const auto& p : peers) {
    if (p.PublicKey == key) return "";
  }
  return key;
}

std::string fwSummary(const std::optional<api::HomeNodeFirewall>&) { return ""; }

api::HomeNodeSelfCheck server::selfCheck(const api::Client& client, const std::string& public_ip) {
  IPv6Availability v6 = ipv6Available();
  selfCheckInputs in;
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
    auto skew = std::chrono::duration<double>(in.now - *date).count();
    in.clockSkewSec = static_cast<int64_t>(std::llround(skew));
  }
  sysProbe probes;
  api::HomeNodeSelfCheck check = buildSelfCheck(probes, in);
  if (nat) check.NAT = nat->report();
  if (relay) check.Relay = relay->status();
  return check;
}

}  // namespace quarn::node
