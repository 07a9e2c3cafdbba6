#include "vpn/outside_http.hpp"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/netaddr.hpp"
#include "vpn/tunnelprobe.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

namespace {

using Clock = std::chrono::steady_clock;
using Addrs = std::vector<std::string>;

// A TLS handshake gets its own 10 s on top of the connect; curl bounds both together.
constexpr std::chrono::milliseconds kTlsHandshakeTimeout{10000};

// The earlier of `now + limit` and the context's deadline.
Clock::time_point deadlineWithin(const Context& ctx, std::chrono::milliseconds limit) {
  auto t = Clock::now() + limit;
  if (auto d = ctx.Deadline(); d && *d < t) t = *d;
  return t;
}

void appendUnique(Addrs& out, std::string a) {
  if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(std::move(a));
}

// getaddrinfo has no deadline of its own, so it runs on a thread of its own; a look-up
// given up on finishes there and drops its answer.
Result<Addrs> systemLookupDefault(const Context& ctx, const std::string& host) {
  auto found = std::make_shared<std::optional<Result<Addrs>>>();
  auto looked = RunBlocking(ctx.WithTimeout(outsideLookup().systemTimeout), [found, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      *found = Failf("lookup {}: {}", host, ::gai_strerror(rc));
      return;
    }
    Addrs addrs;
    for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
      char buf[INET6_ADDRSTRLEN] = {0};
      if (::getnameinfo(p->ai_addr, p->ai_addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST) ==
          0) {
        appendUnique(addrs, buf);
      }
    }
    ::freeaddrinfo(res);
    *found = std::move(addrs);
  });
  if (!looked) return Wrapf("lookup " + host, looked.error());
  return std::move(**found);
}

std::vector<std::string> publicFallbacks() {
  auto at53 = [](const std::string& ip) {
    return ip.find(':') != std::string::npos ? "[" + ip + "]:53" : ip + ":53";
  };
  return {at53(xray::FirstPublicResolver()), at53(SecondPublicResolver())};
}

void initAres() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct AresAnswer {
  bool done = false;
  int status = ARES_SUCCESS;
  Addrs addrs;
};

void onAddrinfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* out = static_cast<AresAnswer*>(arg);
  out->done = true;
  out->status = status;
  if (res == nullptr) return;
  for (ares_addrinfo_node* n = res->nodes; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {0};
    const void* src = nullptr;
    if (n->ai_family == AF_INET) {
      src = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    } else if (n->ai_family == AF_INET6) {
      src = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    }
    if (src != nullptr && ::inet_ntop(n->ai_family, src, buf, sizeof buf) != nullptr) {
      appendUnique(out->addrs, buf);
    }
  }
  ares_freeaddrinfo(res);
}

int onSocketConfigure(ares_socket_t fd, int /*type*/, void* data) {
  const auto* dialer = static_cast<const BoundDialer*>(data);
  if (!dialer->control) return 0;
  return dialer->control(fd) ? 0 : -1;
}

struct ChannelDeleter {
  void operator()(ares_channel ch) const { ares_destroy(ch); }
};

// One look-up of `host` at one resolver ("ip:port") only, with neither the hosts file
// nor search domains, its sockets set up by the dialer.
Result<Addrs> askResolver(const Context& ctx, const std::string& host, const std::string& server,
                          const BoundDialer& dialer) {
  initAres();
  const std::string what = fmt::format("lookup {} on {}", host, server);
  const auto limit = outsideLookup().fallbackTimeout;
  const auto deadline = deadlineWithin(ctx, limit);

  AresAnswer answer;  // outlives the channel, whose teardown may still report to it
  ares_options opts{};
  opts.flags = ARES_FLAG_NOSEARCH;
  // Two tries share the limit, so one lost datagram does not cost the answer.
  opts.timeout = static_cast<int>(std::max<long long>(1, limit.count() / 2));
  opts.tries = 2;
  opts.ndomains = 0;
  opts.domains = nullptr;
  char lookups[] = "b";
  opts.lookups = lookups;
  const int mask =
      ARES_OPT_FLAGS | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS | ARES_OPT_LOOKUPS;
  ares_channel raw = nullptr;
  if (int rc = ares_init_options(&raw, &opts, mask); rc != ARES_SUCCESS) {
    return Failf("{}: {}", what, ares_strerror(rc));
  }
  std::unique_ptr<ares_channeldata, ChannelDeleter> ch(raw);
  if (int rc = ares_set_servers_ports_csv(ch.get(), server.c_str()); rc != ARES_SUCCESS) {
    return Failf("{}: {}", what, ares_strerror(rc));
  }
  ares_set_socket_configure_callback(ch.get(), onSocketConfigure,
                                     const_cast<BoundDialer*>(&dialer));

  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = ARES_AI_NOSORT;
  ares_getaddrinfo(ch.get(), host.c_str(), nullptr, &hints, onAddrinfo, &answer);

  std::optional<Error> stopped;
  while (!answer.done) {
    if (auto err = ctx.Err()) {
      stopped = *err;
      break;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      stopped = Error(kDeadlineExceeded);
      break;
    }
    // Short slices keep a cancelled context from waiting out the limit.
    auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(50));
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(ch.get(), socks, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev != 0) fds.push_back(pollfd{socks[i], ev, 0});
    }
    const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
    const int n = ::poll(fds.data(), fds.size(), ms);
    if (n < 0 && errno != EINTR) {
      stopped = Error(fmt::format("poll: {}", std::strerror(errno)));
      break;
    }
    bool any = false;
    for (const auto& p : fds) {
      if (p.revents == 0) continue;
      any = true;
      const bool r = (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool w = (p.revents & POLLOUT) != 0;
      ares_process_fd(ch.get(), r ? p.fd : ARES_SOCKET_BAD, w ? p.fd : ARES_SOCKET_BAD);
    }
    // Lets c-ares notice its own per-try time-outs.
    if (!any) ares_process_fd(ch.get(), ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  if (!answer.done) {
    ares_cancel(ch.get());  // runs the callback, which only touches `answer`
    return Wrapf(what, *stopped);
  }
  // Its two tries share the limit, so their time-out is the limit running out, whichever
  // of the two noticed it first.
  if (answer.status == ARES_ETIMEOUT) return Wrapf(what, Error(kDeadlineExceeded));
  if (answer.status != ARES_SUCCESS) return Failf("{}: {}", what, ares_strerror(answer.status));
  return std::move(answer.addrs);
}

}  // namespace

SocketHook bindToDevice(std::string iface) {
  return [iface = std::move(iface)](int fd) -> Status {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, iface.data(),
                     static_cast<socklen_t>(iface.size())) != 0) {
      return Failf("bind to device {}: {}", iface, std::strerror(errno));
    }
    return {};
  };
}

BoundDialer outsideDialer(std::string iface) {
  BoundDialer d;
  d.control = bindToDevice(iface);
  d.iface = std::move(iface);
  return d;
}

OutsideLookupSettings& outsideLookup() {
  static OutsideLookupSettings settings{
      .system = systemLookupDefault,
      .fallbacks = publicFallbacks,
  };
  return settings;
}

Result<std::vector<std::string>> lookupOutside(const Context& ctx, const std::string& host,
                                               const BoundDialer& dialer) {
  if (core::IpAddr::Parse(host)) return Addrs{host};
  const OutsideLookupSettings& settings = outsideLookup();

  std::optional<Error> last;
  if (settings.system) {
    auto got = settings.system(ctx, host);
    if (got && !got->empty()) return got;
    if (!got) last = got.error();
  }
  const Addrs servers = settings.fallbacks ? settings.fallbacks() : Addrs{};
  for (const auto& server : servers) {
    // A look-up given up on by its caller asks nobody else.
    if (auto err = ctx.Err()) {
      last = Error::Wrap("lookup " + host, *err);
      break;
    }
    auto got = askResolver(ctx, host, server, dialer);
    if (got && !got->empty()) return got;
    last = got ? std::nullopt : std::optional<Error>(got.error());
  }
  if (last) return Fail(*last);
  return Failf("no address for {}", host);
}

std::shared_ptr<const core::HttpClient> OutsideHTTPClient(std::chrono::milliseconds timeout,
                                                          const System& s) {
  const std::string iface = s.outsideIface ? s.outsideIface() : "";
  if (iface.empty()) return nullptr;
  const BoundDialer dialer = outsideDialer(iface);
  core::HttpClientOptions o;
  o.timeout = timeout;
  o.connect_timeout = dialer.connectTimeout + kTlsHandshakeTimeout;
  o.interface = iface;
  o.no_proxy = true;
  o.redirects = core::RedirectPolicy::kSameOrigin;
  o.max_redirects = 10;
  // Names resolve outside the tunnel too, through the public resolvers when the system's fails.
  o.resolve = [dialer](const Context& ctx, const std::string& host) {
    return lookupOutside(ctx, host, dialer);
  };
  return std::make_shared<const core::HttpClient>(std::move(o));
}

}  // namespace quarn::vpn
