/*
 * A thread waits for datagrams, records each one and passes it to the test's script with two ways
 * to answer. The script decides what goes back, how often and from which address, usually with
 * bytes made from the query. A pipe wakes the thread when the object is destroyed.
 */
#pragma once
// Test only: a DNS server on loopback whose answers each test scripts, and small helpers
// to build replies.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::vpn {
using Bytes = std::vector<uint8_t>;

inline int udpSocket(const char* ip, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ADD_FAILURE() << "bind " << ip;
  }
  return fd;
}

// Reads back the port the kernel picked when the socket was bound to port 0.
inline uint16_t portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Copies the query, question included, and overwrites its first four bytes, so the query must have
// at least that many. The id is given separately so that a test can answer with a wrong one.
inline Bytes replyTo(const Bytes& query, uint16_t id, int rcode = 0, bool reply_bit = true) {
  Bytes r = query;
  r[0] = static_cast<uint8_t>(id >> 8);
  r[1] = static_cast<uint8_t>(id);
  // Only the top bit changes; the other seven, recursion desired among them, stay as the query had
  // them.
  r[2] = static_cast<uint8_t>((reply_bit ? 0x80 : 0) | (r[2] & 0x7f));
  r[3] = static_cast<uint8_t>(rcode);
  return r;
}

inline uint16_t idOf(const Bytes& q) { return static_cast<uint16_t>((q[0] << 8) | q[1]); }

// A DNS server on 127.0.0.1 that hands every query to the test's script. The script
// answers through `send` (from the server's own address) or `sendFrom2` (from
// 127.0.0.2, a source the probe must not accept).
class FakeDns {
 public:
  struct Io {
    std::function<void(const Bytes&)> send;
    std::function<void(const Bytes&)> sendFrom2;
  };
  using Script = std::function<void(int n, const Bytes& query, const Io& io)>;

  explicit FakeDns(Script script) : script_(std::move(script)) {
    fd_ = udpSocket("127.0.0.1", 0);
    other_ = udpSocket("127.0.0.2", 0);
    if (::pipe(stop_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serve(); });
  }
  // The byte wakes the poll, and the join comes before the closes so that the thread never uses a
  // closed descriptor.
  ~FakeDns() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(other_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  std::string Target() const { return "127.0.0.1:" + std::to_string(portOf(fd_)); }
  std::vector<Bytes> Queries() const {
    std::scoped_lock lock(mu_);
    return queries_;
  }

 private:
  void serve() {
    while (true) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      // The stop pipe is checked before the query socket, so a stop wins when both are ready.
      if (::poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      uint8_t buf[1500];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t got = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (got < 0) continue;
      Bytes q(buf, buf + got);
      int n = 0;
      {
        std::scoped_lock lock(mu_);
        queries_.push_back(q);
        // Counted after the query is stored, so the script sees 1 for the first query.
        n = static_cast<int>(queries_.size());
      }
      // The sender's address is copied into the function, so a script may keep it and answer an
      // earlier query later.
      auto to = [from](int fd) {
        return [fd, from](const Bytes& b) {
          sendto(fd, b.data(), b.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        };
      };
      // Runs on the server's thread with the lock released, so a script may call Queries, while a
      // slow one holds up the next query.
      script_(n, q, Io{to(fd_), to(other_)});
    }
  }

  Script script_;
  int fd_ = -1;
  int other_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;  // guards queries_
  std::vector<Bytes> queries_;
};

}  // namespace quarn::vpn
