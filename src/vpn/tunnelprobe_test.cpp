/*
 * Runs the DNS probe against scripted FakeDns servers on loopback and checks the code that reads
 * probe targets and routes out of WireGuard-style configuration text. A script is called with the
 * number of the query, its bytes and an Io to reply through, while the server records what it
 * received, so a test can judge both the result and the traffic. Waits are long where a reply is
 * due and short where silence is expected, which keeps a slow machine from changing an outcome.
 * The tests of combining, target choice and routes send nothing and compare plain values.
 */
#include "vpn/tunnelprobe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/hooks.hpp"
#include "kit/kit.hpp"
#include "vpn/dnswire.hpp"
#include "vpn/fake_dns_test.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// Loopback takes the tunnel device's place. With 250 ms for each of two tries, a silent server
// costs about half a second.
DnsAskOptions fast() { return DnsAskOptions{.device = "lo", .tryWait = 250ms}; }

// A port on 127.0.0.1 where nothing listens.
std::string closedTarget() {
  // Port 0 makes the kernel choose a free port. The number is read while the socket is still open,
  // because a closed descriptor no longer has one.
  int fd = udpSocket("127.0.0.1", 0);
  uint16_t port = portOf(fd);
  ::close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

// Each row gives one server its script, then checks the result, the number of queries and their
// contents.
TEST(DnsAsk, ResultsAgainstAScriptedServer) {
  struct Case {
    const char* name;
    FakeDns::Script script;
    ProbeResult want;
    size_t queries;                     // what the server saw
    std::chrono::milliseconds tryWait;  // long where a reply is due, so none comes late
  } cases[] = {
      {"wrong id, then a non-reply, then the right id",
       [](int, const Bytes& q, const FakeDns::Io& io) {
         // Flipping the lowest bit gives an id that is sure to differ from the one asked, whatever
         // that was.
         io.send(replyTo(q, static_cast<uint16_t>(idOf(q) ^ 1)));
         // The right id, but the last argument leaves the reply bit clear, so matching on the id
         // alone would wrongly accept it.
         io.send(replyTo(q, idOf(q), 0, false));
         io.send(replyTo(q, idOf(q)));
       },
       ProbeAnswered, 1, 10s},
      {"REFUSED counts as an answer",
       [](int, const Bytes& q, const FakeDns::Io& io) {
         io.send(replyTo(q, idOf(q), kRcodeRefused));
       },
       ProbeAnswered, 1, 10s},
      {"the first query's id answered during the second try",
       [first = std::make_shared<uint16_t>()](int n, const Bytes& q, const FakeDns::Io& io) {
         // The id sits behind a shared_ptr because the script is copied into the server, and every
         // copy must see the same value. Try 1 stores its id and stays silent; try 2 replies with
         // that old id, which must still count although the second query carries another.
         if (n == 1) *first = idOf(q);
         if (n == 2) io.send(replyTo(q, *first));
       },
       ProbeAnswered, 2, 1s},
      {"silence", [](int, const Bytes&, const FakeDns::Io&) {}, ProbeFailed, 2, 250ms},
      {"a reply from another source is not seen",
       [](int, const Bytes& q, const FakeDns::Io& io) { io.sendFrom2(replyTo(q, idOf(q))); },
       ProbeFailed, 2, 250ms},
      {"a short datagram with the id is no reply",
       [](int, const Bytes& q, const FakeDns::Io& io) {
         Bytes r = replyTo(q, idOf(q));
         // A DNS header is 12 bytes long, so 11 bytes hold the id but not a whole header.
         io.send(Bytes(r.begin(), r.begin() + 11));
       },
       ProbeFailed, 2, 250ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDns dns(c.script);
    auto start = std::chrono::steady_clock::now();
    DnsAskOptions opt = fast();
    opt.tryWait = c.tryWait;
    EXPECT_EQ(dnsAsk(Context::Background(), dns.Target(), "127.0.0.1", opt), c.want);
    auto took = std::chrono::steady_clock::now() - start;
    // The last query may still be on its way to the server.
    (void)testkit::Eventually([&] { return dns.Queries().size() >= c.queries; }, 10s);
    auto queries = dns.Queries();
    EXPECT_EQ(queries.size(), c.queries);
    // The id fills the first two bytes and differs from query to query. Comparing from byte 2 on
    // checks the rest against a query built with id 0.
    const Bytes query = dnsQuery(0);
    for (const auto& q : queries) {
      EXPECT_EQ(Bytes(q.begin() + 2, q.end()), Bytes(query.begin() + 2, query.end()));
    }
    if (queries.size() == 2) {
      // Were both tries to share an id, the row that answers the first id during the second try
      // would prove nothing.
      EXPECT_NE(idOf(queries[0]), idOf(queries[1]));
    }
    if (c.want == ProbeFailed) {
      // For the 250 ms rows this asks for at least 500 ms, so a wrong datagram must not cut a try
      // short.
      EXPECT_GE(took, 2 * c.tryWait);  // both tries waited out
    }
  }
}

TEST(DnsAsk, PortUnreachableIsARefusalThatCameBack) {
  // On Linux a closed UDP port is reported to a connected socket as ECONNREFUSED. That report had
  // to travel back, so the path works even though no DNS server does.
  EXPECT_EQ(dnsAsk(Context::Background(), closedTarget(), "127.0.0.1", fast()), ProbeAnswered);
}

TEST(DnsAsk, NothingIsSentWhenTheSourceIsNotTheTunnel) {
  for (const char* local : {"127.0.0.9", "", "not-an-ip", "::1"}) {
    // The server would answer any query, so a probe that sent one despite the bad source would
    // show up both in the result and in the recorded queries.
    FakeDns dns([](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q))); });
    EXPECT_EQ(dnsAsk(Context::Background(), dns.Target(), local, fast()), ProbeUnknown) << local;
    EXPECT_TRUE(dns.Queries().empty()) << local;
  }
}

// IPv4 written in IPv6 form is that IPv4 address.
TEST(DnsAsk, AnIPv4InIPv6TargetIsAskedOverIPv4) {
  FakeDns dns([](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q))); });
  std::string port = dns.Target().substr(dns.Target().rfind(':'));
  EXPECT_EQ(dnsAsk(Context::Background(), "[::ffff:127.0.0.1]" + port, "127.0.0.1", fast()),
            ProbeAnswered);
  EXPECT_EQ(dns.Queries().size(), 1u);
}

// Without the tunnel device nothing can go through it: the probe failed, and no query
// left by another route.
TEST(DnsAsk, AMissingTunnelDeviceIsAFailedProbe) {
  FakeDns dns([](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q))); });
  DnsAskOptions gone = fast();
  // The target answers and the source address is good, so the device name alone can make this
  // probe fail.
  gone.device = "quarn-gone0";
  EXPECT_EQ(dnsAsk(Context::Background(), dns.Target(), "127.0.0.1", gone), ProbeFailed);
  EXPECT_TRUE(dns.Queries().empty());
}

TEST(DnsAsk, UnknownWithoutAUsableSocket) {
  FakeDns dns([](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q))); });
  // In turn: an IPv6 server, an IPv4-in-IPv6 address without a port, no port, port zero, a port
  // above 65535 and a host name. Nothing can be asked of these, so the result is unknown; calling
  // it failed would blame the tunnel for a bad target.
  for (const char* target :
       {"[::1]:53", "[::ffff:7f00:1]", "127.0.0.1", "127.0.0.1:0", "127.0.0.1:99999", "x:53"}) {
    EXPECT_EQ(dnsAsk(Context::Background(), target, "127.0.0.1", fast()), ProbeUnknown) << target;
  }
  EXPECT_TRUE(dns.Queries().empty());
}

TEST(DnsAsk, CancelEndsAWaitingReadAtOnce) {
  FakeDns dns([](int, const Bytes&, const FakeDns::Io&) {});
  Context ctx = Context::Background().WithCancel();
  // Cancelled once the query is out, so the end lands in the wait for the reply.
  std::jthread canceller([ctx, &dns] {
    (void)testkit::Eventually([&] { return !dns.Queries().empty(); }, 30s);
    // The thread holds its own copy of the context, and cancelling that copy must reach the one
    // dnsAsk waits on.
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  // One try lasts 60 s, so returning within the 10 s checked below can only come from the context
  // ending.
  DnsAskOptions slow{.device = "lo", .tryWait = 60s};
  EXPECT_EQ(dnsAsk(ctx, dns.Target(), "127.0.0.1", slow), ProbeFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  canceller.join();
  EXPECT_EQ(dns.Queries().size(), 1u);  // no second try after the end

  // The same wait, ended by a deadline: 500 ms is far below the 60 s try, and the result is again
  // a failure.
  Context deadline = Context::Background().WithTimeout(500ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(dnsAsk(deadline, dns.Target(), "127.0.0.1", slow), ProbeFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ProbeTunnelDNS, AsksEveryTargetAtOnceAndCombines) {
  // Each answers only once the other has its query: asked in turn, the first would wait
  // for a question that comes only after it has given up.
  std::array<std::atomic<FakeDns*>, 2> pair{};
  std::atomic<int> sawTheOther{0};
  auto answerOnceBothAsked = [&](int other) {
    return [&, other](int, const Bytes& q, const FakeDns::Io& io) {
      if (!testkit::Eventually([&] { return !pair[other].load()->Queries().empty(); }, 10s)) return;
      // Counted before the reply goes out, so the count is already up when the probe receives this
      // answer.
      ++sawTheOther;
      io.send(replyTo(q, idOf(q)));
    };
  };
  FakeDns first(answerOnceBothAsked(1));
  FakeDns second(answerOnceBothAsked(0));
  // Neither server can know the other while it is being built. Both pointers are stored before the
  // probe sends its first query, so no script loads a null one.
  pair[0] = &first;
  pair[1] = &second;
  const DnsAskOptions patient{.device = "lo", .tryWait = 10s};
  EXPECT_EQ(probeTunnelDNS(Context::Background(), {first.Target(), second.Target()}, "127.0.0.1",
                           patient),
            ProbeAnswered);
  EXPECT_EQ(sawTheOther, 2);

  FakeDns answers([](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q))); });
  FakeDns silent([](int, const Bytes&, const FakeDns::Io&) {});
  // The silent server is listed first, so a probe that took the first target's result would fail
  // here.
  EXPECT_EQ(probeTunnelDNS(Context::Background(), {silent.Target(), answers.Target()}, "127.0.0.1",
                           fast()),
            ProbeAnswered);
  (void)testkit::Eventually([&] { return silent.Queries().size() >= 2; }, 10s);
  EXPECT_EQ(silent.Queries().size(), 2u);  // its two tries, no more
  // One target is silent and the other cannot be asked: failed outranks unknown.
  EXPECT_EQ(
      probeTunnelDNS(Context::Background(), {silent.Target(), "[::1]:53"}, "127.0.0.1", fast()),
      ProbeFailed);
  // With no targets nothing was tried, so nothing is known.
  EXPECT_EQ(probeTunnelDNS(Context::Background(), {}, "127.0.0.1", fast()), ProbeUnknown);
}

TEST(ProbeResults, CombineAndText) {
  // Answered outranks failed and failed outranks unknown. The mixed pairs appear in both orders to
  // show that position does not matter.
  struct Case {
    std::vector<ProbeResult> in;
    ProbeResult want;
  } cases[] = {
      {{}, ProbeUnknown},
      {{ProbeUnknown, ProbeUnknown}, ProbeUnknown},
      {{ProbeFailed, ProbeUnknown}, ProbeFailed},
      {{ProbeUnknown, ProbeFailed}, ProbeFailed},
      {{ProbeAnswered, ProbeFailed}, ProbeAnswered},
      {{ProbeFailed, ProbeAnswered}, ProbeAnswered},
  };
  for (const auto& c : cases) EXPECT_EQ(combineProbe(c.in), c.want);
  EXPECT_EQ(sendResult(ECONNREFUSED), ProbeAnswered);
  // Without a route the error arises on this machine and says nothing about the tunnel, unlike a
  // refusal, which came from the other end.
  EXPECT_EQ(sendResult(ENETUNREACH), ProbeUnknown);
  EXPECT_STREQ(String(ProbeAnswered), "answered");
  EXPECT_STREQ(String(ProbeFailed), "failed");
  EXPECT_STREQ(String(ProbeUnknown), "unknown");
  // A value outside the enumeration still gets a text.
  EXPECT_STREQ(String(static_cast<ProbeResult>(7)), "unknown");
}

TEST(TunnelProbeTargets, FromTheConfiguration) {
  // Fixed resolver addresses make the expected targets exact and keep the two resolvers
  // distinguishable.
  auto first = Override(xray::FirstPublicResolver(), std::string("203.0.113.53"));
  auto second = Override(SecondPublicResolver(), std::string("203.0.113.54"));
  struct Case {
    const char* name;
    std::string conf;
    TunnelProbe want;
  } cases[] = {
      {"full tunnel: the DNS server and the public resolver",
       "[Interface]\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n",
       {{"10.8.0.1:53", "203.0.113.53:53"}, "10.8.0.2"}},
      {"the DNS server is the first public resolver",
       "[Interface]\nAddress = 10.8.0.2/32\nDNS = 203.0.113.53\n[Peer]\nAllowedIPs = 0.0.0.0/0\n",
       {{"203.0.113.53:53", "203.0.113.54:53"}, "10.8.0.2"}},
      {"only the DNS server is routed",
       "[Interface]\nAddress = 10.8.0.2/24\nDNS = 10.8.0.1\n[Peer]\nAllowedIPs = 10.8.0.0/24\n",
       {{"10.8.0.1:53"}, "10.8.0.2"}},
      {"IPv6 values passed over, lower-case keys, comments cut",
       "[interface]\n# DNS = 9.9.9.9\naddress = fd00::2/128, 10.8.0.2/32\n"
       "dns = fd00::1, 1.2.3.4 # the server\n[ Peer ]\nallowedips = 1.2.3.0/24\n",
       {{"1.2.3.4:53"}, "10.8.0.2"}},
      {"a plain address without a prefix",
       "[Interface]\nAddress = 10.8.0.2\nDNS = 10.8.0.1\n[Peer]\nAllowedIPs = 10.8.0.1/32\n",
       {{"10.8.0.1:53"}, "10.8.0.2"}},
      {"split tunnel: the DNS server is not routed",
       "[Interface]\nAddress = 10.8.0.2/32\nDNS = 192.168.1.1\n[Peer]\nAllowedIPs = 10.8.0.0/24\n",
       {}},
      {"keys in the wrong section do not count",
       "[Interface]\nAddress = 10.8.0.2/32\nAllowedIPs = 0.0.0.0/0\n[Peer]\nDNS = 10.8.0.1\n",
       {}},
      {"host-name DNS only",
       "[Interface]\nAddress = 10.8.0.2/32\nDNS = dns.example\n[Peer]\n"
       "AllowedIPs = 0.0.0.0/0\n",
       {}},
      {"no address", "[Interface]\nDNS = 10.8.0.1\n[Peer]\nAllowedIPs = 0.0.0.0/0\n", {}},
      {"a bad AllowedIPs value is passed over",
       "[Interface]\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n[Peer]\nAllowedIPs = 10.8.0.0/33, "
       "nonsense, 10.8.0.0/24\n",
       {{"10.8.0.1:53"}, "10.8.0.2"}},
  };
  for (const auto& c : cases) {
    auto got = tunnelProbeTargets(c.conf);
    EXPECT_EQ(got.targets, c.want.targets) << c.name;
    EXPECT_EQ(got.local, c.want.local) << c.name;
  }
}

// What the tunnel carries: an answer from inside its networks came through it.
TEST(TunnelRoutes, TellAnAnswerThroughTheTunnelFromOneBesideIt) {
  const TunnelRoutes split = tunnelRoutes(
      "[Interface]\nAddress = 10.8.0.2/32\nAllowedIPs = 0.0.0.0/0\n[Peer]\n"
      "AllowedIPs = 10.8.0.0/24, 192.0.2.7, fd00:8::/64, 10.9.0.0/33\n# AllowedIPs = 0.0.0.0/0\n");
  // This default route is IPv4 only, so an IPv6 address stays outside even a full tunnel.
  const TunnelRoutes full = tunnelRoutes("[Peer]\nallowedips = 0.0.0.0/0\n");
  struct Case {
    const TunnelRoutes* routes;
    const char* addr;
    bool carried;
  } cases[] = {
      {&split, "10.8.0.1:443", true},        {&split, "10.8.0.255:443", true},
      {&split, "10.8.1.1:443", false},       {&split, "192.0.2.7:53", true},
      {&split, "192.0.2.8:53", false},       {&split, "[fd00:8::1]:443", true},
      {&split, "[fd00:9::1]:443", false},    {&split, "[::ffff:10.8.0.9]:443", true},
      {&split, "10.9.0.1:443", false},       {&split, "203.0.113.80:443", false},
      {&split, "not an address:443", false}, {&full, "203.0.113.80:443", true},
      {&full, "[2001:db8::1]:443", false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.routes->Carries(c.addr), c.carried) << c.addr;
  EXPECT_EQ(split.nets.size(), 3u);  // the bad prefix is passed over
  EXPECT_EQ(split.NudgeTarget(), "10.8.0.1:9");
  EXPECT_EQ(tunnelRoutes("[Peer]\nAllowedIPs = 192.0.2.7/32\n").NudgeTarget(), "192.0.2.7:9");
  EXPECT_EQ(tunnelRoutes("[Peer]\nAllowedIPs = fd00::/64\n").NudgeTarget(), "");
  EXPECT_TRUE(tunnelRoutes("[Interface]\nAddress = 10.8.0.2/32\n").empty());
}

}  // namespace
}  // namespace quarn::vpn
