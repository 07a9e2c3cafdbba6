// A TCP and HTTP server that tells each caller the source address it saw.
//   echo_server --tcp PORT --http PORT
// On the TCP port it writes "<address>\n" and closes; on the HTTP port it answers any
// request with status 200 and the address as the body. Both listen on every address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "kit/kit.hpp"

namespace {

int listenOn(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The peer as text, IPv4-mapped addresses unmapped.
std::string peerOf(const sockaddr_in6& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&a.sin6_addr)) {
    in_addr v4{};
    std::memcpy(&v4, a.sin6_addr.s6_addr + 12, 4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
  }
  return buf;
}

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Reads the request head (up to 16 KiB, 5 s) so the client sees a whole exchange.
void readHead(int fd) {
  (void)quarn::testkit::Receive(fd, std::chrono::seconds(5), [](std::string_view head) {
    return head.size() >= 16384 || head.find("\r\n\r\n") != std::string_view::npos;
  });
}

void serve(int lfd, bool http) {
  for (;;) {
    sockaddr_in6 peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string addr = peerOf(peer);
    std::thread([fd, addr, http] {
      if (http) {
        readHead(fd);
        writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                         std::to_string(addr.size() + 1) + "\r\nConnection: close\r\n\r\n" + addr +
                         "\n");
      } else {
        writeAll(fd, addr + "\n");
      }
      ::close(fd);
    }).detach();
  }
}

}  // namespace

int main(int argc, char** argv) {
  int tcp = 0;
  int http = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--tcp") == 0) tcp = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--http") == 0) http = std::atoi(argv[i + 1]);
  }
  if (tcp <= 0 || http <= 0) {
    std::fprintf(stderr, "usage: echo_server --tcp PORT --http PORT\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int tfd = listenOn(tcp);
  int hfd = listenOn(http);
  if (tfd < 0 || hfd < 0) {
    std::perror("echo_server: listen");
    return 1;
  }
  std::thread([tfd] { serve(tfd, false); }).detach();
  serve(hfd, true);
}
