/*
 * Reads a tunnel configuration as text to find which DNS servers to ask and which networks its
 * peers route, then sends those servers a query over UDP and folds the outcomes into one result.
 * tunnelProbeTargets and tunnelRoutes both walk the text through eachSetting. The targets and
 * local address from the first feed probeTunnelDNS, which runs dnsAsk for each target on its own
 * thread and merges with combineProbe. Between parse4 and text4, IPv4 addresses stay in host
 * order, so masks and comparisons are plain arithmetic.
 */
#include "vpn/tunnelprobe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/text.hpp"
#include "vpn/dnswire.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {
namespace {

using SteadyClock = std::chrono::steady_clock;

// An IPv4 address in host order.
std::optional<uint32_t> parse4(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  std::string s(text);
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

struct Net4 {
  uint32_t addr = 0;
  int bits = 0;
  bool contains(uint32_t ip) const {
    uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    return (ip & mask) == (addr & mask);
  }
};

std::optional<Net4> parsePrefix4(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto addr = parse4(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  int n = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // The number must fill the whole text after the slash and lie in 0..32. from_chars accepts a
  // minus sign, so negatives need their own test. "/0" passes, but "/08" is refused for its
  // leading zero.
  if (!addr || bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || n < 0 ||
      n > 32 || (bits.size() > 1 && bits[0] == '0')) {
    return std::nullopt;
  }
  return Net4{*addr, n};
}

std::string text4(uint32_t ip) {
  in_addr a{htonl(ip)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Strips any mix of brackets and spaces from both ends and lowercases the rest, so "[ Peer ]"
// becomes "peer". Code that compares section names must therefore use lowercase.
std::string trimSectionName(std::string_view line) {
  while (!line.empty() &&
         (line.front() == '[' || line.front() == ']' || core::IsAsciiSpace(line.front()))) {
    line.remove_prefix(1);
  }
  while (!line.empty() &&
         (line.back() == '[' || line.back() == ']' || core::IsAsciiSpace(line.back()))) {
    line.remove_suffix(1);
  }
  return core::AsciiLower(line);
}

std::vector<std::string_view> splitValues(std::string_view v) {
  std::vector<std::string_view> out;
  while (true) {
    size_t comma = v.find(',');
    // Without a comma, substr takes all that is left. An empty value still yields one empty
    // element, which parse4 and parsePrefix4 reject.
    out.push_back(core::TrimSpace(v.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor number twice, perhaps after it had been reused
  // elsewhere.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// "[::ffff:a.b.c.d]" is the IPv4 address a.b.c.d; any other IPv6 address is none.
std::optional<uint32_t> parseHost4(std::string_view host) {
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return parse4(host);
  std::string inner(host.substr(1, host.size() - 2));
  in6_addr a{};
  if (inet_pton(AF_INET6, inner.c_str(), &a) != 1 || !IN6_IS_ADDR_V4MAPPED(&a)) {
    return std::nullopt;
  }
  uint32_t v4 = 0;
  // In a mapped address the last four of the sixteen bytes hold the IPv4 address in network order,
  // so ntohl restores host order.
  std::memcpy(&v4, &a.s6_addr[12], sizeof v4);
  return ntohl(v4);
}

std::optional<sockaddr_in> parseTarget(const std::string& target) {
  size_t colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  auto ip = parseHost4(std::string_view(target).substr(0, colon));
  std::string_view port = std::string_view(target).substr(colon + 1);
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (!ip || port.empty() || ec != std::errc() || end != port.data() + port.size() || p == 0 ||
      p > 65535) {
    return std::nullopt;
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(*ip);
  sa.sin_port = htons(static_cast<uint16_t>(p));
  return sa;
}

std::optional<uint16_t> randomId() {
  uint8_t b[2];
  ssize_t n = 0;
  do {
    n = getrandom(b, sizeof b, 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(sizeof b)) return std::nullopt;
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

// Milliseconds to wait for poll: up to `until`, and never past the context's deadline.
int pollWait(const Context& ctx, SteadyClock::time_point until) {
  auto left = until - SteadyClock::now();
  if (auto r = ctx.Remaining(); r && *r < left) left = *r;
  if (left <= SteadyClock::duration::zero()) return 0;
  // Rounding up matters: with 0.4 ms left, rounding down would give 0 and end the wait early. The
  // cap keeps the count well within an int.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<int64_t>(ms, 60'000));
}

// Calls fn(section, key, value) for each "key = value" line of a configuration, comments
// dropped; section is the name trimSectionName gives the last section header.
template <typename Fn>
void eachSetting(std::string_view conf, Fn&& fn) {
  std::string section;
  while (!conf.empty()) {
    size_t nl = conf.find('\n');
    std::string_view line = core::TrimSpace(conf.substr(0, nl));
    // A last line without a newline consumes everything left, which ends the loop.
    conf.remove_prefix(nl == std::string_view::npos ? conf.size() : nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) {
      line = core::TrimSpace(line.substr(0, hash));
    }
    if (line.starts_with('[')) {
      section = trimSectionName(line);
      continue;
    }
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first "=" splits the line, so the value may contain more of them. The value is
    // passed untrimmed, and the section view is valid only during the call.
    fn(std::string_view(section), core::TrimSpace(line.substr(0, eq)), line.substr(eq + 1));
  }
}

}  // namespace

// One string, created on first use, serves the whole process. No lock guards it, so change it only
// while no other thread is reading it.
std::string& SecondPublicResolver() {
  static std::string resolver = "8.8.8.8";
  return resolver;
}

TunnelProbe tunnelProbeTargets(std::string_view conf) {
  std::optional<uint32_t> dns;
  std::optional<uint32_t> local;
  std::vector<Net4> routed;
  eachSetting(conf, [&](std::string_view section, std::string_view key, std::string_view value) {
    auto values = splitValues(value);
    if (section == "interface" && core::EqualFoldAscii(key, "DNS")) {
      for (auto v : values) {
        if (dns) break;
        dns = parse4(v);
      }
    } else if (section == "interface" && core::EqualFoldAscii(key, "Address")) {
      for (auto v : values) {
        if (local) break;
        if (auto p = parsePrefix4(v)) {
          local = p->addr;
        } else {
          local = parse4(v);
        }
      }
    } else if (section == "peer" && core::EqualFoldAscii(key, "AllowedIPs")) {
      for (auto v : values) {
        // IPv6 networks do not parse here and drop out, so isRouted judges IPv4 only.
        if (auto p = parsePrefix4(v)) routed.push_back(*p);
      }
    }
  });
  auto isRouted = [&](uint32_t ip) {
    for (const auto& n : routed) {
      if (n.contains(ip)) return true;
    }
    return false;
  };
  // Decided only after the whole text is read, because AllowedIPs may come after the DNS line.
  if (!dns || !local || !isRouted(*dns)) return {};
  TunnelProbe p;
  p.targets.push_back(text4(*dns) + ":53");
  auto first = parse4(xray::FirstPublicResolver());
  auto alt = first && *first == *dns ? parse4(SecondPublicResolver()) : first;
  if (alt && *alt != *dns && isRouted(*alt)) p.targets.push_back(text4(*alt) + ":53");
  p.local = text4(*local);
  return p;
}

TunnelRoutes tunnelRoutes(std::string_view conf) {
  TunnelRoutes r;
  eachSetting(conf, [&](std::string_view section, std::string_view key, std::string_view value) {
    if (section != "peer" || !core::EqualFoldAscii(key, "AllowedIPs")) return;
    for (auto v : splitValues(value)) {
      size_t slash = v.find('/');
      auto addr = core::IpAddr::Parse(v.substr(0, slash));
      if (!addr) continue;
      const int most = addr->Is4() ? 32 : 128;
      // A value without a slash keeps the full length of its family, 32 or 128.
      int bits = most;
      if (slash != std::string_view::npos) {
        std::string_view b = v.substr(slash + 1);
        auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
        if (b.empty() || ec != std::errc() || end != b.data() + b.size() || bits < 0 ||
            bits > most) {
          continue;
        }
      }
      r.nets.push_back({*addr, bits});
    }
  });
  return r;
}

bool TunnelRoutes::Carries(std::string_view addr) const {
  auto hp = core::SplitHostPort(addr);
  auto ip = core::IpAddr::Parse(hp ? hp->host : addr);
  if (!ip) return false;
  // An IPv4-mapped IPv6 address is compared as IPv4, so it can match the IPv4 networks.
  const core::IpAddr a = ip->Unmap();
  for (const Net& n : nets) {
    if (n.addr.Is4() != a.Is4()) continue;
    const auto& x = n.addr.Bytes();
    const auto& y = a.Bytes();
    int whole = n.bits / 8;
    int rest = n.bits % 8;
    bool same = std::equal(x.begin(), x.begin() + whole, y.begin());
    if (same && rest != 0) {
      auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
      same = (x[static_cast<size_t>(whole)] & mask) == (y[static_cast<size_t>(whole)] & mask);
    }
    if (same) return true;
  }
  return false;
}

std::string TunnelRoutes::NudgeTarget() const {
  for (const Net& n : nets) {
    // A /0 names no particular network; its first host would come out as 0.0.0.1.
    if (!n.addr.Is4() || n.bits == 0) continue;
    const auto& b = n.addr.Bytes();
    uint32_t ip = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    if (n.bits < 31) ip = (ip & (~uint32_t{0} << (32 - n.bits))) + 1;
    return text4(ip) + ":9";
  }
  return "";
}

// On a connected UDP socket, an ICMP port-unreachable reply surfaces as ECONNREFUSED on a later
// call, so that error shows a packet made it back.
ProbeResult sendResult(int err) { return err == ECONNREFUSED ? ProbeAnswered : ProbeUnknown; }

ProbeResult combineProbe(const std::vector<ProbeResult>& results) {
  bool failed = false;
  for (auto r : results) {
    if (r == ProbeAnswered) return ProbeAnswered;
    failed = failed || r == ProbeFailed;
  }
  return failed ? ProbeFailed : ProbeUnknown;
}

ProbeResult dnsAsk(const Context& ctx, const std::string& target, const std::string& local,
                   const DnsAskOptions& opt) {
  auto to = parseTarget(target);
  auto want = parse4(local);
  // An unparsable local address is not rejected here but after the device binding, so a missing
  // device still reports ProbeFailed.
  if (!to || ctx.Done()) return ProbeUnknown;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.fd < 0) return ProbeUnknown;
  // Binding has to come before connect, which picks the route and the source address that
  // getsockname reads below.
  if (!opt.device.empty() && setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, opt.device.c_str(),
                                        static_cast<socklen_t>(opt.device.size())) != 0) {
    // No tunnel interface is a tunnel that carries nothing.
    return errno == ENODEV ? ProbeFailed : ProbeUnknown;
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so datagrams from other senders are
  // not delivered and refusals are reported on this socket.
  if (::connect(sock.fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
    return ProbeUnknown;
  }
  // The system would not send the query through the tunnel: nothing to prove.
  sockaddr_in me{};
  socklen_t me_len = sizeof me;
  if (!want || getsockname(sock.fd, reinterpret_cast<sockaddr*>(&me), &me_len) != 0 ||
      me.sin_family != AF_INET || ntohl(me.sin_addr.s_addr) != *want) {
    return ProbeUnknown;
  }
  // The end of the context wakes a waiting read at once.
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (wake.fd < 0) return ProbeUnknown;
  // Declared after wake, so it is destroyed first; its destructor waits for a callback running on
  // another thread, and the descriptor is never written after being closed. If stop was already
  // requested, the callback runs right here.
  std::stop_callback on_cancel(ctx.Token(), [fd = wake.fd] {
    uint64_t one = 1;
    (void)!::write(fd, &one, sizeof one);  // a full counter wakes the poll all the same
  });

  uint8_t buf[512];
  std::vector<uint16_t> ids;
  for (int attempt = 0; attempt < 2 && !ctx.Done(); ++attempt) {
    auto id = randomId();
    if (!id) return ProbeUnknown;
    ids.push_back(*id);
    auto q = dnsQuery(*id);
    if (::send(sock.fd, q.data(), q.size(), MSG_NOSIGNAL) < 0) return sendResult(errno);
    auto until = SteadyClock::now() + opt.tryWait;
    if (ctx.Done()) break;
    while (true) {
      pollfd fds[2] = {{sock.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
      // The wait is recomputed from the fixed until, so signals and unrelated datagrams do not
      // prolong a try. The eventfd is never drained, so once cancelled every later poll returns at
      // once.
      int n = ::poll(fds, 2, pollWait(ctx, until));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return ProbeUnknown;
      if (n == 0 || (fds[1].revents & POLLIN) != 0) break;  // this try timed out
      ssize_t got = ::recv(sock.fd, buf, sizeof buf, 0);
      if (got < 0) {
        // A readable socket can still have nothing to deliver, for instance after a checksum
        // failure; being non-blocking, it returns here and polls again.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        if (errno == ECONNREFUSED) return ProbeAnswered;
        return ProbeUnknown;
      }
      std::span<const uint8_t> d(buf, static_cast<size_t>(got));
      // Earlier ids are kept because a late reply to the first query may arrive during the second
      // wait.
      for (uint16_t sent : ids) {
        if (isDNSReplyTo(d, sent)) return ProbeAnswered;
      }
    }
  }
  return ProbeFailed;
}

ProbeResult probeTunnelDNS(const Context& ctx, const std::vector<std::string>& targets,
                           const std::string& local, const DnsAskOptions& opt) {
  // Sized before the threads start, so each task writes only its own element and needs no lock.
  std::vector<ProbeResult> results(targets.size(), ProbeUnknown);
  {
    // Leaving this block joins every jthread, so all results are written before combineProbe reads
    // them, and the captured references outlive the tasks.
    std::vector<std::jthread> tasks;
    tasks.reserve(targets.size());
    for (size_t i = 0; i < targets.size(); ++i) {
      tasks.emplace_back([&, i] { results[i] = dnsAsk(ctx, targets[i], local, opt); });
    }
  }
  return combineProbe(results);
}

}  // namespace quarn::vpn
