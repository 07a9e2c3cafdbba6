#pragma once
// The self-check the node reports with every heartbeat: what the WireGuard interface's
// dump, the routes, the gateway, the firewall check and the tool versions say. System
// facts come through `SelfCheckSys`, so the record is built the same in tests. Runs on
// the caller's thread and keeps no state.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/node.hpp"
#include "node/state.hpp"

namespace quarn::node {

// The probes of a self-check.
class SelfCheckSys {
 public:
  virtual ~SelfCheckSys() = default;
  virtual std::string gatewayIP() = 0;
  virtual std::string gatewayMac() = 0;
  virtual std::string lanIPFor(const std::string& gateway) = 0;
  virtual std::string ourIface() = 0;
  virtual std::string routeVia() = 0;
  virtual Result<std::string> wgDump() = 0;
  // Whether the node's interface is up (a dump is read from a down one too).
  virtual bool linkUp() = 0;
  // Whether what the tunnel's PostUp lines set is in place: forwarding on, the
  // interface's FORWARD accepts and the client network's masquerade.
  virtual bool tunnelRules() = 0;
};

// The Linux probes.
class SysProbe : public SelfCheckSys {
 public:
  std::string gatewayIP() override;
  std::string gatewayMac() override;
  std::string lanIPFor(const std::string& gateway) override;
  std::string ourIface() override;
  std::string routeVia() override;
  Result<std::string> wgDump() override;
  bool linkUp() override;
  bool tunnelRules() override;
};

struct SelfCheckInputs {
  int64_t listenPort = 0;
  std::string probeKey;
  std::string appliedHash;
  std::string publicIP;
  std::optional<api::HomeNodeFirewall> firewall;
  std::optional<api::HomeNodeIPv6> ipv6;
  std::optional<api::HomeNodeTools> tools;
  std::optional<int64_t> clockSkewSec;
  std::string lastErr;
  std::optional<std::chrono::system_clock::time_point> lastErrT;
  std::chrono::system_clock::time_point now;
};

// The record; it listens only when the dump shows the listen port and the link is up.
api::HomeNodeSelfCheck buildSelfCheck(SelfCheckSys& probes, const SelfCheckInputs& in);
// A self-check made from scratch for a self-test outside `run`; it checks the firewall
// (which may add the exception).
api::HomeNodeSelfCheck currentSelfCheck(const std::string& public_ip, const State& st);

// Only the interface of the route to this address is read; nothing is sent to it.
inline constexpr const char* kRouteProbeAddr = "9.9.9.9";

struct WgDumpInfo {
  int64_t listenPort = 0;
  std::vector<api::HomeNodePeerStat> peers;
};
// `wg show IF dump`: the interface line, then one tab-separated line per peer.
WgDumpInfo parseWgDump(std::string_view text);
// The word after the first "dev", or "".
std::string parseIPRouteGet(std::string_view text);
// Whether an interface's /sys "flags" (hexadecimal) have IFF_UP.
bool flagsUp(std::string_view flags);
// Whether `iptables -S FORWARD` and `iptables -t nat -S POSTROUTING` hold the tunnel's
// accepts both ways and the client network's masquerade.
bool hasTunnelRules(std::string_view forward, std::string_view postrouting);

struct IfaceAddr {
  std::string ip;  // the interface's address as text
  int prefix = 0;  // its network's length
};
// The first IPv4 interface address whose network holds the gateway, "" when none.
std::string lanIPIn(const std::vector<IfaceAddr>& addrs, const std::string& gateway);
// Trimmed, up to the first line feed, trimmed again, at most 80 bytes.
std::string firstLine(std::string_view text);
// SHA-256 in lower-case hex of the sorted client keys joined by line feeds.
std::string appliedPeersHash(const std::vector<api::HomeNodeClientPeer>& peers);

// A WireGuard key in canonical Base64 (44 characters).
bool isWGKey(std::string_view text);
// The probe peer's key when it is a WireGuard key no client peer has; else "".
std::string probeKeyFrom(const std::optional<api::HomeNodeProbePeer>& probe,
                         const std::vector<api::HomeNodeClientPeer>& peers);
// The summary line of a firewall check, "" without one.
std::string fwSummary(const std::optional<api::HomeNodeFirewall>& fw);

}  // namespace quarn::node
