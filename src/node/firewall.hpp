#pragma once
// The host firewall exception for the node's UDP port: which firewall manages the host
// (ufw, firewalld, iptables rules or an nftables ruleset), whether the port is let in,
// and, where the firewall's own tool can do it, the exception added and recorded in a
// marker file so that `disable` removes exactly that. An nftables ruleset is only read.
// Runs on the caller's thread; no state is kept in memory, only the marker.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/node.hpp"
#include "node/hooks.hpp"

namespace quarn::node {

// run(program, arguments) → combined output and error; have(program) → on PATH.
using FwRunner =
    std::function<CombinedOutput(const std::string& program, const std::vector<std::string>& args)>;
using FwHave = std::function<bool(const std::string& program)>;

struct FwMarker {
  std::string Kind;  // "ufw", "firewalld" or "iptables"
  int64_t Port = 0;
  std::string Path;
  std::string Zone;
  std::string Iface;
};

// The check with the real commands, on the default-route interface.
std::optional<api::HomeNodeFirewall> ensureFirewall(int64_t port);
std::optional<api::HomeNodeFirewall> ensureLinuxFirewall(const FwRunner& run, const FwHave& have,
                                                         int64_t port, const std::string& iface);
// Removes the exception the marker file records, then the marker.
void removeLinuxFirewall();
void removeLinuxFirewall(const FwRunner& run);

CombinedOutput execRunner(const std::string& program, const std::vector<std::string>& args);
bool haveBin(const std::string& program);

std::optional<FwMarker> loadMarker();
Status saveMarker(const std::string& kind, int64_t port, const std::string& path,
                  const std::string& zone, const std::string& iface);

// The exception's arguments after the action flag.
std::vector<std::string> iptablesRule(const std::string& iface, int64_t port);
// With LAN access off, the wg-quick lines that close the node host itself to its clients
// over IPv6 as over IPv4: only answers and pings get in.
std::vector<std::string> closedHostIPv6Lines();
bool iptablesInputDrops(std::string_view text);
bool nftInputDrops(std::string_view text);
bool nftAllowsPort(std::string_view text, int64_t port);
bool ufwAllows(std::string_view text, std::string_view port_udp);

std::optional<api::HomeNodeTools> toolVersions(const std::string& quick);

}  // namespace quarn::node
