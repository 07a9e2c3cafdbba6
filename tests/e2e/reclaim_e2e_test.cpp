// Reclaim over the real engine and real WireGuard: the gateway (the harness's wireguard-go
// server) knows only the key the portal committed, so the new profile stands only when a
// real handshake on it comes, and the tunnel goes back to the old key when none does.
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "configsig/canonical.hpp"
#include "configsig/verify.hpp"
#include "core/hooks.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "fakes/portal/reclaim.hpp"
#include "gateway/hooks.hpp"
#include "reclaim/engine_tunnel.hpp"
#include "reclaim/fakes_test.hpp"
#include "reclaim/reclaimer.hpp"
#include "testsigner/signer.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kCode = "RECL-AIM7";

class ReclaimE2E : public EngineE2E {
 protected:
  void TearDown() override {
    EngineE2E::TearDown();
    if (!Inside()) return;
    // The harness's server goes back to the client's own key for the next test.
    if (!swapped_.empty()) serverWg({"peer", swapped_, "remove"});
    serverWg({"peer", oldPub_, "allowed-ips", Get().clientTunnel + "/32"});
  }

  // `wg set` on the harness's server interface. Its control socket is in the server
  // daemon's own mount namespace (this program's /run/wireguard is a private one).
  static int serverWg(std::vector<std::string> args) {
    const Harness& h = Get();
    std::ifstream in(h.state + "/wireguard-go.pid");
    std::string pid;
    in >> pid;
    std::vector<std::string> argv = {"nsenter", "-t", pid,   "-m",
                                     "-n",      "wg", "set", h.serverWgIface};
    argv.insert(argv.end(), args.begin(), args.end());
    return e2e::Run(argv);
  }

  // The gateway takes the profile over to `pub`: the old peer goes, the new one comes.
  void swapServerPeer(const std::string& pub) {
    EXPECT_EQ(serverWg({"peer", oldPub_, "remove"}), 0);
    EXPECT_EQ(serverWg({"peer", pub, "allowed-ips", Get().clientTunnel + "/32"}), 0);
    swapped_ = pub;
  }

  Override<std::function<std::string()>> unbound_{gateway::hooks().portal_interface,
                                                  [] { return std::string(); }};
  std::string oldKey_ = tunnels::PrivateKeyValue(ClientConf());
  std::string oldPub_ = configsig::PublicKey(oldKey_).value_or("");
  std::string swapped_;
};

TEST_F(ReclaimE2E, TheNewKeyStandsOnlyWithARealHandshake) {
  const Harness& h = Get();
  // A portal must sit at a private address that the tunnel carries; the harness's tunnel
  // range is not private, so the profile carries one more (the portal itself is the fake
  // on loopback).
  std::string conf = ClientConf();
  const std::string range = "AllowedIPs = 192.0.2.0/24";
  ASSERT_NE(conf.find(range), std::string::npos);
  conf.replace(conf.find(range), range.size(), range + ", 10.77.0.0/24");
  const std::string old =
      "# quarn-gateway: acme\n# quarn-device: e2e-laptop\n# quarn-portal: http://10.77.0.1/\n" +
      conf;
  const std::vector<std::string> probes = {h.serverTunnel + ":" + std::to_string(h.echoTcpPort)};

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(old, probes, false));
  auto tunnel = std::make_shared<reclaim::ReclaimTunnel>(engine_, probes);
  ASSERT_TRUE(tunnel->Handshake(Context::Background(), 30s));

  testkit::FakePortal portal;
  testkit::ReclaimRoutes routes(
      portal,
      [&](const std::string& pub) {
        std::string t = old;
        t.replace(t.find("PrivateKey = " + oldKey_), ("PrivateKey = " + oldKey_).size(),
                  "PrivateKey.pub = " + pub);
        return t;
      },
      kCode);
  bool gateway_follows = false;
  routes.OnCommit([&](const std::string& pub) {
    if (gateway_follows) swapServerPeer(pub);
  });

  auto profiles = std::make_shared<reclaim::MemProfiles>();
  reclaim::Reclaimer r;
  r.Portal = reclaim::PortalOf(std::make_shared<gateway::HTTPClient>(portal.BaseUrl()));
  r.Tunnel = tunnel;
  r.Profiles = profiles;
  r.OldConf = old;
  r.Verify = [](std::string_view bytes) {
    return configsig::verifyWith(bytes, testsigner::TestKeys());
  };
  r.Rounds = 1;

  // The gateway does not follow the commit: no handshake on the new key, back to the old.
  r.HandshakeWithin = 6s;
  auto failed = r.Run(Context::Background(), kCode);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Code, "switch_failed");
  ASSERT_TRUE(profiles->pending.has_value());
  EXPECT_FALSE(profiles->promoted.has_value());
  EXPECT_TRUE(tunnel->Handshake(Context::Background(), 30s));
  EXPECT_EQ(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough), h.clientTunnel);

  // It follows now: the stored replacement is resumed without a code and carries traffic.
  gateway_follows = true;
  r.HandshakeWithin = 30s;
  ASSERT_EQ(r.Run(Context::Background(), ""), std::nullopt);
  ASSERT_TRUE(profiles->promoted.has_value());
  EXPECT_EQ(reclaim::publicOf(*profiles->promoted), swapped_);
  EXPECT_EQ(routes.CommittedKey(), swapped_);
  EXPECT_EQ(engine_->State(), vpn::Connected);
  EXPECT_EQ(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough), h.clientTunnel);
  auto since = SecondsSinceHandshake("quarn");
  ASSERT_TRUE(since.has_value());
  EXPECT_LT(*since, 30);
}

}  // namespace
}  // namespace quarn::e2e
