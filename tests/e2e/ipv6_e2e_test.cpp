// A tunnel of all IPv4 that carries no IPv6, on the harness's dual-stack link: while it
// runs, IPv6 is refused, not sent out beside the tunnel (counted after every filter on
// the outside link); once it is down, IPv6 answers again and the rules and routes are
// as they were. With the built helpers at their installed path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/process.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/outside.hpp"
#include "kit/kit.hpp"
#include "vpn/adopt.hpp"
#include "vpn/helpers.hpp"
#include "vpn/hooks.hpp"
#include "vpn/system.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

// What leaves by the outside link over IPv6, after every filter, other than the link's
// own neighbour and multicast traffic.
class Outside6Counter : public OutCounter {
 public:
  static constexpr const char* kTable = "quarn_e2e_v6_out";
  Outside6Counter()
      : OutCounter(kTable,
                   fmt::format("table inet {0} {{\n"
                               "  counter out {{}}\n"
                               "  chain post {{\n"
                               "    type filter hook postrouting priority 300; policy accept;\n"
                               "    oifname != \"qc0\" return\n"
                               "    meta nfproto != ipv6 return\n"
                               "    ip6 daddr {{ fe80::/10, ff00::/8 }} return\n"
                               "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, "
                               "nd-neighbor-advert }} return\n"
                               "    counter name out\n"
                               "  }}\n"
                               "}}\n",
                               kTable)) {}
};

// The IPv6 rules and routes of every table: what a session must give back as it found.
std::string routing6() {
  return Capture({"ip", "-6", "rule", "show"}) +
         Capture({"ip", "-6", "route", "show", "table", "all"});
}

class Ipv6E2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(vpn::CurrentSystem()->standbyHelperPresent())
        << "no trusted helper at " << vpn::StandbyHelperPath();
  }

  // The harness's profile with all of IPv4 in the tunnel, and no IPv6.
  static std::string fullTunnel4() {
    std::string conf = ClientConf();
    const std::string split = "AllowedIPs = 192.0.2.0/24";
    auto at = conf.find(split);
    if (at != std::string::npos) conf.replace(at, split.size(), "AllowedIPs = 0.0.0.0/0");
    return conf;
  }
  std::vector<std::string> probes() const { return {Get().serverTunnel + ":7070"}; }
};

// The far address of the server (not on the link, so reached by the default route)
// answers over IPv6 before the connect and after the way down, and not while the tunnel
// runs; nothing of IPv6 leaves meanwhile. Each way down: the tunnel-down helper,
// awg-quick's own down, and a new engine's after it adopted the tunnel.
TEST_F(Ipv6E2E, AnIPv4FullTunnelLetsNoIPv6OutBesideIt) {
  const Harness& h = Get();
  struct Case {
    const char* name;
    bool downHelper, killSwitch, adopted;
  };
  for (const Case& c : {Case{"down through the tunnel-down helper", true, false, false},
                        Case{"down through awg-quick", false, false, false},
                        Case{"under the kill switch", true, true, false},
                        Case{"adopted by a new engine", true, false, true}}) {
    SCOPED_TRACE(c.name);
    const std::string before = routing6();
    Outside6Counter counter;
    ASSERT_TRUE(counter.Ok());
    // Control: without the tunnel, IPv6 leaves by the outside link and is answered.
    ASSERT_TRUE(TcpRead(h.serverInternet6, h.echoTcpPort, kGetsThrough).has_value());
    const long sent = counter.Packets();
    ASSERT_TRUE(SendDatagram(h.internetHost6));
    ASSERT_TRUE(Eventually([&] { return counter.Packets() > sent; }, 10s))
        << "the counter does not see what leaves";

    vpn::System sys = vpn::DefaultSystem();
    if (!c.downHelper) sys.tunnelDownHelperPresent = [] { return false; };
    auto shared = std::make_shared<const vpn::System>(sys);
    engine_ = vpn::NewManager(nullptr, shared);
    ASSERT_TRUE(engine_->ConnectWith(fullTunnel4(), probes(), c.killSwitch));
    ASSERT_TRUE(Eventually([&] { return engine_->State() == vpn::Connected; }, 30s));
    if (c.adopted) {
      engine_.reset();  // the first run ends without taking anything down
      engine_ = vpn::NewManager(nullptr, shared);
      vpn::ExistingTunnel existing = engine_->Existing();
      ASSERT_TRUE(existing.running);
      EXPECT_EQ(vpn::RunningConf(existing.conf), fullTunnel4());
      engine_->Adopt(probes(), false);
      ASSERT_TRUE(Eventually([&] { return engine_->State() == vpn::Connected; }, 30s));
    }

    const long base = counter.Packets();
    // Positive control: the tunnel carries IPv4 to the same far side.
    EXPECT_EQ(TcpRead(h.outsideHost, h.echoTcpPort, kGetsThrough), h.clientTunnel);
    // Refused at once, by the tunnel or beside it.
    EXPECT_FALSE(SendDatagram(h.internetHost6));
    EXPECT_FALSE(TcpRead(h.serverInternet6, h.echoTcpPort, 1s).has_value());
    for (int i = 0; i < 20; ++i) (void)SendDatagram(h.serverInternet6);
    EXPECT_EQ(counter.Packets() - base, 0) << "IPv6 left beside the tunnel";

    ASSERT_TRUE(engine_->Disconnect());
    engine_.reset();
    EXPECT_TRUE(TcpRead(h.serverInternet6, h.echoTcpPort, kGetsThrough).has_value())
        << "IPv6 does not answer after the way down";
    EXPECT_EQ(routing6(), before);
  }
  EXPECT_TRUE(NothingLeft([] {
    std::vector<std::string> left;
    for (const std::string& l : Leftovers()) {
      if (l.find(Outside6Counter::kTable) == std::string::npos) left.push_back(l);
    }
    return left;
  }));
}

}  // namespace
}  // namespace quarn::e2e
