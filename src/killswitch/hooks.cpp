/*
 * Turns a host name into a list of distinct addresses with a blocking system call, run so that the
 * caller's context can end the wait, and offers that lookup through a process-wide set of
 * functions that a caller may swap.
 */
#include "killswitch/hooks.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

namespace quarn::killswitch {
namespace {

Result<std::vector<core::IpAddr>> resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // With one socket type set, getaddrinfo does not repeat each address for stream, datagram and
  // raw sockets.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Failf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<core::IpAddr> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      core::IpAddr a = core::IpAddr::V4(b);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      core::IpAddr a = core::IpAddr::V6(b);
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace

Result<std::vector<core::IpAddr>> systemLookupIP(const Context& ctx, const std::string& host) {
  // getaddrinfo has no deadline of its own.
  auto found = std::make_shared<std::optional<Result<std::vector<core::IpAddr>>>>();
  // The closure copies the shared pointer and the host, so neither depends on this frame staying
  // alive while the lookup runs.
  if (auto st = RunBlocking(ctx, [found, host] { *found = resolve(host); }); !st) {
    return Wrapf("lookup " + host, st.error());
  }
  // A lookup that ran but failed also leaves here, as the error inside the stored Result.
  return std::move(**found);
}

Hooks& hooks() {
  // Built on the first call; the reference is mutable so that lookupIP can be replaced.
  static Hooks h{systemLookupIP};
  return h;
}

}  // namespace quarn::killswitch
