#pragma once
// What the engine reads off the machine: the default routes, the network it is on, the
// trust of the privileged helpers. The parsers take table texts and do no I/O. All
// functions keep no state and may run on any thread.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

// Interfaces never counted as a way out: the tunnel and loopback.
inline constexpr const char* kTunnelIface = "quarn";

// Distinct interfaces with a default route in either table ("/proc/net/route" and
// "/proc/net/ipv6_route" texts), byte-sorted, without the tunnel and loopback.
std::vector<std::string> defaultRouteIfaces(std::string_view v4, std::string_view v6);
// "iface@gateway" per default route (IPv4 gateway as 8 hex digits, IPv6 next hop as
// 32), byte-sorted and joined with ","; duplicates kept; "" without a default route.
std::string defaultRouteKey(std::string_view v4, std::string_view v6);
// The hardware addresses of the key's IPv4 gateways, in key order, from the text of
// "/proc/net/arp"; gateways without an entry (or with an all-zero one) give none.
std::vector<std::string> gatewayMACs(std::string_view key, std::string_view arp);
// The network identity: the route key, "|", the gateways' hardware addresses joined
// with ","; "" when the key is "".
std::string networkIdentityOf(std::string_view key, std::string_view arp);

// The trust check of a privileged helper: a regular file owned by root, with an execute
// bit, writable by neither group nor others. A symbolic link is refused, so what pkexec
// runs is the file that was checked.
bool rootOwnedExecutable(const std::string& path);

// The search path of the programs the engine hands to pkexec, fixed whatever the
// process's own PATH says; the helpers search the same one.
using core::kSystemSearchPath;
// The first executable `name` in the folders of `search_path`, with links resolved,
// when that file passes `rootOwnedExecutable`; "" when none is found or the one found
// is not trusted (a later folder is not tried then).
std::string trustedProgram(const std::string& name, std::string_view search_path);

// Whether the machine has a way out (used by the window).
bool HasNetwork(const System& s = *CurrentSystem());
// The network the machine is on, as above, read now.
std::string NetworkIdentity(const System& s = *CurrentSystem());

// The host name of the production API base ("api.quarn.app"): the health probe's
// default target and the name the Xray DNS probe asks for.
std::string productionAPIHost();

// One address (A) question for `host` to `server` ("ip:port", IPv6 in brackets) on a
// connected UDP socket, bound to `device` when one is named (a missing device is no
// answer): whether a reply to it came within `limit` (any response code counts; other
// datagrams are skipped). Gives up when `ctx` ends.
bool dnsAnswers(const Context& ctx, const std::string& server, const std::string& host,
                Duration limit, const std::string& device = "");

// How long a "systemctl is-active" may take before it counts as not active.
inline constexpr auto kUnitCheckLimit = std::chrono::seconds(5);

// The newest handshake in the text of "latest-handshakes" ("key<TAB>unix seconds" lines)
// as an age at `now_unix`; none when no line names one.
std::optional<Duration> handshakeAgeIn(std::string_view text, int64_t now_unix);

// The defaults behind `System` (the real machine).
namespace real {
std::string routeKey();
bool hasNetwork();
std::string outsideIface();
std::string bootID();
bool interfaceExists();
Reach tcpReach(const Context& ctx, const std::vector<std::string>& targets);
// `program` is looked up on the process's PATH unless it is a path.
Status runCommand(const std::string& program, const Argv& args,
                  const std::optional<std::string>& input);
// `trustedProgram` of `name` on `kSystemSearchPath`.
std::string systemProgram(const std::string& name);
Counters tunnelCounters();
// The youngest of "awg show quarn latest-handshakes" (the system's awg, killed after
// `kUnitCheckLimit`); none without a handshake, or when awg cannot tell (not root).
std::optional<Duration> handshakeAge();
// An empty UDP datagram to `target` ("ip:port", IPv4) on a socket bound to the tunnel.
void nudgeTunnel(const std::string& target);
// "systemctl is-active --quiet quarn-xray", killed after `kUnitCheckLimit`.
bool xrayUnitActive();
// `dnsAnswers` of each server at port 53 in turn (4 s each) for the production API host,
// through the tunnel interface only.
Reach xrayDNSReach(const Context& ctx, const std::vector<std::string>& servers);
std::string arpTable();
// "nft list table" of the kill-switch table, when the process is root; else none.
std::optional<bool> blockTablePresent();
}  // namespace real

}  // namespace quarn::vpn
