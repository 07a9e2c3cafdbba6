#include "node/setup.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <httplib.h>

#include "api/client.hpp"
#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "embedded/node_setup_page.hpp"
#include "node/hooks.hpp"
#include "node/node.hpp"
#include "node/output.hpp"
#include "node/selftest.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitName = "quarn-home-node.service";
constexpr size_t kMaxBody = 4096;
constexpr auto kSessionLife = 15min;
constexpr auto kDoneWait = 120s;
constexpr auto kStopDelay = 2s;
constexpr auto kStopGrace = 5s;
// Self-test requests hold a task for up to 85 s; a handful of them must not starve
// the page.
constexpr size_t kRequestTasks = 32;
// The header block of a request: its size, its lines and the time it may take to arrive.
constexpr size_t kMaxHead = 8192;
constexpr size_t kMaxHeadLines = 64;
constexpr auto kHeadTime = 10s;
// A request's body, all of it, after its header block: one trickled in would hold a task.
constexpr auto kBodyTime = 5s;
// Connections open at once from one address: a browser opens up to six to a host, and one
// slow caller leaves the other tasks to the rest of the network.
constexpr size_t kPerCaller = 6;
// A whole exchange, the longest self-test included.
constexpr auto kExchangeTime = 100s;

void writeJSON(httplib::Response& res, int status, const core::Json& value) {
  res.status = status;
  res.set_content(core::DumpJson(value, false) + "\n", "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& text) {
  core::Json j = core::Json::object();
  j["error"] = text;
  writeJSON(res, status, j);
}

void ok(httplib::Response& res) {
  core::Json j = core::Json::object();
  j["ok"] = true;
  writeJSON(res, 200, j);
}

// The request body through a limit of 4096 bytes; nullopt when it is longer or cannot be
// read. `reader` is null when the request announced no body.
std::optional<std::string> readBody(const httplib::ContentReader* reader) {
  std::string body;
  if (reader == nullptr) return body;
  bool over = false;
  bool read = (*reader)([&](const char* data, size_t len) {
    if (len > kMaxBody - body.size()) {
      over = true;
      return false;
    }
    body.append(data, len);
    return true;
  });
  if (over || !read) return std::nullopt;
  return body;
}

// One JSON value from the body, read into the named text fields; unknown keys are
// ignored, a known key of another type is an error.
Status readJSON(const httplib::ContentReader* reader,
                const std::vector<std::pair<const char*, std::string*>>& fields) {
  auto body = readBody(reader);
  if (!body) return Fail(Error("request body too large"));
  auto j = core::ParseFirstJson(*body);
  if (!j) return Fail(j.error());
  return core::ReadRecord(*j, "request", [&](core::FieldReader& r) {
    for (const auto& [key, dest] : fields) r(key, *dest);
  });
}

using BodyHandler = std::function<void(const httplib::ContentReader*, httplib::Response&)>;

// The route with and without a body: the library calls the second form for a request
// that announces none.
void post(httplib::Server& srv, const std::string& path, BodyHandler h) {
  srv.Post(path, [h](const httplib::Request&, httplib::Response& res,
                     const httplib::ContentReader& reader) { h(&reader, res); });
  srv.Post(path, [h](const httplib::Request&, httplib::Response& res) { h(nullptr, res); });
}

Context within(std::chrono::seconds d) { return Context::Background().WithTimeout(d); }

// Loopback, private and link-local callers: the home network and this machine.
bool homeCaller(const core::IpAddr& peer) {
  const core::IpAddr a = peer.Unmap();
  if (a.Is4()) {
    return a.IsLoopback() || a.InPrefix({10}, 8) || a.InPrefix({172, 16}, 12) ||
           a.InPrefix({192, 168}, 16) || a.InPrefix({169, 254}, 16);
  }
  return a.IsLoopback() || a.InPrefix({0xfc}, 7) || a.InPrefix({0xfe, 0x80}, 10);
}

// "host" or "host:port" or "[v6]:port" split; the host in lower case.
std::pair<std::string, std::string> splitAuthority(std::string_view text) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return {"", ""};
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return {"", ""};
      port = rest.substr(1);
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    if (text.find(':', colon + 1) != std::string_view::npos) return {"", ""};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return {core::AsciiLower(host), std::string(port)};
}

bool hostIsMe(const std::string& host, const localIdentity& me) {
  if (host.empty()) return false;
  if (auto ip = core::IpAddr::Parse(host)) {
    const core::IpAddr a = ip->Unmap();
    if (a.Is4() && a.IsLoopback()) return true;
    return std::any_of(me.addrs.begin(), me.addrs.end(),
                       [&](const core::IpAddr& m) { return m.Unmap() == a; });
  }
  std::string name = host;
  if (name.ends_with('.')) name.pop_back();
  const std::string mine = core::AsciiLower(me.hostName);
  return name == "localhost" || (!mine.empty() && (name == mine || name == mine + ".local"));
}

size_t fieldCount(const requestHead& head, std::string_view name) {
  return static_cast<size_t>(std::count_if(head.fields.begin(), head.fields.end(),
                                           [&](const auto& f) { return f.first == name; }));
}

// A Content-Length value: digits only.
std::optional<size_t> parseLength(std::string_view text) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// The exchange a route has, or why there is none.
std::optional<requestRefusal> routeRefusal(const requestHead& head) {
  if (head.method == "GET" || head.method == "HEAD") return std::nullopt;
  if (head.method != "POST") return requestRefusal{405, "method not allowed"};
  if (head.path != "/api/otp" && head.path != "/api/verify" && head.path != "/api/pair") {
    return requestRefusal{404, "not found"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> requestHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<requestHead> parseRequestHead(std::string_view block) {
  auto lines = core::SplitLines(block);
  if (lines.empty()) return std::nullopt;
  requestHead h;
  auto words = core::Fields(lines[0]);
  if (words.size() != 3 || !words[2].starts_with("HTTP/1.")) return std::nullopt;
  h.method = std::string(words[0]);
  std::string_view target = words[1];
  h.path = std::string(target.substr(0, target.find('?')));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.fields.emplace_back(core::AsciiLower(line.substr(0, colon)),
                          std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  return h;
}

localIdentity currentIdentity() {
  localIdentity me;
  if (auto name = GetHooks().host_name()) me.hostName = *name;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return me;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      me.addrs.push_back(core::IpAddr::V4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      me.addrs.push_back(core::IpAddr::V6(b));
    }
  }
  ::freeifaddrs(list);
  return me;
}

std::optional<requestRefusal> refuseRequest(const requestHead& head, const core::IpAddr& peer,
                                            const localIdentity& me) {
  if (!homeCaller(peer)) return requestRefusal{403, "this page answers the home network only"};
  // Two of them could name the Box to one reader and another site to the next.
  if (fieldCount(head, "host") > 1 || fieldCount(head, "content-length") > 1) {
    return requestRefusal{400, "bad request"};
  }
  const auto host = head.field("host");
  // A page of another site whose name now points here (DNS rebinding) names its own.
  if (!host || !hostIsMe(splitAuthority(*host).first, me)) {
    return requestRefusal{403, "open this page by the Box's address"};
  }
  if (auto origin = head.field("origin")) {
    std::string_view o = *origin;
    constexpr std::string_view kHttp = "http://";
    bool same = o.size() > kHttp.size() && core::AsciiLower(o.substr(0, kHttp.size())) == kHttp;
    if (same) {
      auto [oh, op] = splitAuthority(o.substr(kHttp.size()));
      auto [hh, hp] = splitAuthority(*host);
      if (op.empty()) op = "80";
      if (hp.empty()) hp = "80";
      same = oh == hh && op == hp;
    }
    if (!same) return requestRefusal{403, "requests from other sites are refused"};
  }
  if (auto route = routeRefusal(head)) return route;
  if (head.method == "POST") {
    const std::string type = core::AsciiLower(head.field("content-type").value_or(""));
    std::string_view media = core::TrimSpace(std::string_view(type).substr(0, type.find(';')));
    if (media != "application/json") return requestRefusal{403, "requests must be JSON"};
  }
  // A body of no stated length could not be bounded in time before it is handed on.
  if (head.field("transfer-encoding")) return requestRefusal{411, "length required"};
  if (auto length = head.field("content-length")) {
    auto n = parseLength(*length);
    if (!n) return requestRefusal{400, "bad request"};
    if (*n > kMaxBody) return requestRefusal{413, "request body too large"};
  }
  return std::nullopt;
}

SetupArgs parseSetupArgs(const std::vector<std::string>& words) {
  SetupArgs a;
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "--api") {
      a.api = std::string(core::TrimSpace(words[++i]));
    } else if (words[i] == "--addr") {
      a.addr = std::string(core::TrimSpace(words[++i]));
    }
  }
  return a;
}

Result<ListenAddr> parseListenAddr(std::string_view addr) {
  auto hp = core::SplitHostPort(addr);
  if (!hp) return Failf("listen address {}: {}", core::Quote(addr), hp.error());
  ListenAddr out;
  out.host = std::string(hp->host);
  const std::string_view port = hp->port;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || out.port < 0 ||
      out.port > 65535) {
    return Failf("listen address {}: bad port", core::Quote(addr));
  }
  return out;
}

std::vector<orderOut> pairableOrders(const std::vector<api::MyOrder>& orders) {
  std::vector<orderOut> list;
  for (const auto& o : orders) {
    if (o.Status != "awaiting_node_pairing") continue;
    std::string name = o.ProductSnapshot ? o.ProductSnapshot->Name : "";
    list.push_back({o.ID, name.empty() ? "Quarn Home" : name});
  }
  return list;
}

std::string_view setupPage() {
  auto bytes = embedded::node_setup_page();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

Status startNodeService() {
  if (GetHooks().look_path("systemctl").empty()) return Fail(Error("systemctl not found"));
  // The package installs the unit disabled; a Box has no shell to enable it by hand.
  return GetHooks().run_cmd({"systemctl", "enable", "--now", kUnitName});
}

namespace {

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

void answerRefusal(int fd, const requestRefusal& r) {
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

// The page's listening sockets. The HTTP library bounds neither the header block's size,
// its lines nor the time it takes to arrive, and reads a body before it routes: each
// connection is taken here (a few from one caller at a time), its header block read within
// those bounds and checked, its body read within a deadline of its own, and only then
// handed on to the library's server on loopback.
class frontDoor {
 public:
  ~frontDoor() { stop(0s); }

  Status bind(const ListenAddr& at, const std::string& text) {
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
      port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
      listen_ = fd;
      return {};
    }
    return Failf("listen tcp {}: {}", text, lastErr != 0 ? std::strerror(lastErr) : "cannot bind");
  }

  int port() const { return port_; }

  // Hands every accepted connection that passes on to 127.0.0.1:`inner`.
  void serve(int inner) {
    inner_ = inner;
    accepter_ = std::thread([this] { acceptLoop(); });
  }

  // Takes no new connection, and gives the open ones up to `grace` to end.
  void stop(std::chrono::seconds grace) {
    {
      std::scoped_lock lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    if (listen_ >= 0) ::close(listen_);
    listen_ = -1;
    const auto end = std::chrono::steady_clock::now() + grace;
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        if (std::all_of(conns_.begin(), conns_.end(), [](const conn& c) { return c.done; })) {
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    stopping_ = true;
    {
      std::scoped_lock lock(mu_);
      for (auto& c : conns_) {
        if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
      }
    }
    std::list<conn> left;
    {
      std::scoped_lock lock(mu_);
      left.swap(conns_);
    }
    for (auto& c : left) c.worker.join();
  }

 private:
  struct conn {
    int fd;
    core::IpAddr caller;
    std::thread worker;
    bool done = false;
  };

  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      const auto peer = peerOf(fd);
      std::scoped_lock lock(mu_);
      if (stopped_) {
        ::close(fd);
        return;
      }
      reap();
      if (!peer || conns_.size() >= kRequestTasks || openFrom(peer->Unmap()) >= kPerCaller) {
        ::close(fd);
        continue;
      }
      conns_.push_back({fd, peer->Unmap(), {}, false});
      auto it = std::prev(conns_.end());
      it->worker = std::thread([this, it, fd] {
        handle(fd);
        std::scoped_lock done(mu_);
        ::close(fd);
        it->fd = -1;
        it->done = true;
      });
    }
  }

  // The connections open from `caller`; mu_ held.
  size_t openFrom(const core::IpAddr& caller) const {
    return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(), [&](const conn& c) {
      return !c.done && c.caller == caller;
    }));
  }

  // Joins the finished connections; mu_ held.
  void reap() {
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->worker.join();
      it = conns_.erase(it);
    }
  }

  // Appends what arrives next, waiting until `end`. 0 when read, 408 when too slow, -1
  // when the caller went.
  static int readSome(int fd, std::string& into, std::chrono::steady_clock::time_point end) {
    char buf[2048];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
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

  // Reads up to the blank line within the bounds; what came after it is kept in `head`.
  // 0 when read, else the status of the refusal.
  static int readHead(int fd, std::string& head, size_t& headEnd) {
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
    if (headEnd > kMaxHead) return 431;
    // The fields, besides the request line and the blank line.
    if (static_cast<size_t>(std::count(head.begin(), head.begin() + static_cast<long>(headEnd),
                                       '\n')) > kMaxHeadLines + 2) {
      return 431;
    }
    return 0;
  }

  // Reads on until `head` holds `want` bytes, within `end`; as readSome.
  static int readRest(int fd, std::string& head, size_t want,
                      std::chrono::steady_clock::time_point end) {
    while (head.size() < want) {
      if (int got = readSome(fd, head, end); got != 0) return got;
    }
    return 0;
  }

  void handle(int fd) {
    std::string head;
    size_t headEnd = 0;
    int status = readHead(fd, head, headEnd);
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
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(inner_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(up, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 || !sendAll(up, head)) {
      ::close(up);
      return;
    }
    pump(fd, up);
    ::close(up);
  }

  // Carries the rest of the exchange both ways until the server closes its side.
  void pump(int client, int up) {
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
      if (p[0].revents != 0) {
        ssize_t n = ::recv(up, buf, sizeof(buf), 0);
        if (n <= 0 || !sendAll(client, std::string_view(buf, static_cast<size_t>(n)))) return;
      }
      if (clientOpen && p[1].revents != 0) {
        ssize_t n = ::recv(client, buf, sizeof(buf), 0);
        if (n <= 0) {
          clientOpen = false;
          ::shutdown(up, SHUT_WR);
        } else if (!sendAll(up, std::string_view(buf, static_cast<size_t>(n)))) {
          clientOpen = false;
        }
      }
    }
  }

  int listen_ = -1;
  int port_ = 0;
  int inner_ = 0;
  std::thread accepter_;
  std::mutex mu_;  // guards conns_, stopped_
  std::list<conn> conns_;
  bool stopped_ = false;
  std::atomic<bool> stopping_{false};
};

}  // namespace

struct setupServer::Impl {
  config::Config cfg;
  std::string apiURL;

  struct session {
    core::Secret token;
    std::string email;
    core::Clock::Mono expires;
  };

  std::mutex mu;  // guards sessions, state, paired, pairing
  std::map<std::string, session> sessions;
  std::optional<State> state;
  bool paired = false;   // a pairing succeeded: no other may start
  bool pairing = false;  // a pairing runs now

  // Ended on destruction: wakes every wait below.
  Context life = Context::Background().WithCancel();
  Context pairedEvent = life.WithCancel();  // cancelled once paired
  Context doneEvent = life.WithCancel();    // cancelled by the first self-test answer

  httplib::Server srv;
  frontDoor door;
  int port = 0;
  // One self-test at a time; a request meanwhile shares its answer.
  std::mutex testMu;
  std::shared_future<core::Json> testRunning;
  std::shared_future<void> listenerDone;  // ready once the listener task has served its last
  std::thread shutdowner;
  std::atomic<bool> stopping{false};
  Context stopped = Context::Background().WithCancel();  // cancelled when serving ended
  std::optional<Error> serveErr;                         // written before `stopped`

  void handleOTP(const httplib::ContentReader* reader, httplib::Response& res) {
    std::string email, language;
    if (!readJSON(reader, {{"email", &email}, {"language", &language}}) ||
        email.find('@') == std::string::npos) {
      refuse(res, 400, "invalid email");
      return;
    }
    if (language.empty()) language = "en";
    if (!api::New(apiURL, "").RequestOTP(within(30s), email, language)) {
      refuse(res, 502, "could not send code");
      return;
    }
    ok(res);
  }

  void handleVerify(const httplib::ContentReader* reader, httplib::Response& res) {
    std::string email, otp;
    if (!readJSON(reader, {{"email", &email}, {"otp", &otp}}) || otp.empty()) {
      refuse(res, 400, "invalid request");
      return;
    }
    if (auto busy = pairingRefusal()) {
      refuse(res, 409, *busy);
      return;
    }
    const Context ctx = within(30s);
    auto verified = api::New(apiURL, "").VerifyOTP(ctx, email, otp);
    if (!verified) {
      refuse(res, 401, "wrong code");
      return;
    }
    auto orders = api::New(apiURL, verified->Token).MyOrders(ctx);
    if (!orders) {
      refuse(res, 502, "could not load orders");
      return;
    }
    const std::string raw = core::RandomBytes(16);
    if (raw.size() != 16) {
      refuse(res, 500, "no session");
      return;
    }
    const std::string id = core::HexEncode(raw);
    {
      std::scoped_lock lock(mu);
      // A session made while a pairing finished would allow a second one.
      if (paired || pairing) {
        refuse(res, 409, paired ? "already paired" : "pairing in progress");
        return;
      }
      const auto now = GetHooks().clock->Monotonic();
      std::erase_if(sessions, [&](const auto& s) { return s.second.expires < now; });
      sessions[id] = {core::Secret(verified->Token), email, now + kSessionLife};
    }
    core::Json list = core::Json::array();
    for (const auto& o : pairableOrders(*orders)) {
      core::Json item = core::Json::object();
      item["id"] = o.ID;
      item["name"] = o.Name;
      list.push_back(std::move(item));
    }
    core::Json answer = core::Json::object();
    answer["session"] = id;
    answer["orders"] = std::move(list);
    writeJSON(res, 200, answer);
  }

  std::optional<std::string> pairingRefusal() {
    std::scoped_lock lock(mu);
    if (paired) return "already paired";
    if (pairing) return "pairing in progress";
    return std::nullopt;
  }

  void handlePair(const httplib::ContentReader* reader, httplib::Response& res) {
    std::string id, orderId, name;
    if (!readJSON(reader, {{"session", &id}, {"orderId", &orderId}, {"name", &name}}) ||
        id.empty() || orderId.empty()) {
      refuse(res, 400, "invalid request");
      return;
    }
    core::Secret token;
    {
      std::scoped_lock lock(mu);
      auto it = sessions.find(id);
      if (it == sessions.end() || it->second.expires < GetHooks().clock->Monotonic()) {
        refuse(res, 401, "session expired");
        return;
      }
      // One pairing at a time, and none after a success: a second registration would
      // replace the node the first one made.
      if (paired || pairing) {
        refuse(res, 409, paired ? "already paired" : "pairing in progress");
        return;
      }
      pairing = true;
      token = it->second.token;
    }
    auto fail = [&](const std::string& text) {
      {
        std::scoped_lock lock(mu);
        pairing = false;
      }
      refuse(res, 502, text);
    };
    if (name.empty()) name = "Quarn Box";
    auto code = api::New(apiURL, token.Reveal()).CreateHomePairingCode(within(45s), orderId);
    if (!code) {
      fail("could not issue pairing code");
      return;
    }
    auto st = pairWithCode(cfg, code->Code, apiURL, name);
    if (!st) {
      fail(fmt::format("pairing failed: {}", st.error()));
      return;
    }
    {
      std::scoped_lock lock(mu);
      sessions.clear();
      state = *st;
      paired = true;
      pairing = false;
    }
    if (auto started = startNodeService(); !started) {
      err("setup: node service did not start: {}\n", started.error());
    }
    ok(res);
    pairedEvent.Cancel();
  }

  // The same checks for a request that reached the library's socket on loopback
  // directly, and nothing of a refused request's body is read.
  httplib::Server::HandlerResponse guard(const httplib::Request& req, httplib::Response& res) {
    requestHead head;
    head.method = req.method;
    head.path = req.path;
    for (const auto& [k, v] : req.headers) head.fields.emplace_back(core::AsciiLower(k), v);
    auto peer = core::IpAddr::Parse(req.remote_addr);
    std::optional<requestRefusal> refused =
        peer ? refuseRequest(head, *peer, currentIdentity())
             : std::optional<requestRefusal>(requestRefusal{403, "unknown caller"});
    if (!refused) return httplib::Server::HandlerResponse::Unhandled;
    refuse(res, refused->status, refused->text);
    return httplib::Server::HandlerResponse::Handled;
  }

  core::Json runSelfTestOnce(const State& st) {
    selfTestVerdict v;
    if (auto started = startNodeService(); !started) {
      err("setup: node service did not start: {}\n", started.error());
      v = {"failed", "", "", "The Home service could not be started on this computer."};
    } else if (!waitListening(40s)) {
      v = {"pending", "", "", "The box is still starting."};
    } else {
      v = selfTestNow(within(45s), newClient(st, cfg), st);
    }
    core::Json j = core::Json::object();
    j["outcome"] = v.outcome;
    core::PutIfNotEmpty(j, "reason", v.reason);
    core::PutIfNotEmpty(j, "state", v.state);
    j["text"] = v.text;
    return j;
  }

  void handleSelfTest(httplib::Response& res) {
    std::optional<State> st;
    {
      std::scoped_lock lock(mu);
      if (paired) st = state;
    }
    if (!st) {
      refuse(res, 409, "not paired");
      return;
    }
    std::shared_future<core::Json> answer;
    std::optional<std::promise<core::Json>> mine;
    {
      std::scoped_lock lock(testMu);
      if (!testRunning.valid()) {
        mine.emplace();
        testRunning = mine->get_future().share();
      }
      answer = testRunning;
    }
    if (mine) {
      mine->set_value(runSelfTestOnce(*st));
      std::scoped_lock lock(testMu);
      testRunning = {};
    }
    writeJSON(res, 200, answer.get());
    doneEvent.Cancel();
  }

  void routes() {
    auto self = this;
    post(srv, "/api/otp", [self](const httplib::ContentReader* r, httplib::Response& res) {
      self->handleOTP(r, res);
    });
    post(srv, "/api/verify", [self](const httplib::ContentReader* r, httplib::Response& res) {
      self->handleVerify(r, res);
    });
    post(srv, "/api/pair", [self](const httplib::ContentReader* r, httplib::Response& res) {
      self->handlePair(r, res);
    });
    srv.Get("/api/selftest",
            [self](const httplib::Request&, httplib::Response& res) { self->handleSelfTest(res); });
    srv.Get(".*", [](const httplib::Request&, httplib::Response& res) {
      res.status = 200;
      res.set_content(std::string(setupPage()), "text/html; charset=utf-8");
    });
  }

  // Stops serving and waits at most `grace` for the open requests.
  void stop(std::chrono::seconds grace) {
    stopping = true;
    door.stop(grace);
    srv.stop();
    if (listenerDone.valid()) (void)listenerDone.wait_for(grace);
    stopped.Cancel();
  }

  void shutdownTask() {
    pairedEvent.Wait();
    if (life.Done()) return;
    auto& clock = *GetHooks().clock;
    clock.Sleep(doneEvent, kDoneWait);
    if (life.Done()) return;
    clock.Sleep(life, kStopDelay);
    if (life.Done()) return;
    stop(kStopGrace);
  }
};

setupServer::setupServer(config::Config cfg, std::string api_url)
    : impl_(std::make_shared<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->apiURL = std::move(api_url);
  impl_->srv.new_task_queue = [] { return new httplib::ThreadPool(kRequestTasks); };
  // Header blocks are bounded by the front door; bodies by the guard and the handlers.
  impl_->srv.set_read_timeout(10s);
  impl_->srv.set_keep_alive_max_count(1);
  impl_->srv.set_payload_max_length(kMaxBody);
  impl_->srv.set_pre_routing_handler(
      [self = impl_.get()](const httplib::Request& req, httplib::Response& res) {
        return self->guard(req, res);
      });
  impl_->routes();
}

setupServer::~setupServer() {
  impl_->life.Cancel();
  if (impl_->shutdowner.joinable()) impl_->shutdowner.join();
  if (!impl_->stopped.Done()) impl_->stop(0s);
  // The listener ends here, within the stop's grace, before the hooks its requests read
  // may change; one whose request runs longer keeps the state alive until it ends.
  if (impl_->listenerDone.valid()) (void)impl_->listenerDone.wait_for(kStopGrace);
}

Status setupServer::Start(const std::string& addr) {
  auto at = parseListenAddr(addr);
  if (!at) return Fail(at.error());
  if (auto bound = impl_->door.bind(*at, addr); !bound) return bound;
  impl_->port = impl_->door.port();
  // The library's default shares the port (SO_REUSEPORT), so a second server would bind
  // it too and take some of the connections.
  impl_->srv.set_socket_options([](int sock) {
    int on = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  });
  const int inner = impl_->srv.bind_to_any_port("127.0.0.1");
  if (inner <= 0) return Failf("listen tcp {}: cannot bind the page's own socket", addr);
  impl_->door.serve(inner);
  auto done = std::make_shared<std::promise<void>>();
  impl_->listenerDone = done->get_future().share();
  // Never destroyed: a listener may serve out its last request after its server went.
  static auto* listeners = new core::TaskOwner("set-up page");
  auto listening = listeners->Start([self = impl_, done](const Context&) {
    bool served = self->srv.listen_after_bind();
    if (!self->stopping) {
      self->serveErr = Error(served ? "serving ended" : "serving failed");
      self->stopped.Cancel();
    }
    done->set_value();
  });
  if (!listening) return Fail(Error::Wrap("setup server", listening.error()));
  // A stop before the listener runs would be lost.
  while (!impl_->srv.is_running() &&
         impl_->listenerDone.wait_for(1ms) != std::future_status::ready) {
  }
  return {};
}

int setupServer::Port() const { return impl_->port; }

void setupServer::StartShutdownTask() {
  impl_->shutdowner = std::thread([self = impl_] { self->shutdownTask(); });
}

Status setupServer::Wait() {
  impl_->stopped.Wait();
  if (impl_->serveErr) return Fail(*impl_->serveErr);
  return {};
}

bool setupServer::Paired() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->paired;
}

std::optional<State> setupServer::PairedState() const {
  std::scoped_lock lock(impl_->mu);
  return impl_->state;
}

int cmdSetup(const config::Config& settings, const std::vector<std::string>& words) {
  if (loadState()) {
    out("already paired — setup page not needed\n");
    return 0;
  }
  const SetupArgs args = parseSetupArgs(words);
  const std::string apiURL = args.api.empty() ? settings.APIBaseURL : args.api;
  if (auto ok = CheckServiceBase(apiURL); !ok) {
    err("setup: {}\n", ok.error());
    return 1;
  }
  if (setupPage().empty()) {
    err("embedded page: {}\n", "setup.html is empty");
    return 1;
  }
  setupServer srv(settings, apiURL);
  if (auto started = srv.Start(args.addr); !started) {
    err("setup server: {}\n", started.error());
    return 1;
  }
  srv.StartShutdownTask();
  out("Quarn Box setup page on {} (api {})\n", args.addr, apiURL);
  if (auto served = srv.Wait(); !served) {
    err("setup server: {}\n", served.error());
    return 1;
  }
  if (auto started = startNodeService(); !started) {
    err("setup: paired, but the node service did not start: {}\n", started.error());
    return 1;
  }
  out("setup complete — node service started\n");
  return 0;
}

}  // namespace quarn::node
