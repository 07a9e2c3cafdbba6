// Standby, the hold under the kill switch, the fresh-port rebind and the data watch against
// the harness's real WireGuard server, with the built standby helper at its installed
// path. Outages are made in the server namespace with nft.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "vpn/helpers.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;

// Output of a command of the client namespace; empty when it failed.
std::string output(const std::vector<std::string>& argv) {
  auto r = core::Run(Context::Background(), argv);
  return r ? r->out : "";
}

uint64_t tunnelTxPackets() {
  std::string t = core::ReadFileOrEmpty("/sys/class/net/quarn/statistics/tx_packets");
  return std::strtoull(t.c_str(), nullptr, 10);
}

std::string listenPort() {
  return std::string(core::TrimSpace(output({"wg", "show", "quarn", "listen-port"})));
}

// The policy rules the standby helper owns.
std::vector<std::string> standbyRules() {
  std::vector<std::string> out;
  for (const char* family : {"-4", "-6"}) {
    std::string rules = output({"ip", family, "rule", "show"});
    for (std::string_view line : core::SplitLines(rules)) {
      if (core::HasPrefix(line, "10100:") || core::HasPrefix(line, "10101:")) {
        out.emplace_back(line);
      }
    }
  }
  return out;
}

// Counts the packets leaving the client's outside interface for anything but the
// server's endpoint, after every filter (what really goes out). Link-local IPv6 (the
// neighbour discovery the interface does on its own) is not traffic.
class OutsideCounter {
 public:
  OutsideCounter() {
    const Harness& h = Get();
    std::string script =
        "table inet quarn_e2e_count {\n"
        "  counter outside {}\n"
        "  chain post {\n"
        "    type filter hook postrouting priority 300; policy accept;\n"
        // Neighbour discovery to the gateway's address carries nothing of the user's.
        "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } return\n"
        "    oifname \"qc0\" ip daddr != " +
        h.serverOutside +
        " counter name outside\n"
        "    oifname \"qc0\" ip6 daddr != { fe80::/10, ff00::/8 } counter name outside\n"
        "  }\n"
        "}\n";
    core::RunOptions opts;
    opts.input = script;
    ok_ = core::Run(Context::Background(), {"nft", "-f", "-"}, opts).has_value();
  }
  ~OutsideCounter() { (void)e2e::Run({"nft", "delete", "table", "inet", "quarn_e2e_count"}); }
  OutsideCounter(const OutsideCounter&) = delete;
  OutsideCounter& operator=(const OutsideCounter&) = delete;
  bool Ok() const { return ok_; }
  // -1 when unreadable.
  long Packets() const {
    return testkit::PacketsIn(
        output({"nft", "list", "counter", "inet", "quarn_e2e_count", "outside"}));
  }

 private:
  bool ok_ = false;
};

// What the engine told its window.
class Reports {
 public:
  std::function<void(bool)> Sink() {
    return [this](bool on) {
      std::scoped_lock lock(mu_);
      seen_.push_back(on);
    };
  }
  std::vector<bool> Seen() const {
    std::scoped_lock lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;  // guards seen_
  std::vector<bool> seen_;
};

class StandbyE2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(vpn::CurrentSystem()->standbyHelperPresent())
        << "no trusted helper at " << vpn::StandbyHelperPath();
    logged_ = core::ReadFileOrEmpty(Get().pkexecLog).size();
  }

  void TearDown() override {
    // The engine's own account of a failed case.
    if (HasFailure()) {
      for (const std::string& line : log_.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    EngineE2E::TearDown();
    // Before the records its callbacks write to.
    engine_.reset();
  }

  std::vector<std::string> probes() const { return {Get().serverTunnel + ":7070"}; }

  // The harness's profile with every address routed into the tunnel: awg-quick then
  // gives it the policy routing that standby turns aside.
  static std::string fullTunnel() {
    std::string conf = ClientConf();
    const std::string split = "AllowedIPs = 192.0.2.0/24";
    auto at = conf.find(split);
    if (at != std::string::npos) conf.replace(at, split.size(), "AllowedIPs = 0.0.0.0/0");
    return conf;
  }

  // A new engine's connect, armed for standby with a short stale window as the window
  // arms it once the connect is under way.
  ::testing::AssertionResult connectArmed(const std::string& conf, bool kill_switch) {
    engine_ = vpn::NewManager(nullptr);
    if (auto r = engine_->ConnectWith(conf, probes(), kill_switch); !r) {
      return ::testing::AssertionFailure() << r.error().Text();
    }
    engine_->ArmStandby([] { return vpn::Duration(2s); }, standby_.Sink(), [this] { ++stale_; });
    return ::testing::AssertionSuccess();
  }

  bool connected() const {
    return engine_->State() == vpn::Connected && engine_->Health() == vpn::HealthGood;
  }

  // Tries in a loop, and reads that must not get through, pass a short `timeout`.
  std::optional<std::string> seenByOutsideHost(
      std::chrono::milliseconds timeout = kGetsThrough) const {
    return TcpRead(Get().outsideHost, Get().echoTcpPort, timeout);
  }

  size_t logged_ = 0;
  Reports standby_;
  Reports noTraffic_;
  std::atomic<int> stale_{0};
  core::LogCapture log_;
};

// The control of the hold below as well: the same outage without the kill switch sends
// traffic outside the tunnel, and the counter sees it.
TEST_F(StandbyE2E, ASilentServerStandsByWithTrafficDirectAndResumes) {
  const Harness& h = Get();
  OutsideCounter counter;
  ASSERT_TRUE(counter.Ok());
  ASSERT_TRUE(connectArmed(fullTunnel(), false));
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  EXPECT_EQ(seenByOutsideHost(), h.clientTunnel);
  EXPECT_EQ(counter.Packets(), 0);

  ServerDrop silence({"udp", "dport", std::to_string(h.wgPort)});
  ASSERT_TRUE(silence.Ok());
  // The report reaches the sink after the engine's state says so.
  ASSERT_TRUE(Eventually([&] { return engine_->Standby() && !standby_.Seen().empty(); }, 120s));
  EXPECT_EQ(standby_.Seen(), std::vector<bool>{true});
  EXPECT_EQ(stale_, 0);
  EXPECT_EQ(engine_->State(), vpn::Connecting);
  EXPECT_EQ(engine_->Health(), vpn::HealthLost);
  EXPECT_EQ(PkexecCalls(vpn::StandbyHelperPath() + " on " + h.serverTunnel, logged_), 1);
  // Traffic goes direct, and the counter sees it leave...
  EXPECT_EQ(seenByOutsideHost(), h.clientOutside);
  EXPECT_GT(counter.Packets(), 0);
  // ...while the engine keeps probing through the tunnel.
  uint64_t tx = tunnelTxPackets();
  EXPECT_TRUE(Eventually([&] { return tunnelTxPackets() >= tx + 3; }, 30s));
  EXPECT_TRUE(engine_->Standby());

  silence.Lift();
  ASSERT_TRUE(Eventually([&] { return !engine_->Standby() && standby_.Seen().size() >= 2; }, 60s));
  EXPECT_EQ(standby_.Seen(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(log_.Contains("the server answers again: the tunnel takes the traffic back"));
  EXPECT_TRUE(standbyRules().empty()) << ::testing::PrintToString(standbyRules());
  EXPECT_TRUE(Eventually([&] { return seenByOutsideHost(1500ms) == h.clientTunnel; }, 30s));
  EXPECT_TRUE(Eventually([&] { return connected(); }, 30s));
  EXPECT_EQ(stale_, 0);

  ASSERT_TRUE(engine_->Disconnect());
}

// A teardown while standing by leaves nothing that would turn the next session's
// traffic aside.
TEST_F(StandbyE2E, ADisconnectWhileStandingByLeavesTheNextSessionInTheTunnel) {
  const Harness& h = Get();
  ASSERT_TRUE(connectArmed(fullTunnel(), false));
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  {
    ServerDrop silence({"udp", "dport", std::to_string(h.wgPort)});
    ASSERT_TRUE(silence.Ok());
    ASSERT_TRUE(Eventually([&] { return engine_->Standby(); }, 120s));
    ASSERT_FALSE(standbyRules().empty());
    ASSERT_TRUE(engine_->Disconnect());
  }
  EXPECT_EQ(standby_.Seen(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(standbyRules().empty()) << ::testing::PrintToString(standbyRules());

  ASSERT_TRUE(engine_->ConnectWith(fullTunnel(), probes(), false));
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  EXPECT_EQ(seenByOutsideHost(), h.clientTunnel);
  EXPECT_EQ(standby_.Seen().size(), 2u);
}

TEST_F(StandbyE2E, UnderTheKillSwitchTheSameOutageHoldsAndNothingLeavesOutside) {
  const Harness& h = Get();
  OutsideCounter counter;
  ASSERT_TRUE(counter.Ok());
  ASSERT_TRUE(connectArmed(fullTunnel(), true));
  ASSERT_TRUE(engine_->KillSwitchHeld());
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  EXPECT_EQ(seenByOutsideHost(), h.clientTunnel);

  ServerDrop silence({"udp", "dport", std::to_string(h.wgPort)});
  ASSERT_TRUE(silence.Ok());
  // Outside traffic is tried all through the outage. It is over when the hold has
  // rebound on its schedule and the engine has restarted the tunnel once.
  int tries = 0;
  ASSERT_TRUE(Eventually(
      [&] {
        ++tries;
        EXPECT_NE(seenByOutsideHost(1500ms), h.clientOutside);
        return engine_->Held() && log_.Contains("standing by: rebinding the tunnel") &&
               PkexecCalls("awg-quick up", logged_) >= 2;
      },
      150s));
  EXPECT_GT(tries, 10);
  EXPECT_TRUE(log_.Contains("the kill switch holds the tunnel"));
  EXPECT_FALSE(engine_->Standby());
  EXPECT_TRUE(standby_.Seen().empty());
  EXPECT_EQ(PkexecCalls(vpn::StandbyHelperPath() + " on", logged_), 0);
  EXPECT_EQ(stale_, 0);
  EXPECT_TRUE(standbyRules().empty());
  // The probes go on through the tunnel.
  uint64_t tx = tunnelTxPackets();
  EXPECT_TRUE(Eventually([&] { return tunnelTxPackets() >= tx + 3; }, 30s));
  EXPECT_EQ(counter.Packets(), 0);

  silence.Lift();
  ASSERT_TRUE(Eventually([&] { return !engine_->Held() && connected(); }, 60s));
  EXPECT_EQ(seenByOutsideHost(), h.clientTunnel);
  EXPECT_TRUE(standby_.Seen().empty());
  EXPECT_EQ(counter.Packets(), 0);
  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
}

TEST_F(StandbyE2E, ADroppedSourcePortIsRescuedByAFreshPortRebind) {
  const Harness& h = Get();
  ASSERT_TRUE(connectArmed(ClientConf(), false));
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  // Without policy routing there is nothing to stand by from, and nothing changes.
  auto on = core::RunAny(Context::Background(), {vpn::StandbyHelperPath(), "on", h.serverTunnel});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->exit_code, 1);
  EXPECT_NE(on->err.find("no tunnel with policy routing"), std::string::npos) << on->err;
  EXPECT_TRUE(standbyRules().empty());

  std::string port = listenPort();
  ASSERT_FALSE(port.empty());
  ServerDrop drop({"udp", "sport", port});
  ASSERT_TRUE(drop.Ok());
  ASSERT_TRUE(Eventually([&] { return !connected(); }, 60s));
  ASSERT_TRUE(Eventually([&] { return listenPort() != port; }, 60s));
  EXPECT_TRUE(Eventually([&] { return connected(); }, 30s));
  EXPECT_EQ(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough), h.clientTunnel);
  EXPECT_TRUE(log_.Contains("rebinding the tunnel on a new local port"));
  EXPECT_TRUE(log_.Contains("the in-tunnel probe from the new local port: answered"));
  EXPECT_EQ(PkexecCalls(vpn::StandbyHelperPath() + " rebind", logged_), 1);
  // Rescued by the rebind alone: no restart, no standby, no give-up.
  EXPECT_EQ(PkexecCalls("awg-quick up", logged_), 1);
  EXPECT_TRUE(standby_.Seen().empty());
  EXPECT_EQ(stale_, 0);
}

TEST_F(StandbyE2E, AConnectedTunnelThatCarriesNoDataIsReportedStuck) {
  const Harness& h = Get();
  std::string url = "http://" + h.serverTunnel + ":" + std::to_string(h.echoHttpPort) + "/";
  ServerDrop drop({"ip", "daddr", h.serverTunnel, "tcp", "dport", std::to_string(h.echoHttpPort)});
  ASSERT_TRUE(drop.Ok());
  engine_ = vpn::NewManager(nullptr);
  engine_->SetDataProbe({url});
  engine_->SetNoTrafficCallback(noTraffic_.Sink());
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes(), false));
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  ASSERT_TRUE(Eventually([&] { return !noTraffic_.Seen().empty(); }, 60s));
  EXPECT_EQ(noTraffic_.Seen(), std::vector<bool>{true});
  EXPECT_TRUE(engine_->NoTraffic());
  // The probes still answer: connected, but no data comes through.
  EXPECT_TRUE(connected());
  EXPECT_EQ(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough), h.clientTunnel);
  EXPECT_FALSE(HttpGet(h.serverTunnel, h.echoHttpPort, 1s).has_value());

  drop.Lift();
  ASSERT_TRUE(Eventually([&] { return noTraffic_.Seen().size() == 2; }, 60s));
  EXPECT_EQ(noTraffic_.Seen(), (std::vector<bool>{true, false}));
  EXPECT_FALSE(engine_->NoTraffic());
  EXPECT_EQ(HttpGet(h.serverTunnel, h.echoHttpPort, kGetsThrough), h.clientTunnel);
}

// A probe address may be the server's own endpoint. Standing by must not route the
// tunnel's own packets into the tunnel.
TEST_F(StandbyE2E, TheEndpointAsAProbeAddressKeepsTheTunnelCarrying) {
  const Harness& h = Get();
  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(fullTunnel(), probes(), false));
  ASSERT_TRUE(Eventually([&] { return connected(); }, 30s));
  const std::string helper = vpn::StandbyHelperPath();
  ASSERT_EQ(e2e::Run({helper, "on", h.serverTunnel, h.serverOutside}), 0);
  EXPECT_EQ(standbyRules().size(), 6u) << ::testing::PrintToString(standbyRules());
  // The tunnel's marked packets to its endpoint leave by the outside interface.
  std::string mark = std::string(core::TrimSpace(output({"wg", "show", "quarn", "fwmark"})));
  std::string route = output({"ip", "route", "get", h.serverOutside, "mark", mark});
  EXPECT_NE(route.find("dev qc0"), std::string::npos) << route;
  // So they do from a new local port, which has no remembered way out yet.
  std::string port = listenPort();
  ASSERT_EQ(e2e::Run({helper, "rebind"}), 0);
  EXPECT_NE(listenPort(), port);
  // The listed addresses, the endpoint too, are reached through the tunnel...
  EXPECT_TRUE(Eventually(
      [&] { return TcpRead(h.serverTunnel, h.echoTcpPort, 1s) == h.clientTunnel; }, 30s));
  EXPECT_EQ(TcpRead(h.serverOutside, h.echoTcpPort, kGetsThrough), h.clientTunnel);
  // ...and the rest directly.
  EXPECT_EQ(seenByOutsideHost(), h.clientOutside);

  ASSERT_EQ(e2e::Run({helper, "off"}), 0);
  EXPECT_TRUE(standbyRules().empty());
  EXPECT_EQ(seenByOutsideHost(), h.clientTunnel);
  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_TRUE(NothingLeft());
}

}  // namespace
}  // namespace quarn::e2e
