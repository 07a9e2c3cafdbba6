#pragma once
// The in-tunnel probe: a tiny DNS question sent from the tunnel's own address to a DNS
// server the tunnel routes. Any reply, or a refusal, proves that packets travel both
// ways through the tunnel. It confirms failures; it never decides health on its own.
//
// Every failure inside the probe is a result value; nothing is logged.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/netaddr.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

// The in-tunnel probe of a session: DNS servers as "ip:53" and the tunnel's own IPv4
// address. Empty when the session has none.
struct TunnelProbe {
  std::vector<std::string> targets;
  std::string local;
  bool operator==(const TunnelProbe&) const = default;
};

// The second public resolver, used as the extra target when the configured DNS server is
// the first one (xray::FirstPublicResolver). A setting so tests can point it elsewhere.
std::string& SecondPublicResolver();

// The targets of an AmneziaWG configuration: its first IPv4 DNS server, when a routed
// network holds it, and the public resolver when routed too; and the first IPv4 address
// of the interface. Empty when either is missing or the DNS server is not routed.
TunnelProbe tunnelProbeTargets(std::string_view conf);

// The networks a profile's peer takes (its AllowedIPs, IPv4 and IPv6): what the tunnel
// carries, to tell a probe answered through it from one answered beside it.
struct TunnelRoutes {
  struct Net {
    core::IpAddr addr;
    int bits = 0;
    bool operator==(const Net&) const = default;
  };
  std::vector<Net> nets;

  bool empty() const { return nets.empty(); }
  // `addr` ("ip:port", IPv6 in brackets) lies in one of the networks.
  bool Carries(std::string_view addr) const;
  // The first host of the first IPv4 network at the discard port: where a nudge into the
  // tunnel goes. "" without one.
  std::string NudgeTarget() const;
  bool operator==(const TunnelRoutes&) const = default;
};

// The AllowedIPs networks of a configuration's peers; a bare address is a network of its
// own. Values that do not parse are passed over.
TunnelRoutes tunnelRoutes(std::string_view conf);

// A send or connect error number turned into a result: a refusal came back.
ProbeResult sendResult(int err);

// Answered over failed over unknown; unknown for none.
ProbeResult combineProbe(const std::vector<ProbeResult>& results);

// How one target is asked. The defaults are the real ones.
struct DnsAskOptions {
  // The socket is bound to this device ("" for none), so the query leaves through the
  // tunnel whatever the routing rules say.
  std::string device = "quarn";
  // Each of the two tries waits this long for a reply.
  std::chrono::milliseconds tryWait{3000};
};

// One target ("ip:port", IPv4, also "[::ffff:a.b.c.d]:port") from `local`: up to two
// tries, a reply to either id counts. Failed when the device is missing; unknown when the
// socket cannot be made otherwise or its source is not `local`.
ProbeResult dnsAsk(const Context& ctx, const std::string& target, const std::string& local,
                   const DnsAskOptions& opt = {});

// Every target at once, one task each, combined.
ProbeResult probeTunnelDNS(const Context& ctx, const std::vector<std::string>& targets,
                           const std::string& local, const DnsAskOptions& opt = {});

}  // namespace quarn::vpn
