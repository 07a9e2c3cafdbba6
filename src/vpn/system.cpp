/*
 * Answers the engine's questions about the machine from /proc and /sys, from sockets it opens and
 * from programs it runs. The parsers take the text of the route and ARP tables as arguments, and
 * the functions in `real` read the files and pass them in. The default routes, without those of
 * the tunnel and loopback, become the interface list, the route key and, joined with the gateways'
 * hardware addresses, the network identity. The reach probes try their targets in turn, each under
 * its own time limit, and report the first that answers. Nothing is remembered between calls.
 */
#include "vpn/system.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "config/environment.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/netaddr.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "killswitch/hooks.hpp"
#include "killswitch/rules.hpp"
#include "vpn/dnswire.hpp"

namespace quarn::vpn {
namespace {

constexpr const char* kRouteV4 = "/proc/net/route";
constexpr const char* kRouteV6 = "/proc/net/ipv6_route";
constexpr const char* kArp = "/proc/net/arp";
constexpr const char* kBootID = "/proc/sys/kernel/random/boot_id";
constexpr const char* kZeroMAC = "00:00:00:00:00:00";
constexpr auto kTCPReachTimeout = std::chrono::seconds(4);

struct DefaultRoute {
  std::string iface;
  // Hexadecimal text just as the kernel prints it, 8 digits for IPv4 and 32 for IPv6;
  // `gatewayMACs` tells the two apart by that length.
  std::string gateway;
};

// The tunnel's own default route must not count, or bringing the tunnel up would look like a
// change of network.
bool ignoredIface(std::string_view iface) { return iface == kTunnelIface || iface == "lo"; }

// Flags as a hexadecimal 32-bit number with the up bit set.
bool routeUp(std::string_view flags) {
  if (flags.empty()) return false;
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(flags.data(), flags.data() + flags.size(), v, 16);
  // The whole text must be the number: "0003" is up, "0002" is not, and "3x" or a value over 32
  // bits is refused.
  return ec == std::errc() && end == flags.data() + flags.size() && (v & 1U) != 0;
}

// Default routes of both tables, IPv4 first, in table order.
std::vector<DefaultRoute> defaultRoutes(std::string_view v4, std::string_view v6) {
  std::vector<DefaultRoute> out;
  bool header = true;
  for (std::string_view line : core::SplitLines(v4)) {
    // The IPv4 table opens with a line of column titles; the IPv6 table has none.
    if (std::exchange(header, false)) continue;
    auto f = core::Fields(line);
    if (f.size() < 8) continue;
    // Destination and mask must both be zero. A zero destination under a longer mask covers only
    // part of the address space and is no default route.
    if (routeUp(f[3]) && f[1] == "00000000" && f[7] == "00000000") {
      out.push_back({std::string(f[0]), std::string(f[2])});
    }
  }
  for (std::string_view line : core::SplitLines(v6)) {
    auto f = core::Fields(line);
    if (f.size() < 10) continue;
    // The IPv6 columns differ: destination and prefix length come first, the next hop is field 4,
    // the flags are field 8 and the interface is last.
    if (routeUp(f[8]) && f[0] == std::string(32, '0') && f[1] == "00") {
      out.push_back({std::string(f[9]), std::string(f[4])});
    }
  }
  return out;
}

std::string peerText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& sin = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return fmt::format("{}:{}", buf, ntohs(sin.sin_port));
  }
  const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &sin6.sin6_addr, buf, sizeof buf);
  // The brackets keep the port apart from the colons of the address, so the text can be split into
  // host and port again.
  return fmt::format("[{}]:{}", buf, ntohs(sin6.sin6_port));
}

// The socket address of `addr` at `port`; its length.
socklen_t toSockaddr(const core::IpAddr& addr, uint16_t port, sockaddr_storage& ss) {
  // Cleared first, so that fields not set below, such as the IPv6 scope, are zero whatever the
  // caller's storage held.
  ss = sockaddr_storage{};
  if (addr.Is4()) {
    auto& sin = reinterpret_cast<sockaddr_in&>(ss);
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    std::memcpy(&sin.sin_addr, addr.Bytes().data(), 4);
    return sizeof sin;
  }
  auto& sin6 = reinterpret_cast<sockaddr_in6&>(ss);
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(port);
  std::memcpy(&sin6.sin6_addr, addr.Bytes().data(), 16);
  return sizeof sin6;
}

// "ip:port" (IPv6 in brackets) as an address and a non-zero port.
std::optional<std::pair<core::IpAddr, uint16_t>> parseIPPort(std::string_view target) {
  auto hp = core::SplitHostPort(target);
  if (!hp) return std::nullopt;
  auto ip = core::IpAddr::Parse(hp->host);
  uint16_t port = 0;
  std::string_view p = hp->port;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // A number above 65535 does not fit `port` and fails as out of range. A host name fails too,
  // since nothing is looked up here.
  if (!ip || ec != std::errc() || end != p.data() + p.size() || port == 0) return std::nullopt;
  return std::pair{*ip, port};
}

// One non-blocking connect, given up when `ctx` ends; the peer's text on success.
std::optional<std::string> connectOnce(const Context& ctx, const core::IpAddr& addr,
                                       uint16_t port) {
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(addr, port, ss);
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> result;
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len);
  bool connected = rc == 0;
  if (rc != 0 && errno == EINPROGRESS) {
    while (!ctx.Done()) {
      pollfd p{fd, POLLOUT, 0};
      // Waiting 50 ms at a time lets the loop look at `ctx` again; a poll interrupted by a signal
      // just goes round once more.
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        // Writable only means that the attempt is over, made or refused; SO_ERROR tells which. If
        // `ctx` ends first, `connected` stays false.
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
        connected = soerr == 0;
        break;
      }
    }
  }
  if (connected) {
    sockaddr_storage peer{};
    socklen_t pl = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) == 0) result = peerText(peer);
  }
  ::close(fd);
  return result;
}

// Keeps a file that cannot be read (nullopt) apart from an empty one, a difference `hasNetwork`
// depends on.
std::optional<std::string> readable(const char* path) {
  auto r = core::ReadFile(path);
  if (!r) return std::nullopt;
  return std::move(*r);
}

}  // namespace

// The set drops repeats, such as an interface with a default route in both tables, and sorts the
// names; `outsideIface` relies on that order for a stable choice.
std::vector<std::string> defaultRouteIfaces(std::string_view v4, std::string_view v6) {
  std::set<std::string> set;
  for (const DefaultRoute& r : defaultRoutes(v4, v6)) {
    if (!ignoredIface(r.iface)) set.insert(r.iface);
  }
  return {set.begin(), set.end()};
}

// Entries are sorted so that the same routes listed in another order give the same key, for
// example "eth0@0101A8C0,wlan0@0201A8C0". Repeats are kept, and without a default route the key is
// empty.
std::string defaultRouteKey(std::string_view v4, std::string_view v6) {
  std::vector<std::string> entries;
  for (const DefaultRoute& r : defaultRoutes(v4, v6)) {
    if (!ignoredIface(r.iface)) entries.push_back(r.iface + "@" + r.gateway);
  }
  std::sort(entries.begin(), entries.end());
  return fmt::format("{}", fmt::join(entries, ","));
}

// Takes the key apart again at its commas and "@" signs and looks up each IPv4 gateway in the ARP
// text. The result follows the order of the key and may be shorter than it, since a gateway
// without a usable ARP line adds nothing.
std::vector<std::string> gatewayMACs(std::string_view key, std::string_view arp) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= key.size()) {
    size_t comma = key.find(',', start);
    if (comma == std::string_view::npos) comma = key.size();
    std::string_view entry = key.substr(start, comma - start);
    start = comma + 1;
    size_t at = entry.find('@');
    if (at == std::string_view::npos) continue;
    std::string_view gw = entry.substr(at + 1);
    // Only IPv4 gateways have 8 digits; the 32 digits of an IPv6 one are passed over, as the ARP
    // table holds IPv4 neighbours only.
    if (gw.size() != 8) continue;
    auto bytes = core::HexDecode(gw);
    if (!bytes || bytes->size() != 4) continue;
    // The kernel prints the address as a number in host order, so on a little-endian machine the
    // bytes come out reversed: 0101A8C0 decodes to 1, 1, 168, 192 and is written from the last
    // byte to the first.
    std::string addr = fmt::format(
        "{}.{}.{}.{}", static_cast<uint8_t>((*bytes)[3]), static_cast<uint8_t>((*bytes)[2]),
        static_cast<uint8_t>((*bytes)[1]), static_cast<uint8_t>((*bytes)[0]));
    for (std::string_view line : core::SplitLines(arp)) {
      auto f = core::Fields(line);
      // An all-zero hardware address marks a neighbour that is not resolved yet, so it identifies
      // nothing.
      if (f.size() >= 4 && f[0] == addr && f[3] != kZeroMAC) {
        out.emplace_back(f[3]);
        break;
      }
    }
  }
  return out;
}

// The hardware addresses tell apart two networks that use the same interface name and gateway
// address. While the gateway has no ARP entry the text ends in "|", so the identity can change
// once the entry appears. An empty key gives an empty identity.
std::string networkIdentityOf(std::string_view key, std::string_view arp) {
  if (key.empty()) return "";
  return fmt::format("{}|{}", key, fmt::join(gatewayMACs(key, arp), ","));
}

// `lstat` does not follow links, so a link fails the regular-file test itself. Mode 0755 passes,
// while 0775 fails because the group may write.
bool rootOwnedExecutable(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 022) == 0 && (st.st_mode & 0111) != 0 &&
         st.st_uid == 0;
}

// Looks through the directories in order, and the first executable of that name decides: if its
// resolved file fails `rootOwnedExecutable`, the result is empty and later directories are not
// tried. Names with a slash and relative or empty directories are refused, so the current
// directory plays no part.
std::string trustedProgram(const std::string& name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string::npos) return "";
  for (size_t start = 0; start <= search_path.size();) {
    size_t colon = std::min(search_path.find(':', start), search_path.size());
    std::string_view dir = search_path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) {
      continue;
    }
    // The checked file itself is what pkexec gets, not a link that could be turned.
    char* real = ::realpath(candidate.c_str(), nullptr);
    if (real == nullptr) return "";
    std::string resolved(real);
    std::free(real);
    return rootOwnedExecutable(resolved) ? resolved : "";
  }
  return "";
}

bool HasNetwork(const System& s) { return s.hasNetwork(); }

std::string NetworkIdentity(const System& s) {
  return networkIdentityOf(s.routeKey(), s.arpTable());
}

std::string productionAPIHost() {
  // "https://host[:port]/path" -> "host".
  std::string_view base = config::ActiveBases().production.api;
  if (auto scheme = base.find("://"); scheme != std::string_view::npos) {
    base.remove_prefix(scheme + 3);
  }
  base = base.substr(0, base.find_first_of("/?#"));
  if (auto at = base.rfind('@'); at != std::string_view::npos) base.remove_prefix(at + 1);
  if (!base.empty() && base.front() != '[') base = base.substr(0, base.find(':'));
  return std::string(base);
}

// Sends one A query over UDP and waits up to `limit` for a reply that `isDNSReplyTo` accepts for
// this query's id. `server` must be a literal address with a port, and an empty `device` leaves
// the route to the kernel. The query is not sent a second time.
bool dnsAnswers(const Context& ctx, const std::string& server, const std::string& host,
                Duration limit, const std::string& device) {
  std::string id_bytes = core::RandomBytes(2);
  auto id = static_cast<uint16_t>((static_cast<uint8_t>(id_bytes[0]) << 8) |
                                  static_cast<uint8_t>(id_bytes[1]));
  auto query = dnsAQuery(id, host);
  auto to = parseIPPort(server);
  if (!query || !to) return false;
  Context one = ctx.WithTimeout(limit);
  sockaddr_storage ss{};
  socklen_t len = toSockaddr(to->first, to->second, ss);
  int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  bool answered = false;
  // Bound to the device, the question never leaves by another route.
  bool bound =
      device.empty() || (fd >= 0 && setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                               static_cast<socklen_t>(device.size())) == 0);
  // Connecting a UDP socket sends nothing, but from then on the kernel passes up only datagrams
  // from that server and reports its refusals as errors on the socket.
  if (fd >= 0 && bound && ::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0 &&
      ::send(fd, query->data(), query->size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(query->size())) {
    uint8_t buf[1500];
    // Short polls, so that the end of the context is seen soon.
    while (!answered && !one.Done()) {
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, 50);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        break;
      }
      // A datagram that does not match leaves `answered` false, and the loop waits on for the
      // right one until the time is up.
      answered = isDNSReplyTo(std::span<const uint8_t>(buf, static_cast<size_t>(got)), id);
    }
  }
  if (fd >= 0) ::close(fd);
  one.Cancel();
  return answered;
}

// Reads lines of a peer key, a gap and a Unix time, and takes the newest time over all peers.
// Lines of another form are skipped; nullopt means that no peer has had a handshake.
std::optional<Duration> handshakeAgeIn(std::string_view text, int64_t now_unix) {
  std::optional<int64_t> newest;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = core::TrimSpace(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    size_t gap = line.find_first_of(" \t");
    if (gap == std::string_view::npos) continue;
    std::string_view when = core::TrimSpace(line.substr(gap));
    int64_t t = 0;
    auto [end, ec] = std::from_chars(when.data(), when.data() + when.size(), t);
    // Zero is WireGuard's "never".
    if (ec != std::errc() || end != when.data() + when.size() || t <= 0) continue;
    // With times 1000 and 1600 and `now_unix` at 1700, the newest is 1600 and the age is 100 s.
    if (!newest || t > *newest) newest = t;
  }
  if (!newest) return std::nullopt;
  // A clock set back makes a handshake from the future: it is as young as can be.
  return std::chrono::seconds(std::max<int64_t>(0, now_unix - *newest));
}

namespace real {

std::string routeKey() {
  return defaultRouteKey(core::ReadFileOrEmpty(kRouteV4), core::ReadFileOrEmpty(kRouteV6));
}

bool hasNetwork() {
  auto v4 = readable(kRouteV4);
  auto v6 = readable(kRouteV6);
  // A machine without these tables is never held back as offline.
  if (!v4 && !v6) return true;
  // One missing table counts as empty, so a machine without IPv6 is judged by its IPv4 routes
  // alone.
  return !defaultRouteIfaces(v4.value_or(""), v6.value_or("")).empty();
}

// The first name in alphabetical order, not the route with the best metric: with both eth0 and
// wlan0 it is eth0.
std::string outsideIface() {
  auto ifaces =
      defaultRouteIfaces(core::ReadFileOrEmpty(kRouteV4), core::ReadFileOrEmpty(kRouteV6));
  return ifaces.empty() ? "" : ifaces.front();
}

std::string bootID() { return std::string(core::TrimSpace(core::ReadFileOrEmpty(kBootID))); }

bool interfaceExists() {
  struct stat st {};
  // The entries here are symbolic links, and `lstat` asks only whether the link itself is there.
  return ::lstat((std::string("/sys/class/net/") + kTunnelIface).c_str(), &st) == 0;
}

Reach tcpReach(const Context& ctx, const std::vector<std::string>& targets) {
  for (const std::string& target : targets) {
    if (ctx.Done()) break;
    // One limit of 4 s covers the lookup and every address of this target, so a silent target
    // cannot use up the time of the next.
    Context one = ctx.WithTimeout(kTCPReachTimeout);
    std::string host;
    uint16_t port = 0;
    auto hp = core::SplitHostPort(target);
    bool ok = hp.has_value();
    if (ok) {
      host = std::string(hp->host);
      std::string_view port_text = hp->port;
      auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
      ok = ec == std::errc() && end == port_text.data() + port_text.size() && port != 0;
    }
    if (ok) {
      std::vector<core::IpAddr> addrs;
      // A literal address skips the lookup, so such targets can be tried even when name resolution
      // is down.
      if (auto lit = core::IpAddr::Parse(host)) {
        addrs.push_back(*lit);
      } else if (auto found = killswitch::systemLookupIP(one, host)) {
        addrs = std::move(*found);
      }
      for (const auto& a : addrs) {
        if (one.Done()) break;
        if (auto peer = connectOnce(one, a, port)) {
          // Returns the address that really answered, not the name asked for, so the caller gets a
          // literal address and port.
          return Reach{true, std::move(*peer)};
        }
      }
    }
    one.Cancel();
  }
  return Reach{};
}

Status runCommand(const std::string& program, const Argv& args,
                  const std::optional<std::string>& input) {
  Argv argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  core::RunOptions opts;
  opts.capture = false;
  opts.input = input;
  // Runs on the background context, so the end of a caller's own context does not stop a command
  // halfway.
  auto r = core::Run(Context::Background(), argv, opts);
  if (!r) return Fail(r.error());
  return {};
}

std::string systemProgram(const std::string& name) {
  return trustedProgram(name, kSystemSearchPath);
}

Counters tunnelCounters() {
  auto read = [](const char* name, uint64_t& v) {
    auto text = core::ReadFile(fmt::format("/sys/class/net/{}/statistics/{}", kTunnelIface, name));
    if (!text) return false;
    std::string_view t = core::TrimSpace(*text);
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc() || end != t.data() + t.size() || t.empty()) {
      // `from_chars` may have stored the leading digits of a malformed text, so the value goes
      // back to zero.
      v = 0;
      return false;
    }
    return true;
  };
  Counters c;
  // Both reads are made before they are combined, so a failure of the first does not skip the
  // second. The caller must look at `readable` before trusting a zero.
  bool rx = read("rx_bytes", c.rx);
  bool tx = read("tx_bytes", c.tx);
  c.readable = rx && tx;
  return c;
}

std::optional<Duration> handshakeAge() {
  std::string awg = systemProgram("awg");
  if (awg.empty()) return std::nullopt;
  core::RunOptions opts;
  // Bounds the wait, since the caller is blocked until the program ends.
  opts.timeout = kUnitCheckLimit;
  auto r =
      core::RunAny(Context::Background(), {awg, "show", kTunnelIface, "latest-handshakes"}, opts);
  if (!r || r->exit_code != 0) return std::nullopt;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return handshakeAgeIn(r->out, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

// Sends one empty UDP datagram into the tunnel. Its headers alone make a packet for the tunnel to
// carry, and outgoing traffic is what makes WireGuard start a handshake when it needs one. Nothing
// is reported back, and a target that is not a literal IPv4 address is ignored.
void nudgeTunnel(const std::string& target) {
  auto hp = core::SplitHostPort(target);
  if (!hp) return;
  auto ip = core::IpAddr::Parse(hp->host);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (!ip || !ip->Is4() || ec != std::errc() || end != hp->port.data() + hp->port.size()) return;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, ip->Bytes().data(), 4);
  // Bound to the tunnel, it never leaves by another way; without the tunnel it goes nowhere.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, kTunnelIface, std::strlen(kTunnelIface)) == 0) {
    (void)::sendto(fd, nullptr, 0, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
}

bool xrayUnitActive() {
  // A service manager that does not answer must not hold up a teardown.
  core::RunOptions opts;
  opts.timeout = kUnitCheckLimit;
  auto r = core::RunAny(Context::Background(), {"systemctl", "is-active", "--quiet", "quarn-xray"},
                        opts);
  // No result and a non-zero exit both read as not active.
  return r && r->exit_code == 0;
}

// Asks each server in turn for the API host, through the tunnel device only, with up to 4 s for
// each: two silent servers take about 8 s unless `ctx` ends sooner.
Reach xrayDNSReach(const Context& ctx, const std::vector<std::string>& servers) {
  constexpr auto kLimit = std::chrono::seconds(4);
  std::string host = productionAPIHost();
  for (const std::string& server : servers) {
    // A colon in the server's text means IPv6, which needs brackets before the port is added.
    std::string target = server.find(':') == std::string::npos ? fmt::format("{}:53", server)
                                                               : fmt::format("[{}]:53", server);
    if (dnsAnswers(ctx, target, host, kLimit, kTunnelIface)) return Reach{true, target};
    if (ctx.Done()) break;
  }
  return Reach{};
}

std::string arpTable() { return core::ReadFileOrEmpty(kArp); }

// Three answers: true and false are certain, while nullopt means it could not be found out, so a
// caller must not take it for "absent". Listing the table needs root, hence the early return for
// other users.
std::optional<bool> blockTablePresent() {
  if (::geteuid() != 0) return std::nullopt;
  std::string nft = systemProgram("nft");
  if (nft.empty()) return std::nullopt;
  core::RunOptions opts;
  opts.timeout = kUnitCheckLimit;
  auto r =
      core::RunAny(Context::Background(),
                   {nft, "list", "table", killswitch::kTableFamily, killswitch::kTableName}, opts);
  if (!r) return std::nullopt;
  if (r->exit_code == 0) return true;
  // Only a table that is not there says so; any other failure tells nothing.
  if (r->err.find("No such file or directory") != std::string::npos) return false;
  return std::nullopt;
}

}  // namespace real

}  // namespace quarn::vpn
