#pragma once
// The nftables block that keeps traffic inside the tunnel, and the tunnel start line
// that installs it through the privileged helper. Only canonical addresses and numeric
// ports ever reach either text.
#include <string>
#include <vector>

#include "killswitch/endpoint.hpp"

namespace quarn::killswitch {

inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "quarn_killswitch";
inline constexpr const char* kTunnelInterface = "quarn";

// One script for one `nft -f` run: it replaces any earlier block with one that lets
// through loopback, the tunnel, the endpoints, DHCP, neighbour discovery and the local
// networks (DNS to them excepted), and drops every other outgoing packet.
std::string Rules(const std::vector<Endpoint>& endpoints);
// Removes the block; succeeds whether or not one is installed.
std::string RemoveRules();

// "PreUp = <libexec>/quarn-killswitch " (the helper path and one blank).
std::string HookPrefix();
// The PreUp line that runs the helper with `Args` of the endpoints. A failing helper
// stops the tunnel start before the interface comes up: no tunnel runs without its block.
std::string HookLine(const std::vector<Endpoint>& endpoints);

}  // namespace quarn::killswitch
