#pragma once
// Test pieces of the relay's tests: a UDP peer on loopback (the relay or WireGuard side)
// and tickets as the service issues them.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace quarn::relay::testing {

using namespace std::chrono_literals;

// A UDP socket on 127.0.0.1 with an ephemeral port.
class Peer {
 public:
  explicit Peer(const char* ip = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~Peer() { ::close(fd_); }
  uint16_t Port() const { return port_; }
  std::string Addr() const { return fmt::format("127.0.0.1:{}", port_); }
  struct Got {
    std::string data;
    sockaddr_in from{};
    std::string FromIP() const {
      char b[INET_ADDRSTRLEN];
      ::inet_ntop(AF_INET, &from.sin_addr, b, sizeof(b));
      return b;
    }
  };
  // The next datagram, waiting up to 10 s; nullopt when none came.
  std::optional<Got> Recv(std::chrono::milliseconds limit = 10s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    return RecvNow();
  }
  // A datagram already waiting, else nullopt.
  std::optional<Got> RecvNow() {
    Got g;
    g.data.resize(4096);
    socklen_t len = sizeof(g.from);
    ssize_t n = ::recvfrom(fd_, g.data.data(), g.data.size(), MSG_DONTWAIT,
                           reinterpret_cast<sockaddr*>(&g.from), &len);
    if (n < 0) return std::nullopt;
    g.data.resize(static_cast<size_t>(n));
    last_ = g.from;
    return g;
  }
  void SendTo(const sockaddr_in& to, std::string_view d) {
    ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // To the source of the last datagram received.
  void Reply(std::string_view d) { SendTo(last_, d); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  sockaddr_in last_{};
};

// A ticket with this port and a nonce of `nonce_len` bytes.
inline std::string Ticket(int64_t p, size_t nonce_len = 16) {
  std::string payload = fmt::format(R"({{"v":1,"p":{},"nonce":"{}"}})", p,
                                    core::Base64Encode(std::string(nonce_len, 'n')));
  return core::Base64UrlEncode(payload, false) + "." +
         core::Base64UrlEncode(std::string(64, 's'), false);
}

}  // namespace quarn::relay::testing
