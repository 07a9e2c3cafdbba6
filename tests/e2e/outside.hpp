// What the engine tests count and send on the client's outside link.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "core/netaddr.hpp"
#include "core/process.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"

namespace quarn::e2e {

// What a command printed, or nothing when it failed.
inline std::string Capture(const std::vector<std::string>& argv) {
  auto r = core::RunAny(Context::Background(), argv);
  return r ? r->out : "";
}

// An nft table of the test's own whose script holds the counter "out"; gone with it.
class OutCounter {
 public:
  OutCounter(std::string table, const std::string& script) : table_(std::move(table)) {
    core::RunOptions opts;
    opts.input = script;
    ok_ = core::Run(Context::Background(), {"nft", "-f", "-"}, opts).has_value();
  }
  ~OutCounter() { (void)e2e::Run({"nft", "delete", "table", "inet", table_}); }
  OutCounter(const OutCounter&) = delete;
  OutCounter& operator=(const OutCounter&) = delete;
  bool Ok() const { return ok_; }
  long Packets() const {
    return testkit::PacketsIn(Capture({"nft", "list", "counter", "inet", table_, "out"}));
  }

 private:
  std::string table_;
  bool ok_ = false;
};

// One datagram to ip:9 (IPv4 or IPv6); whether the kernel took it.
inline bool SendDatagram(const std::string& ip) {
  auto addr = core::IpAddr::Parse(ip);
  if (!addr) return false;
  int fd = ::socket(addr->Is4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_storage to{};
  socklen_t len = 0;
  if (addr->Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&to);
    a->sin_family = AF_INET;
    a->sin_port = htons(9);
    ::inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&to);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(9);
    ::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    len = sizeof *a;
  }
  bool sent = ::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), len) == 1;
  ::close(fd);
  return sent;
}

}  // namespace quarn::e2e
