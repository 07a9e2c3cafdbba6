#include "passkey/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "kit/kit.hpp"
#include "passkey/errors.hpp"
#include "passkey/peer.hpp"

namespace quarn::passkey {
namespace {

using namespace std::chrono_literals;

const std::string kOrigin = "https://web.test";
const std::string kOptions = R"({"challenge":"Y2hhbGxlbmdl","rpId":"web.test"})";

struct Answer {
  int status = -1;  // -1: no answer (connection refused or closed)
  std::string body;
  httplib::Headers headers;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
  bool HasHeader(const std::string& name) const { return headers.count(name) != 0; }
};

// One request as a page (or anything else on this machine) would send it.
Answer send(int port, const std::string& method, const std::string& target,
            httplib::Headers headers, const std::string& body = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_connection_timeout(2s);
  cli.set_read_timeout(5s);
  httplib::Request req;
  req.method = method;
  req.path = target;
  req.headers = std::move(headers);
  req.body = body;
  auto res = cli.send(req);
  if (!res) return {};
  return Answer{res->status, res->body, res->headers};
}

httplib::Headers fromPage(const std::string& content_type = "") {
  httplib::Headers h{{"Origin", kOrigin}};
  if (!content_type.empty()) h.emplace("Content-Type", content_type);
  return h;
}

std::string credential(const std::string& id = "cred-1") {
  return R"({"id":")" + id + R"(","rawId":")" + id +
         R"(","type":"public-key","response":{"clientDataJSON":"e30"}})";
}

// A body of exactly `size` bytes that is a JSON object but no credential.
std::string padded(size_t size) {
  const std::string head = R"({"pad":")", tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(PasskeyServer, RefusalsAndRoutes) {
  auto srv = Start(kOptions, {kOrigin}, 30s);
  ASSERT_TRUE(srv) << srv.error().Text();
  const int port = srv->Port();
  const std::string q = "?state=" + srv->State();

  struct Case {
    const char* name;
    std::string method;
    std::string target;
    httplib::Headers headers;
    std::string body;
    int status;
    std::string text;  // the answer's body, "" for none
    bool cors;         // Access-Control-Allow-Origin set to the page origin
    std::string allow;
  };
  const Case cases[] = {
      {"options", "GET", "/options" + q, fromPage(), "", 200, kOptions, true, ""},
      {"host localhost",
       "GET",
       "/options" + q,
       {{"Origin", kOrigin}, {"Host", "localhost:" + std::to_string(port)}},
       "",
       403,
       "forbidden",
       false,
       ""},
      {"no origin", "GET", "/options" + q, {}, "", 403, "forbidden", false, ""},
      {"foreign origin",
       "GET",
       "/options" + q,
       {{"Origin", "https://evil.test"}},
       "",
       403,
       "forbidden",
       false,
       ""},
      // One character changed: a state that begins with "x" must not stay the same.
      {"wrong state", "GET",
       "/options?state=" + std::string(srv->State()[0] == 'x' ? "y" : "x") + srv->State().substr(1),
       fromPage(), "", 403, "forbidden", true, ""},
      {"no state", "GET", "/options", fromPage(), "", 403, "forbidden", true, ""},
      {"wrong path", "GET", "/credential" + q, fromPage(), "", 404, "404 page not found", true, ""},
      {"preflight post",
       "OPTIONS",
       "/result" + q,
       {{"Origin", kOrigin}, {"Access-Control-Request-Method", "POST"}},
       "",
       204,
       "",
       true,
       ""},
      {"preflight put",
       "OPTIONS",
       "/result" + q,
       {{"Origin", kOrigin}, {"Access-Control-Request-Method", "PUT"}},
       "",
       405,
       "method not allowed",
       true,
       ""},
      {"put result", "PUT", "/result" + q, fromPage("application/json"), credential(), 405,
       "method not allowed", true, "POST, OPTIONS"},
      {"get result", "GET", "/result" + q, fromPage(), "", 405, "method not allowed", true,
       "POST, OPTIONS"},
      {"post options", "POST", "/options" + q, fromPage("application/json"), "{}", 405,
       "method not allowed", true, "GET, OPTIONS"},
      {"post wrong state", "POST", "/result?state=", fromPage("application/json"), credential(),
       403, "forbidden", true, ""},
      {"not json type", "POST", "/result" + q, fromPage("text/plain"), credential(), 415,
       "unsupported media type", true, ""},
      {"not json", "POST", "/result" + q, fromPage("application/json"), "{\"id\":", 400,
       "bad request", true, ""},
      {"error and more", "POST", "/result" + q, fromPage("application/json"),
       R"({"error":"NotAllowedError","id":"x"})", 400, "bad request", true, ""},
      {"error not text", "POST", "/result" + q, fromPage("Application/JSON; charset=utf-8"),
       R"({"error":5})", 400, "bad request", true, ""},
      {"no credential type", "POST", "/result" + q, fromPage("application/json"),
       R"({"id":"a","rawId":"a","type":"x","response":{}})", 400, "bad request", true, ""},
      {"64 KiB read", "POST", "/result" + q, fromPage("application/json"), padded(65536), 400,
       "bad request", true, ""},
      {"one byte more", "POST", "/result" + q, fromPage("application/json"), padded(65537), 413,
       "too large", true, ""},
  };
  for (const auto& c : cases) {
    Answer a = send(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(a.status, c.status) << c.name;
    EXPECT_EQ(a.body, c.text) << c.name;
    EXPECT_EQ(a.Header("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), c.cors ? kOrigin : "") << c.name;
    EXPECT_EQ(a.Header("Vary"), c.cors ? "Origin" : "") << c.name;
    EXPECT_EQ(a.Header("Allow"), c.allow) << c.name;
    if (c.status == 204) {
      EXPECT_EQ(a.Header("Access-Control-Allow-Methods"), "POST") << c.name;
      EXPECT_EQ(a.Header("Access-Control-Allow-Headers"), "Content-Type") << c.name;
      EXPECT_EQ(a.Header("Access-Control-Allow-Private-Network"), "true") << c.name;
      EXPECT_EQ(a.Header("Access-Control-Max-Age"), "60") << c.name;
    } else {
      EXPECT_FALSE(a.HasHeader("Access-Control-Allow-Methods")) << c.name;
    }
    if (c.status == 200) {
      EXPECT_EQ(a.Header("Content-Type"), "application/json");
    }
  }
}

// A raw connection that has sent a result's header but not yet its body.
class HalfSent {
 public:
  HalfSent(int port, const std::string& target, const std::string& body) : body_(body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    std::string head =
        "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nOrigin: " + kOrigin +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    ok_ = ok_ && ::write(fd_, head.data(), head.size()) == static_cast<ssize_t>(head.size());
  }
  ~HalfSent() { ::close(fd_); }
  bool ok() const { return ok_; }
  // Whether the server has read all that was sent: its end of the connection has
  // nothing left in its receive queue.
  bool AllRead() const {
    sockaddr_in self{}, peer{};
    socklen_t len = sizeof self;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&self), &len) != 0) return false;
    len = sizeof peer;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return false;
    const std::string local = procAddr4(peer), remote = procAddr4(self);
    std::istringstream table(core::ReadFileOrEmpty("/proc/net/tcp"));
    std::string line;
    while (std::getline(table, line)) {
      std::istringstream f(line);
      std::string slot, l, r, state, queues;
      if (f >> slot >> l >> r >> state >> queues && l == local && r == remote) {
        return queues.ends_with(":00000000");
      }
    }
    return false;
  }
  // Sends the body's first byte once the server has read the header, so that it comes
  // apart: the server reads a body only in the result handler, past every check.
  bool Begin() {
    return testkit::Eventually([&] { return AllRead(); }, 30s) &&
           ::write(fd_, body_.data(), 1) == 1;
  }
  // Sends the rest of the body and gives the answer's status line.
  std::string Finish() {
    const size_t rest = body_.size() - 1;
    if (::write(fd_, body_.data() + 1, rest) != static_cast<ssize_t>(rest)) return "";
    std::string got(256, '\0');
    ssize_t n = ::read(fd_, got.data(), got.size());
    got.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return got.substr(0, got.find("\r\n"));
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  std::string body_;
};

// The bytes a connection gets back for `request` when it is made by `uid`, from a
// child that takes that user on; -1 when the child could not connect or send.
int answerBytesAs(uid_t uid, int port, const std::string& request) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) ::_exit(201);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) ::_exit(202);
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      ::_exit(0);  // closed on us before the request was out: nothing came back
    }
    size_t got = 0;
    char buf[512];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got += static_cast<size_t>(n);
    ::_exit(got > 200 ? 200 : static_cast<int>(got));
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  int code = WEXITSTATUS(status);
  return code > 200 ? -1 : code;
}

// Another local user who read the port and the state off the browser's command line
// gets nothing: the connection is closed unread. The desktop user's own request, with
// the same words, is served.
TEST(PasskeyServer, OnlyTheDesktopUsersConnectionsAreServed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto server = Start(kOptions, {kOrigin}, 10s);
  ASSERT_TRUE(server);
  const std::string host = "127.0.0.1:" + std::to_string(server->Port());
  const std::string request = "GET /options?state=" + server->State() +
                              " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + kOrigin +
                              "\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(answerBytesAs(65534, server->Port(), request), 0);
  EXPECT_GT(answerBytesAs(0, server->Port(), request), 0);
  auto own = send(server->Port(), "GET", "/options?state=" + server->State(), fromPage());
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, kOptions);
}

// The owner of a connecting socket, read from the kernel's TCP tables: only the line
// whose own address is the peer's and whose remote address is ours counts.
TEST(PasskeyPeer, OwnerFromTheTCPTables) {
  sockaddr_in client{}, server{};
  client.sin_family = server.sin_family = AF_INET;
  client.sin_addr.s_addr = server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  client.sin_port = htons(41000);
  server.sin_port = htons(8080);
  const std::string c4 = procAddr4(client), s4 = procAddr4(server);
  // The forms the kernel writes, on any byte order.
  EXPECT_EQ(s4, htonl(1) == 1 ? "7F000001:1F90" : "0100007F:1F90");
  EXPECT_EQ(procAddr6Mapped(server).substr(0, 16), "0000000000000000");
  EXPECT_EQ(procAddr6Mapped(server).substr(32), ":1F90");
  const std::string head =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  auto row = [](const std::string& local, const std::string& remote, const std::string& uid,
                const std::string& state = "01", const std::string& inode = "12345") {
    return "   0: " + local + " " + remote + " " + state +
           " 00000000:00000000 00:00000000 00000000  " + uid + "        0 " + inode +
           " 1 0000000000000000 20 4 30 10 -1\n";
  };
  struct Case {
    std::string table;
    std::optional<uid_t> want;
  } cases[] = {
      {head + row(s4, "00000000:0000", "1000") + row(s4, c4, "1000") + row(c4, s4, "65534"), 65534},
      {head + row(s4, c4, "1000"), std::nullopt},  // only our own end: no peer known
      {head + row(c4, procAddr4(client), "1000"), std::nullopt},
      {head + row(c4, s4, "x"), std::nullopt},
      {"", std::nullopt},
      // Only a live, established socket has an owner: a closed client's TIME_WAIT or
      // FIN_WAIT2 entry reads uid 0 and inode 0, whoever made it.
      {head + row(c4, s4, "0", "06", "0"), std::nullopt},
      {head + row(c4, s4, "0", "05", "0"), std::nullopt},
      {head + row(c4, s4, "1000", "01", "0"), std::nullopt},
      {head + row(c4, s4, "1000", "04"), std::nullopt},  // FIN_WAIT1: closing
      {head + row(c4, s4, "1000", "08"), std::nullopt},  // CLOSE_WAIT
  };
  for (const Case& c : cases) EXPECT_EQ(tcpOwner(c.table, c4, s4), c.want) << c.table;
}

// A client that sent its request and closed is no one's by the time its request is
// read, not root's (the uid the kernel prints for a closed socket).
TEST(PasskeyPeer, AClosedClientHasNoOwner) {
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(ln, 1), 0);
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&at), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in client{};
  len = sizeof client;
  ASSERT_EQ(::getsockname(c, reinterpret_cast<sockaddr*>(&client), &len), 0);
  int a = ::accept(ln, nullptr, nullptr);
  ASSERT_GE(a, 0);
  ASSERT_EQ(::write(c, "POST /result", 12), 12);
  ::close(c);
  // Until the kernel shows the client's end as closing.
  const std::string local = procAddr4(client), remote = procAddr4(at);
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        for (std::string_view line : core::SplitLines(core::ReadFileOrEmpty("/proc/net/tcp"))) {
          auto f = core::Fields(line);
          if (f.size() > 3 && f[1] == local && f[2] == remote) return f[3] != "01";
        }
        return false;
      },
      30s));
  EXPECT_EQ(PeerUID(a), std::nullopt);
  ::close(a);
  ::close(ln);
}

// A real loopback connection is found as this process's own.
TEST(PasskeyPeer, ALoopbackConnectionIsOurs) {
  int ln = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(::bind(ln, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(ln, 1), 0);
  ASSERT_EQ(::getsockname(ln, reinterpret_cast<sockaddr*>(&at), &len), 0);
  // Once over an IPv4 socket, once over an IPv6 one through the mapped address.
  for (int family : {AF_INET, AF_INET6}) {
    int c = ::socket(family, SOCK_STREAM, 0);
    if (c < 0 && family == AF_INET6) continue;  // no IPv6 here
    ASSERT_GE(c, 0);
    int rc;
    if (family == AF_INET) {
      rc = ::connect(c, reinterpret_cast<sockaddr*>(&at), sizeof at);
    } else {
      sockaddr_in6 to6{};
      to6.sin6_family = AF_INET6;
      to6.sin6_port = at.sin_port;
      ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &to6.sin6_addr), 1);
      rc = ::connect(c, reinterpret_cast<sockaddr*>(&to6), sizeof to6);
    }
    ASSERT_EQ(rc, 0) << family << " " << std::strerror(errno);
    int a = ::accept(ln, nullptr, nullptr);
    ASSERT_GE(a, 0);
    EXPECT_EQ(PeerUID(a), ::geteuid()) << family;
    ::close(a);
    ::close(c);
  }
  ::close(ln);
}

TEST(PasskeyServer, FirstResultWinsAndTheServerStops) {
  auto srv = Start(kOptions, {kOrigin}, 30s);
  ASSERT_TRUE(srv);
  const int port = srv->Port();
  const std::string target = "/result?state=" + srv->State();

  HalfSent second(port, target, credential("cred-2"));
  ASSERT_TRUE(second.ok());
  // The second result is read up to its first body byte: its header has passed the checks.
  ASSERT_TRUE(second.Begin());
  ASSERT_TRUE(testkit::Eventually([&] { return second.AllRead(); }, 30s));
  Answer first = send(port, "POST", target, fromPage("application/json"), credential("cred-1"));
  EXPECT_EQ(first.status, 204);
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(second.Finish(), "HTTP/1.1 410 Gone");

  auto got = srv->Wait(Context::Background());
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, credential("cred-1"));
  EXPECT_TRUE(testkit::RefusesConnections(port));
}

TEST(PasskeyServer, BrowserErrors) {
  struct Case {
    const char* body;
    const Sentinel* want;
  };
  const Case cases[] = {
      {R"({"error":"NotAllowedError"})", &kCancelled},
      {R"({"error":"AbortError"})", &kCancelled},
      {R"({"error":"InvalidStateError"})", &kBrowserError},
      {R"({"error":""})", &kBrowserError},
  };
  for (const auto& c : cases) {
    auto srv = Start("{}", {kOrigin}, 30s);
    ASSERT_TRUE(srv);
    Answer a = send(srv->Port(), "POST", "/result?state=" + srv->State(),
                    fromPage("application/json"), c.body);
    EXPECT_EQ(a.status, 204) << c.body;
    auto got = srv->Wait(Context::Background());
    ASSERT_FALSE(got) << c.body;
    EXPECT_TRUE(got.error().Is(*c.want)) << c.body << ": " << got.error().Text();
  }
}

TEST(PasskeyServer, TimeOutThenGone) {
  auto srv = Start(kOptions, {kOrigin}, 150ms);
  ASSERT_TRUE(srv);
  const int port = srv->Port();
  // The options are served until the time-out has fired, and then the ceremony is gone.
  Answer late;
  (void)testkit::Eventually(
      [&] {
        late = send(port, "GET", "/options?state=" + srv->State(), fromPage());
        return late.status != 200;
      },
      30s);
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, "gone");
  auto got = srv->Wait(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kTimedOut));
  EXPECT_EQ(got.error().Text(), "passkey: timed out waiting for the browser");
  EXPECT_TRUE(testkit::RefusesConnections(port));
}

TEST(PasskeyServer, CancelledWaitStops) {
  for (bool by_deadline : {false, true}) {
    auto srv = Start(kOptions, {kOrigin}, 30s);
    ASSERT_TRUE(srv);
    const int port = srv->Port();
    Context ctx =
        by_deadline ? Context::Background().WithTimeout(100ms) : Context::Background().WithCancel();
    // The cancel comes once the wait waits, so that it is the wait it ends.
    std::jthread canceller;
    if (!by_deadline) {
      canceller = std::jthread([&ctx, waiter = testkit::ThreadID()] {
        EXPECT_TRUE(testkit::UntilAsleep(waiter));
        ctx.Cancel();
      });
    }
    auto got = srv->Wait(ctx);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().Is(kCancelled)) << got.error().Text();
    EXPECT_TRUE(testkit::RefusesConnections(port)) << by_deadline;
    srv->Close();  // again: nothing more happens
  }
}

TEST(PasskeyServer, ClosedOnDestruction) {
  int port = 0;
  {
    auto srv = Start(kOptions, {kOrigin}, 30s);
    ASSERT_TRUE(srv);
    port = srv->Port();
    EXPECT_EQ(send(port, "GET", "/options?state=" + srv->State(), fromPage()).status, 200);
  }
  EXPECT_TRUE(testkit::RefusesConnections(port));
}

TEST(PasskeyServer, StartAndPageURL) {
  for (const char* bad : {"null", "[]", "\"x\"", "12", "{\"a\":", ""}) {
    auto srv = Start(bad, {}, 1s);
    ASSERT_FALSE(srv) << bad;
    EXPECT_EQ(srv.error().Text(), "passkey: options are not a JSON object");
  }
  auto srv = Start("{}", {}, 1s);
  ASSERT_TRUE(srv);
  const std::string tail =
      "/app-passkey?mode=register&port=" + std::to_string(srv->Port()) + "&state=" + srv->State();
  EXPECT_EQ(srv->PageURL("https://my.quarn.app/", "register", ""), "https://my.quarn.app" + tail);
  EXPECT_EQ(srv->PageURL("https://my.quarn.app", "register", "he"),
            "https://my.quarn.app" + tail + "&lng=he");
  EXPECT_EQ(srv->PageURL("https://x.test//", "register", ""), "https://x.test/" + tail);
  // With no origins given, the built-in web-client origins are the ones allowed.
  Answer a = send(srv->Port(), "GET", "/options?state=" + srv->State(),
                  {{"Origin", "https://my.quarn.app"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(send(srv->Port(), "GET", "/options?state=" + srv->State(), fromPage()).status, 403);
}

TEST(PasskeyServer, NewState) {
  auto a = NewState(), b = NewState();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(
      a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
}

TEST(PasskeyServer, ParseResult) {
  struct Case {
    const char* body;
    bool ok;
    const Sentinel* err;  // nullptr: a credential
  };
  const Case cases[] = {
      {R"({"id":"a","rawId":"a","type":"public-key","response":{}})", true, nullptr},
      {R"({"error":"AbortError"})", true, &kCancelled},
      {R"({"error":"NotSupportedError"})", true, &kBrowserError},
      {R"({"error":null})", false, nullptr},
      {R"({"error":"AbortError","x":1})", false, nullptr},
      {R"({"id":"","rawId":"a","type":"public-key","response":{}})", false, nullptr},
      {R"({"id":"a","type":"public-key","response":{}})", false, nullptr},
      {R"({"id":"a","rawId":"a","type":"public-key","response":null})", false, nullptr},
      {R"({"id":"a","rawId":"a","type":"public-key","response":"{}"})", false, nullptr},
      {R"({"id":1,"rawId":"a","type":"public-key","response":{}})", false, nullptr},
      {"null", false, nullptr},
      {"[]", false, nullptr},
      {"", false, nullptr},
  };
  for (const auto& c : cases) {
    ParsedResult r = parseResult(c.body);
    EXPECT_EQ(r.ok, c.ok) << c.body;
    if (!r.ok) continue;
    if (c.err == nullptr) {
      EXPECT_FALSE(r.err) << c.body;
      EXPECT_EQ(r.credential, c.body);
    } else {
      ASSERT_TRUE(r.err) << c.body;
      EXPECT_TRUE(r.err->Is(*c.err)) << c.body;
      EXPECT_EQ(r.credential, "");
    }
  }
}

}  // namespace
}  // namespace quarn::passkey
