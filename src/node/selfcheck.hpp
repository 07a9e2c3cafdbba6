#pragma once
// The self-check the node reports with every heartbeat. Its system probes are not built
// yet: a self-check carries what the node knows itself (port, addresses, hashes, notes),
// never that the interface listens.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "api/node.hpp"

namespace quarn::node {

// The probes of a self-check.
class selfCheckSys {
 public:
  virtual ~selfCheckSys() = default;
  virtual std::string gatewayIP() = 0;
  virtual std::string gatewayMac() = 0;
  virtual std::string lanIPFor(const std::string& gateway) = 0;
  virtual std::string ourIface() = 0;
  virtual std::string routeVia() = 0;
  virtual Result<std::string> wgDump() = 0;
};

// The Linux probes.
class sysProbe : public selfCheckSys {
 public:
  std::string gatewayIP() override;
  std::string gatewayMac() override;
  std::string lanIPFor(const std::string& gateway) override;
  std::string ourIface() override;
  std::string routeVia() override;
  Result<std::string> wgDump() override;
};

struct selfCheckInputs {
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

api::HomeNodeSelfCheck buildSelfCheck(selfCheckSys& probes, const selfCheckInputs& in);

// A WireGuard key in canonical Base64 (44 characters).
bool isWGKey(std::string_view text);
// The probe peer's key when it is a WireGuard key no client peer has; else "".
std::string probeKeyFrom(const std::optional<api::HomeNodeProbePeer>& probe,
                         const std::vector<api::HomeNodeClientPeer>& peers);
// The summary line of a firewall check, "" without one.
std::string fwSummary(const std::optional<api::HomeNodeFirewall>& fw);

}  // namespace quarn::node
