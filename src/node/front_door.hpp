#pragma once
// The page's listening sockets. The HTTP library bounds neither the header block's size,
// its lines nor the time it takes to arrive, and reads a body before it routes: each
// connection is taken here (a few from one caller at a time), its header block read within
// those bounds and checked, its body read within a deadline of its own, and only then
// handed on to the library's server on loopback.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "core/netaddr.hpp"
#include "node/setup.hpp"

namespace quarn::node {

// Self-test requests hold a task for up to 85 s; a handful of them must not starve
// the page.
inline constexpr size_t kRequestTasks = 32;
// Connections open at once from one caller: a browser opens up to six to a host.
inline constexpr size_t kPerCaller = 6;

// Who a caller is to the page's limits: an IPv4 address, or an IPv6 /64 (a host picks as
// many addresses of its prefix as it likes).
core::IpAddr callerOf(const core::IpAddr& peer);

// An open connection as the page's admission sees it.
struct OpenConn {
  core::IpAddr caller;                          // callerOf its peer
  std::chrono::steady_clock::time_point since;  // when it was taken
  // Still on its header or body, or waiting for an answer that is someone else's to have
  // first, and not already giving way.
  bool reading = true;
};
struct Admission {
  bool admit = false;
  std::optional<size_t> evict;  // the index in `open` of the connection that gives way
};
// Whether a new connection from `caller` is taken. When its caller holds kPerCaller, or
// the page kRequestTasks, the connection that has spent longest on an unfinished header
// or body (or in a wait marked with FrontDoor::waiting) gives way: the caller's own, else
// any; one whose request is being answered never does, and without such a one the new
// connection is refused.
Admission admitConn(const std::vector<OpenConn>& open, const core::IpAddr& caller);

class FrontDoor {
 public:
  ~FrontDoor() { stop(std::chrono::seconds(0)); }

  Status bind(const ListenAddr& at, const std::string& text);

  int port() const { return port_; }

  // Hands every accepted connection that passes on to 127.0.0.1:`inner`.
  void serve(int inner);

  // Takes no new connection, and gives the open ones up to `grace` to end.
  void stop(std::chrono::seconds grace);

  // The page's server sees every request from loopback: its peer's port names the
  // connection it came through. The caller of that connection while it is open.
  std::optional<core::IpAddr> callerFor(int innerPeerPort);
  // Marks the open connection as waiting (it gives way to a new caller when the page is
  // full) or not; false when it has ended or gave way.
  bool waiting(int innerPeerPort, bool on);

 private:
  struct Conn {
    int fd;
    core::IpAddr caller;
    std::chrono::steady_clock::time_point since;
    std::thread worker;
    bool reading = true;   // not yet handed on to the page
    bool waiting = false;  // its request waits on someone else's answer
    bool evicted = false;  // gave way to a newer connection
    int upPort = 0;        // the local port of its connection to the page's server
    bool done = false;
  };

  void acceptLoop();

  // Makes room for a connection from `caller`; false when it is refused. mu_ held, and
  // released while a connection that gives way ends.
  bool makeRoomLocked(std::unique_lock<std::mutex>& lock, const core::IpAddr& caller);

  // Joins the finished connections; mu_ held.
  void reap();

  // Appends what arrives next, waiting until `end`. 0 when read, 408 when too slow, -1
  // when the caller went.
  static int readSome(int fd, std::string& into, std::chrono::steady_clock::time_point end);

  // Reads up to the blank line within the bounds; what came after it is kept in `head`.
  // 0 when read, else the status of the refusal.
  static int readHead(int fd, std::string& head, size_t& headEnd);

  // Reads on until `head` holds `want` bytes, within `end`; as readSome.
  static int readRest(int fd, std::string& head, size_t want,
                      std::chrono::steady_clock::time_point end);

  void handle(Conn& c);

  // Carries the rest of the exchange both ways until the server closes its side. One that
  // gave way ends when the page's server is done with it, so that server never runs more
  // requests than the page has tasks.
  void pump(int client, int up);

  // The open connection whose upstream has that local port; mu_ held.
  Conn* byUpPortLocked(int port);

  int listen_ = -1;
  int port_ = 0;
  int inner_ = 0;
  std::thread accepter_;
  std::mutex mu_;                  // guards conns_ (and each one's fd and flags), stopped_
  std::condition_variable ended_;  // a connection's worker is done
  std::list<Conn> conns_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace quarn::node
