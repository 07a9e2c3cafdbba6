/*
 * Accepts TCP connections and gives each a thread that reads and checks one request, then copies
 * bytes between the caller and a server on loopback until that server closes. `bind` must succeed
 * before `serve` starts the accept thread; `stop` ends that thread first and the workers after it.
 * The accept thread alone adds to `conns_`, once `admitConn` has decided whether a newcomer fits
 * or an older connection gives way. List entries are shared under `mu_`, and the local port of a
 * worker's upstream socket leads `callerFor` back to the real caller.
 */
#include "node/front_door.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/json.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;

// The header block of a request: its size, its lines and the time it may take to arrive.
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxHeadLines = 64;
constexpr auto kHeadTime = 10s;
// A request's body, all of it, after its header block: one trickled in would hold a task.
constexpr auto kBodyTime = 5s;
// A connection that gives way ends at once; this only bounds a wait that should not be.
constexpr auto kGiveWayTime = 2s;
// A whole exchange, the longest self-test included.
constexpr auto kExchangeTime = 100s;

// Asks the socket itself, so nothing in a request can change the result. Nullopt when the peer is
// already gone or is not IP: `acceptLoop` then closes the connection, while `handle` answers 400.
std::optional<core::IpAddr> peerOf(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  if (ss.ss_family == AF_INET) {
    std::array<uint8_t, 4> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, 4);
    return core::IpAddr::V4(b);
  }
  if (ss.ss_family == AF_INET6) {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, 16);
    return core::IpAddr::V6(b);
  }
  return std::nullopt;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE's default
    // action would end the process. `send` may take a part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 411:
      return "Length Required";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    default:
      return "Error";
  }
}

void answerRefusal(int fd, const RequestRefusal& r) {
  core::Json j = core::Json::object();
  j["error"] = r.text;
  const std::string body = core::DumpJson(j, false) + "\n";
  (void)sendAll(fd, fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                r.status, reasonPhrase(r.status), body.size(), body));
  // A little of what the caller still sends is read and dropped, so closing does not
  // reset the connection before the answer is read.
  ::shutdown(fd, SHUT_WR);
  const auto end = std::chrono::steady_clock::now() + 1s;
  char buf[4096];
  // Bounded by 1 s in total and by 1 MiB (1u << 20 bytes) of dropped input, so a caller who keeps
  // sending cannot hold the worker.
  for (size_t dropped = 0; dropped < (1u << 20);) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    dropped += static_cast<size_t>(n);
  }
}

}  // namespace

// Unmapping comes first because a dual-stack IPv6 socket reports IPv4 peers as mapped IPv6
// addresses; zeroing bytes 8 to 15 of those would put all IPv4 callers into one group.
core::IpAddr callerOf(const core::IpAddr& peer) {
  const core::IpAddr a = peer.Unmap();
  if (a.Is4()) return a;
  std::array<uint8_t, 16> b = a.Bytes();
  std::fill(b.begin() + 8, b.end(), uint8_t{0});
  return core::IpAddr::V6(b);
}

// A caller with 6 open connections can displace just one of its own, even when the page has free
// tasks, so its count stays at 6. A caller with 2 open on a page holding 32 displaces the oldest
// unfinished connection of anyone. On equal times the lower index wins.
Admission admitConn(const std::vector<OpenConn>& open, const core::IpAddr& caller) {
  size_t fromCaller = 0;
  for (const OpenConn& c : open) fromCaller += c.caller == caller ? 1 : 0;
  const bool callerFull = fromCaller >= kPerCaller;
  if (!callerFull && open.size() < kRequestTasks) return {true, std::nullopt};
  std::optional<size_t> oldest;
  for (size_t i = 0; i < open.size(); ++i) {
    const OpenConn& c = open[i];
    if (!c.reading || (callerFull && c.caller != caller)) continue;
    if (!oldest || c.since < open[*oldest].since) oldest = i;
  }
  if (!oldest) return {};
  return {true, oldest};
}

// Ends with one listening socket: the first host that binds and listens is kept. The IPv6 wildcard
// takes IPv4 callers too, so the IPv4 one is tried only after it fails. A host must be an address,
// since no name is looked up.
Status FrontDoor::bind(const ListenAddr& at, const std::string& text) {
  std::vector<std::string> hosts;
  if (at.host.empty()) {
    hosts = {"::", "0.0.0.0"};  // IPv4 alone where the system has no IPv6
  } else {
    hosts = {at.host};
  }
  int lastErr = 0;
  for (const auto& host : hosts) {
    auto ip = core::IpAddr::Parse(host);
    if (!ip) return Failf("listen tcp {}: not an IP address", text);
    const bool v6 = !ip->Is4();
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int on = 1, off = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    // Every IPv4 address too, whatever the system's default for IPv6 sockets.
    if (v6 && at.host.empty()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(static_cast<uint16_t>(at.port));
      std::memcpy(&a->sin6_addr, ip->Bytes().data(), 16);
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(at.port));
      std::memcpy(&a->sin_addr, ip->Bytes().data(), 4);
      len = sizeof(*a);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 64) != 0) {
      lastErr = errno;
      ::close(fd);
      // A busy port stays busy in the other family.
      if (lastErr == EADDRINUSE || lastErr == EACCES) break;
      continue;
    }
    sockaddr_storage bound{};
    socklen_t blen = sizeof(bound);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
    // Read back from the socket because with port 0 the system picks the port.
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    listen_ = fd;
    return {};
  }
  return Failf("listen tcp {}: {}", text, lastErr != 0 ? std::strerror(lastErr) : "cannot bind");
}

void FrontDoor::serve(int inner) {
  inner_ = inner;
  accepter_ = std::thread([this] { acceptLoop(); });
}

void FrontDoor::stop(std::chrono::seconds grace) {
  {
    std::scoped_lock lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
  // The shutdown above wakes a blocked accept. The socket is closed after the join, so its number
  // cannot be reused for something else while `acceptLoop` still accepts on it.
  if (accepter_.joinable()) accepter_.join();
  if (listen_ >= 0) ::close(listen_);
  listen_ = -1;
  const auto end = std::chrono::steady_clock::now() + grace;
  for (;;) {
    {
      std::scoped_lock lock(mu_);
      if (std::all_of(conns_.begin(), conns_.end(), [](const Conn& c) { return c.done; })) {
        break;
      }
    }
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(10ms);
  }
  // Set before the sockets are shut: `pump` checks it at least every 200 ms between transfers, and
  // the shutdown wakes workers blocked on their caller.
  stopping_ = true;
  {
    std::scoped_lock lock(mu_);
    for (auto& c : conns_) {
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
    }
  }
  std::list<Conn> left;
  {
    std::scoped_lock lock(mu_);
    // Swapped out so the joins run without `mu_`, which each worker still needs to mark itself
    // done. Swapping a list moves no element, so the workers' references stay valid.
    left.swap(conns_);
  }
  for (auto& c : left) c.worker.join();
}

void FrontDoor::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    const auto peer = peerOf(fd);
    std::unique_lock lock(mu_);
    if (stopped_) {
      ::close(fd);
      return;
    }
    reap();
    if (!peer || !makeRoomLocked(lock, callerOf(*peer))) {
      ::close(fd);
      continue;
    }
    // Checked again because `makeRoomLocked` may have released the lock while it waited, and
    // `stop` could have run in between.
    if (stopped_) {
      ::close(fd);
      return;
    }
    conns_.push_back({fd, callerOf(*peer), std::chrono::steady_clock::now(), {}});
    auto it = std::prev(conns_.end());
    // `mu_` is held until the thread object is stored. The worker needs it to set `done`, so
    // `reap` cannot meet a finished entry whose `worker` is not yet assigned.
    it->worker = std::thread([this, it, fd] {
      handle(*it);
      {
        // Closing and clearing `fd` happen under one lock, so `stop` and `makeRoomLocked` cannot
        // shut down a descriptor number that already belongs to another connection.
        std::scoped_lock done(mu_);
        ::close(fd);
        it->fd = -1;
        it->done = true;
      }
      ended_.notify_all();
    });
  }
}

bool FrontDoor::makeRoomLocked(std::unique_lock<std::mutex>& lock, const core::IpAddr& caller) {
  std::vector<OpenConn> open;
  std::vector<Conn*> of;
  for (Conn& c : conns_) {
    if (c.done) continue;
    // One already giving way still counts towards the limits but is not chosen again.
    open.push_back({c.caller, c.since, (c.reading || c.waiting) && !c.evicted});
    of.push_back(&c);
  }
  const Admission a = admitConn(open, caller);
  if (!a.admit) return false;
  if (!a.evict) return true;
  // The worker ends as soon as its socket is shut; its thread is joined before a new one
  // starts, so the page never runs more workers than its tasks.
  Conn* victim = of[*a.evict];
  victim->evicted = true;
  if (victim->fd >= 0) ::shutdown(victim->fd, SHUT_RDWR);
  // The wait releases `mu_` so the victim's worker can finish. The pointer stays valid meanwhile:
  // this accept thread does the reaping, and `stop` joins it before emptying the list. After 2 s
  // without an end the newcomer is refused.
  if (!ended_.wait_for(lock, kGiveWayTime, [victim] { return victim->done; })) return false;
  reap();
  return true;
}

void FrontDoor::reap() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Cannot deadlock under `mu_`: once `done` is set, the worker takes the lock no more.
    it->worker.join();
    it = conns_.erase(it);
  }
}

int FrontDoor::readSome(int fd, std::string& into, std::chrono::steady_clock::time_point end) {
  char buf[2048];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    // Tested before `poll`, for which a negative timeout means no limit. The time left is worked
    // out anew after an interrupted call, so signals do not stretch the deadline.
    if (left <= 0ms) return 408;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 408;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    into.append(buf, static_cast<size_t>(n));
    return 0;
  }
}

int FrontDoor::readHead(int fd, std::string& head, size_t& headEnd) {
  const auto end = std::chrono::steady_clock::now() + kHeadTime;
  for (;;) {
    size_t at = head.find("\r\n\r\n");
    if (at != std::string::npos) {
      headEnd = at + 4;
      break;
    }
    if (head.size() > kMaxHead) return 431;
    if (int got = readSome(fd, head, end); got != 0) return got;
  }
  // The blank line can turn up past the bound: 8000 bytes are held, a read adds 2048, and the
  // block ends at 9000.
  if (headEnd > kMaxHead) return 431;
  // The fields, besides the request line and the blank line.
  if (static_cast<size_t>(std::count(head.begin(), head.begin() + static_cast<long>(headEnd),
                                     '\n')) > kMaxHeadLines + 2) {
    // 66 line feeds pass: the request line, 64 fields and the blank line.
    return 431;
  }
  return 0;
}

int FrontDoor::readRest(int fd, std::string& head, size_t want,
                        std::chrono::steady_clock::time_point end) {
  while (head.size() < want) {
    if (int got = readSome(fd, head, end); got != 0) return got;
  }
  return 0;
}

void FrontDoor::handle(Conn& c) {
  const int fd = c.fd;
  std::string head;
  size_t headEnd = 0;
  int status = readHead(fd, head, headEnd);
  // The caller has gone or was shut down to make room, so there is nobody to answer.
  if (status < 0) return;
  if (status > 0) {
    answerRefusal(fd, {status, status == 408 ? "request too slow" : "request header too large"});
    return;
  }
  auto parsed = parseRequestHead(std::string_view(head).substr(0, headEnd));
  auto peer = peerOf(fd);
  if (!parsed || !peer) {
    answerRefusal(fd, {400, "bad request"});
    return;
  }
  if (auto refused = refuseRequest(*parsed, *peer, currentIdentity())) {
    answerRefusal(fd, *refused);
    return;
  }
  // The whole body before the page sees any of it, in one deadline.
  const size_t body = parseLength(parsed->field("content-length").value_or("0")).value_or(0);
  status = readRest(fd, head, headEnd + body, std::chrono::steady_clock::now() + kBodyTime);
  if (status < 0) return;
  if (status > 0) {
    answerRefusal(fd, {status, "request too slow"});
    return;
  }
  {
    // From here on the request is being answered and no newer connection takes its place.
    std::scoped_lock lock(mu_);
    // `makeRoomLocked` may have picked this connection after its last read. Testing `evicted` and
    // clearing `reading` under one lock means a request is either given up or handed on, not both.
    if (c.evicted) return;
    c.reading = false;
  }
  int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (up < 0) return;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(inner_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(up);
    return;
  }
  sockaddr_in local{};
  socklen_t llen = sizeof(local);
  // Recorded before the request is sent, because the page may ask `callerFor` about this port as
  // soon as it sees the request.
  if (::getsockname(up, reinterpret_cast<sockaddr*>(&local), &llen) == 0) {
    std::scoped_lock lock(mu_);
    c.upPort = ntohs(local.sin_port);
  }
  if (sendAll(up, head)) pump(fd, up);
  {
    std::scoped_lock lock(mu_);
    // Cleared before the close, after which the system may give the same port to another
    // connection.
    c.upPort = 0;
  }
  ::close(up);
}

FrontDoor::Conn* FrontDoor::byUpPortLocked(int port) {
  // 0 marks a connection without an upstream, so looking it up would match one that is still being
  // read.
  if (port <= 0) return nullptr;
  for (Conn& c : conns_) {
    if (c.upPort == port && !c.done) return &c;
  }
  return nullptr;
}

std::optional<core::IpAddr> FrontDoor::callerFor(int innerPeerPort) {
  std::scoped_lock lock(mu_);
  if (Conn* c = byUpPortLocked(innerPeerPort); c != nullptr && !c->evicted) return c->caller;
  return std::nullopt;
}

bool FrontDoor::waiting(int innerPeerPort, bool on) {
  std::scoped_lock lock(mu_);
  Conn* c = byUpPortLocked(innerPeerPort);
  if (c == nullptr || c->evicted || c->fd < 0) return false;
  // Makes a connection whose `reading` is already false eligible to give way again, until the mark
  // is taken off.
  c->waiting = on;
  return true;
}

void FrontDoor::pump(int client, int up) {
  const auto end = std::chrono::steady_clock::now() + kExchangeTime;
  bool clientOpen = true;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left <= 0ms || stopping_) return;
    pollfd p[2] = {{up, POLLIN, 0}, {client, static_cast<short>(clientOpen ? POLLIN : 0), 0}};
    // Short slices, so a stop ends the exchange soon.
    int ready = ::poll(p, 2, static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    if (ready == 0) continue;
    // Errors and hang-ups count too: `recv` then returns 0 or less, which ends the exchange.
    if (p[0].revents != 0) {
      ssize_t n = ::recv(up, buf, sizeof(buf), 0);
      if (n <= 0 || !sendAll(client, std::string_view(buf, static_cast<size_t>(n)))) return;
    }
    if (clientOpen && p[1].revents != 0) {
      ssize_t n = ::recv(client, buf, sizeof(buf), 0);
      if (n <= 0) {
        // The caller has finished sending but may still be reading, so the end is passed on and
        // the answer keeps flowing.
        clientOpen = false;
        ::shutdown(up, SHUT_WR);
      } else if (!sendAll(up, std::string_view(buf, static_cast<size_t>(n)))) {
        clientOpen = false;
      }
    }
  }
}

}  // namespace quarn::node
