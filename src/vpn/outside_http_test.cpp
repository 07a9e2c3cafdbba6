/*
 * Checks the outside HTTP client, the bound dialer and the name look-up on loopback, with "lo" as
 * the bound interface and a name expected to match no device where binding has to fail. A small
 * DNS server on its own thread plays the fallback resolver and records the questions, so a test
 * can also prove that nothing was sent. The look-up settings are one process-wide object, so tests
 * change its members through scoped Override objects. Several tests carry a control that shows the
 * check would notice the opposite behaviour. Lower time bounds sit just under the expected wait,
 * upper ones far above it, to tolerate a slow machine.
 */
#include "vpn/outside_http.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "core/hooks.hpp"
#include "kit/http.hpp"
#include "vpn/tunnelprobe.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Addrs = std::vector<std::string>;

using DnsTable = std::map<std::string, Addrs>;

// Twelve characters, within the 15 Linux allows for an interface name, so binding fails for want
// of the device and not because of the length.
constexpr const char* kMissingIface = "quarnnosuch0";

// A UDP DNS server on 127.0.0.1 that answers A questions from a table (other types get
// an empty answer, unknown names "no such name"), or stays silent.
class TableDns {
 public:
  // The socket is bound before the constructor returns, so Addr() is usable at once and a question
  // sent before the thread first polls waits in the socket's buffer.
  explicit TableDns(DnsTable table = {}, bool silent = false)
      : table_(std::move(table)), silent_(silent) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `a` is still zero, so the kernel picks a free one and several servers can run
    // side by side; getsockname then reads the choice back.
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started in the body, when all members are constructed: serve() uses mu_ and asked_, which
    // are declared after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  // Joins before closing, so the thread never polls a closed descriptor or one reused by another
  // socket. An idle thread notices stop_ within one 20 ms poll.
  ~TableDns() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Names asked, one entry per question.
  std::vector<std::string> Asked() const {
    // Returns a copy made under the lock, since the serving thread may append at the same time.
    std::scoped_lock lock(mu_);
    return asked_;
  }

 private:
  // Handles one datagram per turn: takes the name and type out of the first question, records the
  // name, then builds the reply from the query's own bytes.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes and the question follows it. This also skips a failed recvfrom,
      // which gives -1.
      if (n < 12) continue;
      std::string name;
      size_t i = 12;
      // A name is a run of labels, each a length byte and that many characters, ended by a zero
      // byte. For "api.quarn.test" `i` goes 12, 16, 22, 27 and stops on the zero at 27.
      while (i < static_cast<size_t>(n) && buf[i] != 0) {
        if (!name.empty()) name += '.';
        name.append(reinterpret_cast<const char*>(buf + i + 1), buf[i]);
        i += 1 + buf[i];
      }
      // With the zero at 27, type and class take bytes 28 to 31 and the question ends at 32.
      size_t qend = i + 5;  // zero label, type, class
      if (qend > static_cast<size_t>(n)) continue;
      const int qtype = (buf[i + 1] << 8) | buf[i + 2];
      {
        // Recorded before the silent check, so a silent server still shows that a question reached
        // it; the cancellation test waits for exactly that.
        std::scoped_lock lock(mu_);
        asked_.push_back(name);
      }
      if (silent_) continue;
      // Copying the header and question keeps the query's id and name, by which the resolver
      // matches a reply to its question. Whatever followed the question is left out.
      std::vector<uint8_t> out(buf, buf + qend);
      out[2] = 0x81;  // reply, recursion desired
      out[3] = 0x80;  // recursion available
      // Clears the answer, authority and additional counts and keeps the question count. A query
      // may announce an additional record, which was not copied, so its count must not stay.
      out[6] = out[7] = out[8] = out[9] = out[10] = out[11] = 0;
      auto it = table_.find(name);
      // A known name asked for another type matches neither branch and gets a successful reply
      // with no answers, so an AAAA question does not spoil the A result.
      if (it == table_.end()) {
        out[3] |= 3;  // no such name
      } else if (qtype == 1) {
        out[7] = static_cast<uint8_t>(it->second.size());
        // Each address adds sixteen bytes: the twelve fixed ones, then its own four, already in
        // network order as inet_pton leaves them.
        for (const auto& ip : it->second) {
          in_addr v4{};
          ::inet_pton(AF_INET, ip.c_str(), &v4);
          const uint8_t rr[] = {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          out.insert(out.end(), rr, rr + sizeof rr);
          auto* b = reinterpret_cast<const uint8_t*>(&v4.s_addr);
          out.insert(out.end(), b, b + 4);
        }
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  // The table and the silent flag are read by the serving thread without a lock: both are set
  // before it starts and stay unchanged.
  DnsTable table_;
  bool silent_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;  // guards asked_
  std::vector<std::string> asked_;
};

// Replaces one hook in a copy of the default system. The lambda owns its copy of the name, so the
// result may outlive the argument.
System withOutsideIface(std::string iface) {
  System s = DefaultSystem();
  s.outsideIface = [iface] { return iface; };
  return s;
}

core::HttpRequest get(const std::string& url) {
  core::HttpRequest r;
  r.url = url;
  return r;
}

// --- the client ---

TEST(OutsideHttpClient, BindsToTheSeamsInterfaceAndFailsOnAMissingOne) {
  testkit::FakeHttpServer server;
  server.Reply("GET", "/ping", 200, "pong", "text/plain");

  auto lo = OutsideHTTPClient(5s, withOutsideIface("lo"));
  ASSERT_NE(lo, nullptr);
  EXPECT_EQ(lo->Options().interface, "lo");
  // Two requests, because a kept connection would only show on the second.
  for (int i = 0; i < 2; ++i) {
    auto r = lo->Do(Context::Background(), get(server.BaseUrl() + "/ping"));
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "pong");
  }
  // No connection is kept: each request came on a socket of its own.
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].remote_port, seen[1].remote_port);

  auto missing = OutsideHTTPClient(5s, withOutsideIface(kMissingIface));
  // A client is made for any non-empty name; that the device is missing shows only when a request
  // binds its socket.
  ASSERT_NE(missing, nullptr);
  auto start = Clock::now();
  auto r = missing->Do(Context::Background(), get(server.BaseUrl() + "/ping"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(core::kTransport)) << r.error().Text();
  EXPECT_LT(Clock::now() - start, 2s);  // refused at once, not after the time-out
  // Still the two requests from before, so the failed one never reached the server over another
  // route.
  EXPECT_EQ(server.Count("GET", "/ping"), 2u);
}

// An empty name and an unset hook both mean that there is no interface.
TEST(OutsideHttpClient, NoDefaultRouteGivesNoClient) {
  EXPECT_EQ(OutsideHTTPClient(30s, withOutsideIface("")), nullptr);
  System none = DefaultSystem();
  none.outsideIface = nullptr;
  EXPECT_EQ(OutsideHTTPClient(30s, none), nullptr);
}

TEST(OutsideHttpClient, HonoursItsTimeOut) {
  testkit::FakeHttpServer server;
  // Shared: the handler may start only after the client gave up.
  auto gate = std::make_shared<testkit::Gate>();
  server.Handle("GET", "/slow", [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait(60s);  // a client without its time-out waits a minute
    res.set_content("late", "text/plain");
  });
  auto c = OutsideHTTPClient(300ms, withOutsideIface("lo"));
  ASSERT_NE(c, nullptr);
  auto start = Clock::now();
  auto r = c->Do(Context::Background(), get(server.BaseUrl() + "/slow"));
  auto took = Clock::now() - start;
  // Opened before the assertions, since a failing ASSERT returns at once and would leave the
  // handler waiting out its minute.
  gate->Open();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 10s);
}

TEST(OutsideHttpClient, IgnoresTheEnvironmentsProxy) {
  testkit::FakeHttpServer target;
  testkit::FakeHttpServer proxy;
  target.Reply("GET", "/x", 200, "direct", "text/plain");
  proxy.Handle("GET", "/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("proxied", "text/plain");
  });
  testkit::ScopedEnv env;
  // An exemption in force on the machine could keep the plain client off the proxy and break the
  // control below, so the no-proxy variables are dealt with too.
  env.Set("http_proxy", proxy.BaseUrl().c_str());
  env.Set("HTTP_PROXY", nullptr);
  env.Set("NO_PROXY", nullptr);
  env.Set("no_proxy", nullptr);
  const std::string url = target.BaseUrl() + "/x";

  // Control: an ordinary client does go through the proxy here.
  core::HttpClient plain;
  auto via = plain.Do(Context::Background(), get(url));
  ASSERT_TRUE(via) << via.error().Text();
  ASSERT_EQ(proxy.Requests().size(), 1u);

  auto c = OutsideHTTPClient(5s, withOutsideIface("lo"));
  ASSERT_NE(c, nullptr);
  auto r = c->Do(Context::Background(), get(url));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "direct");
  // The count stays at the control's single request, and the target has seen only the direct one.
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(target.Count("GET", "/x"), 1u);
}

// --- the bound dialer ---

TEST(OutsideDialer, BindsEachSocketOrFails) {
  // A datagram socket is enough: the hook only sets a socket option and needs no connection.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(bindToDevice("lo")(fd));
  char name[32] = {0};
  socklen_t len = sizeof name;
  // Reads the device back from the kernel, so the check does not rest on the hook's own result.
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name, &len), 0);
  EXPECT_STREQ(name, "lo");

  auto bad = bindToDevice(kMissingIface)(fd);
  ASSERT_FALSE(bad);
  // `rfind(prefix, 0) == 0` tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(bad.error().Text().rfind(std::string("bind to device ") + kMissingIface + ": ", 0), 0u)
      << bad.error().Text();
  ::close(fd);

  BoundDialer d = outsideDialer("lo");
  EXPECT_EQ(d.iface, "lo");
  EXPECT_EQ(d.connectTimeout, 10s);
  ASSERT_TRUE(d.control);
}

// --- the look-up ---

// Replaces the system resolver and the fallback list for one test.
struct LookupFixture : ::testing::Test {
  std::atomic<int> systemCalls{0};
  // Empty by default, which sends lookupOutside on to the fallbacks.
  Result<Addrs> systemAnswer = Addrs{};
  Addrs fallbackList;
  // Both replacements read the fixture's members at each call, so a test may change the answer or
  // the list between look-ups. They are declared after those members and so are destroyed before
  // them.
  Override<decltype(OutsideLookupSettings::system)> sys{
      outsideLookup().system, [this](const Context&, const std::string&) -> Result<Addrs> {
        ++systemCalls;
        return systemAnswer;
      }};
  Override<decltype(OutsideLookupSettings::fallbacks)> fb{outsideLookup().fallbacks,
                                                          [this] { return fallbackList; }};
};

using OutsideLookup = LookupFixture;

TEST_F(OutsideLookup, LiteralsAreGivenBackWithoutAQuery) {
  TableDns dns;
  fallbackList = {dns.Addr()};
  // The result must equal the input text, so a literal is not rewritten into another spelling,
  // such as the mapped form into plain IPv4.
  for (const std::string host : {"10.0.0.1", "::1", "fd00::2", "::ffff:10.0.0.1"}) {
    auto r = lookupOutside(Context::Background(), host, outsideDialer("lo"));
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(*r, Addrs{host});
  }
  EXPECT_EQ(systemCalls, 0);
  EXPECT_TRUE(dns.Asked().empty());
}

TEST_F(OutsideLookup, TheSystemsAnswerWins) {
  TableDns dns(DnsTable{{"api.quarn.test", {"127.0.0.9"}}});
  // The fallback knows the name under a different address, so the result tells which source was
  // used.
  fallbackList = {dns.Addr()};
  systemAnswer = Addrs{"127.0.0.5", "::1"};
  auto r = lookupOutside(Context::Background(), "api.quarn.test", outsideDialer("lo"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(*r, (Addrs{"127.0.0.5", "::1"}));
  EXPECT_TRUE(dns.Asked().empty());
}

TEST_F(OutsideLookup, FallsBackInTurnThroughTheBoundDevice) {
  TableDns dns(DnsTable{{"api.quarn.test", {"127.0.0.9", "127.0.0.10"}}});
  // Nothing listens on 127.0.0.2: the first fallback is refused, the second answers.
  const std::string dead = "127.0.0.2:" + std::to_string(dns.Port());
  fallbackList = {dead, dns.Addr()};
  // An empty answer and an error from the system both have to lead to the fallbacks.
  for (const Result<Addrs>& sys : {Result<Addrs>(Addrs{}), Result<Addrs>(Fail(Error("boom")))}) {
    systemAnswer = sys;
    auto r = lookupOutside(Context::Background(), "api.quarn.test", outsideDialer("lo"));
    ASSERT_TRUE(r) << r.error().Text();
    // The table's order is kept because the query asks c-ares not to sort, and the empty AAAA
    // reply adds nothing.
    EXPECT_EQ(*r, (Addrs{"127.0.0.9", "127.0.0.10"}));
  }
  EXPECT_EQ(systemCalls, 2);
  // The system's search domains are not applied: only the name itself is asked.
  for (const auto& name : dns.Asked()) EXPECT_EQ(name, "api.quarn.test");
}

TEST_F(OutsideLookup, TheClientResolvesNamesOutsideTheTunnel) {
  // The system's resolver (pointing into a dead tunnel) has nothing; a fallback answers.
  testkit::FakeHttpServer server;
  server.Reply("GET", "/ping", 200, "pong", "text/plain");
  // Only this table maps the name to the HTTP server, so "pong" proves that the client took the
  // fallback's answer.
  TableDns dns(DnsTable{{"api.quarn.test", {"127.0.0.1"}}});
  fallbackList = {dns.Addr()};
  auto client = OutsideHTTPClient(5s, withOutsideIface("lo"));
  ASSERT_NE(client, nullptr);
  auto r = client->Do(Context::Background(),
                      get("http://api.quarn.test:" + std::to_string(server.Port()) + "/ping"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "pong");
  EXPECT_EQ(systemCalls, 1);
  ASSERT_FALSE(dns.Asked().empty());
  for (const auto& name : dns.Asked()) EXPECT_EQ(name, "api.quarn.test");
}

TEST_F(OutsideLookup, AFallbackThatCannotBindSendsNothing) {
  TableDns dns(DnsTable{{"api.quarn.test", {"127.0.0.9"}}});
  fallbackList = {dns.Addr()};
  // The hook fails on the socket before any datagram leaves, and that resolver's look-up ends in
  // an error.
  auto r = lookupOutside(Context::Background(), "api.quarn.test", outsideDialer(kMissingIface));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("lookup api.quarn.test on " + dns.Addr() + ": ", 0), 0u)
      << r.error().Text();
  EXPECT_TRUE(dns.Asked().empty());

  // Control: without the dialer's hook the same query does go out.
  BoundDialer unbound{kMissingIface, 10s, nullptr};
  // The interface name alone binds nothing here: the resolver query uses only `control`, and a
  // null hook lets the socket through.
  auto sent = lookupOutside(Context::Background(), "api.quarn.test", unbound);
  ASSERT_TRUE(sent) << sent.error().Text();
  EXPECT_EQ(dns.Asked().size(), 2u);  // the A and the AAAA question
}

TEST_F(OutsideLookup, NothingFoundGivesTheLastError) {
  TableDns dns;  // every name unknown
  struct Case {
    const char* what;
    Result<Addrs> system;
    bool withFallback;
    std::string wantPrefix;
  };
  // The last step decides the error. An empty system answer leaves none, so the general message is
  // given; a system error stays when no fallback follows; a failing fallback replaces it, so "sys"
  // is not seen in the third case.
  const std::vector<Case> cases = {
      {"empty system answer, no fallback", Addrs{}, false, "no address for gone.quarn.test"},
      {"system error, no fallback", Fail(Error("lookup gone.quarn.test: no such host")), false,
       "lookup gone.quarn.test: no such host"},
      {"system error, fallback says no such name", Fail(Error("sys")), true,
       "lookup gone.quarn.test on " + dns.Addr() + ": "},
  };
  for (const auto& c : cases) {
    systemAnswer = c.system;
    fallbackList = c.withFallback ? Addrs{dns.Addr()} : Addrs{};
    auto r = lookupOutside(Context::Background(), "gone.quarn.test", outsideDialer("lo"));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().Text().rfind(c.wantPrefix, 0), 0u) << c.what << ": " << r.error().Text();
  }
}

TEST_F(OutsideLookup, EachFallbackHasItsTimeLimitAndTheContextStopsAll) {
  TableDns first(DnsTable{}, /*silent=*/true);
  TableDns second(DnsTable{}, /*silent=*/true);
  fallbackList = {first.Addr(), second.Addr()};
  Override limit(outsideLookup().fallbackTimeout, std::chrono::milliseconds(300));

  auto start = Clock::now();
  auto r = lookupOutside(Context::Background(), "api.quarn.test", outsideDialer("lo"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kDeadlineExceeded)) << r.error().Text();
  // Two silent fallbacks at 300 ms each take about 600 ms, so 550 shows that both limits ran and
  // allows for timer rounding.
  EXPECT_GE(took, 550ms);
  // Far below the eight seconds two fallbacks take at the default limit.
  EXPECT_LT(took, 5s);
  // Both were asked: one fallback running out of time does not end the look-up while the caller's
  // context is live.
  EXPECT_FALSE(first.Asked().empty());
  EXPECT_FALSE(second.Asked().empty());

  // A context that ends during the first fallback asks no other: cancelled once its
  // question is out, it returns long before that fallback's minute is up.
  Override longer(outsideLookup().fallbackTimeout, std::chrono::milliseconds(60000));
  TableDns held(DnsTable{}, /*silent=*/true);
  TableDns third(DnsTable{}, /*silent=*/true);
  fallbackList = {held.Addr(), third.Addr()};
  auto ctx = Context::Background().WithCancel();
  // Cancelling only after the question arrived puts the cancellation inside the wait for an
  // answer, not before the first query. The 30 s bound makes the cancel happen even if no question
  // comes.
  std::thread canceller([&] {
    (void)testkit::Eventually([&] { return !held.Asked().empty(); }, 30s);
    ctx.Cancel();
  });
  start = Clock::now();
  r = lookupOutside(ctx, "api.quarn.test", outsideDialer("lo"));
  took = Clock::now() - start;
  // Joined before any ASSERT can return, as destroying a joinable thread ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kCanceled)) << r.error().Text();
  EXPECT_FALSE(held.Asked().empty());
  // The wait looks at the context at least about every 50 ms, so the return comes far sooner than
  // the 60 s limit.
  EXPECT_LT(took, 10s);
  EXPECT_TRUE(third.Asked().empty());
}

TEST(OutsideLookupSystem, TheDefaultResolverReadsTheHostsFile) {
  // Only where "localhost" is answered from the hosts file, so nothing leaves the machine.
  std::ifstream hosts("/etc/hosts");
  std::stringstream h;
  h << hosts.rdbuf();
  std::string firstSource;
  std::ifstream nss("/etc/nsswitch.conf");
  for (std::string line; std::getline(nss, line);) {
    // Takes the first source after the key: "hosts: files dns" gives "files". A missing file
    // leaves it empty, and the test is skipped.
    if (line.rfind("hosts:", 0) == 0) std::istringstream(line.substr(6)) >> firstSource;
  }
  if (h.str().find("localhost") == std::string::npos || firstSource != "files") {
    GTEST_SKIP() << "localhost is not answered from /etc/hosts first here";
  }
  // With no fallbacks, a failing system look-up fails the test and does not go on to the public
  // resolvers.
  Override fb(outsideLookup().fallbacks, std::function<Addrs()>([] { return Addrs{}; }));
  auto r = lookupOutside(Context::Background(), "localhost", outsideDialer("lo"));
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_FALSE(r->empty());
  // Hosts files differ in which loopback families they list, so either address is accepted.
  for (const auto& a : *r) EXPECT_TRUE(a == "127.0.0.1" || a == "::1") << a;
}

TEST(OutsideLookupSystem, FallbacksDefaultToThePublicResolversAtPort53) {
  // The list is built at each call, so replacing the two resolvers now is enough; no query is
  // sent.
  Override first(xray::FirstPublicResolver(), std::string("192.0.2.53"));
  Override second(SecondPublicResolver(), std::string("2001:db8::53"));
  // The IPv6 address needs brackets, or its last group could not be told from the port.
  EXPECT_EQ(outsideLookup().fallbacks(), (Addrs{"192.0.2.53:53", "[2001:db8::53]:53"}));
}

}  // namespace
}  // namespace quarn::vpn
