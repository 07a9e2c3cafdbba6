// Card activation against the harness's real WireGuard server: the switch to the device
// key stands only when the server really accepts that key. The portal is the fake one on
// loopback; a commit that binds the key lets the server's WireGuard peer use it.
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "activation/activator.hpp"
#include "activation/fakes_test.hpp"
#include "configsig/canonical.hpp"
#include "core/hooks.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "fakes/portal/activation.hpp"
#include "gateway/hooks.hpp"
#include "reclaim/engine_tunnel.hpp"
#include "tunnels/conftext.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

// The window's tunnel over the real engine, counting its switches.
class EngineTunnel : public reclaim::ReclaimTunnel {
 public:
  using ReclaimTunnel::ReclaimTunnel;
  Status Switch(const Context& ctx, const std::string& conf) override {
    ++switches;
    return ReclaimTunnel::Switch(ctx, conf);
  }
  int switches = 0;
};

// `wg set` on the server's interface. Its control socket is in the machine's /run, which
// the client namespace covers with a tmpfs of its own; the program that started this
// one still sees it.
int setServerPeers(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"nsenter", "--mount=/proc/" + std::to_string(getppid()) + "/ns/mnt",
                                "--",      "wg",
                                "set",     Get().serverWgIface};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

class ActivationE2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    card_key_ = *configsig::PublicKey(tunnels::PrivateKeyValue(ClientConf()));
    engine_ = vpn::NewManager(nullptr);
    tunnel_ = std::make_shared<EngineTunnel>(
        engine_, std::vector<std::string>{Get().serverTunnel + ":7070"});
    act_.Portal = std::make_shared<activation::HTTPPortal>(
        std::make_shared<gateway::HTTPClient>(portal_.BaseUrl()));
    act_.Tunnel = tunnel_;
    act_.Profiles = profiles_;
    act_.CardBody =
        "# quarn-card: v1\n# quarn-activation: act_e2e\n"
        "# quarn-card-expires: 2030-01-01T00:00:00Z\n# quarn-portal: 192.0.2.1:8080\n" +
        ClientConf();
    act_.Conf = ClientConf();
    // Short, as the refused key waits this long for nothing.
    act_.HandshakeWithin = 8s;
    act_.Rounds = 1;
  }
  void TearDown() override {
    // The next test finds the server with the card's peer again.
    if (!device_key_.empty()) {
      (void)setServerPeers({"peer", device_key_, "remove", "peer", card_key_, "allowed-ips",
                            Get().clientTunnel + "/32"});
    }
    EngineE2E::TearDown();
  }
  // The gateway takes the device key in place of the card's.
  void bindOnServer(const std::string& device_key) {
    device_key_ = device_key;
    ASSERT_EQ(setServerPeers({"peer", card_key_, "remove", "peer", device_key, "allowed-ips",
                              Get().clientTunnel + "/32"}),
              0);
  }

  Override<std::function<std::string()>> unbound_{gateway::hooks().portal_interface,
                                                  [] { return std::string(); }};
  testkit::FakePortal portal_;
  testkit::FakeActivation card_{portal_};
  std::shared_ptr<activation::testing::MemProfiles> profiles_ =
      std::make_shared<activation::testing::MemProfiles>();
  std::shared_ptr<EngineTunnel> tunnel_;
  activation::Activator act_;
  std::string card_key_;
  std::string device_key_;
};

TEST_F(ActivationE2E, TunnelMovesToTheDeviceKeyTheGatewayAccepts) {
  ASSERT_TRUE(engine_->ConnectWith(act_.Conf, {Get().serverTunnel + ":7070"}, false));
  ASSERT_TRUE(tunnel_->Handshake(Context::Background(), 30s));
  card_.OnBind([this](const std::string& key) { bindOnServer(key); });
  // The key is taken: its handshake comes, however long a lost initiation delays it.
  act_.HandshakeWithin = 30s;

  ASSERT_EQ(act_.Activate(Context::Background(), ""), std::nullopt);
  ASSERT_TRUE(profiles_->finished);
  const std::string device = *configsig::PublicKey(tunnels::PrivateKeyValue(*profiles_->finished));
  EXPECT_EQ(device, card_.BoundKey());
  EXPECT_NE(device, card_key_);
  EXPECT_EQ(tunnel_->switches, 1);
  // Traffic now goes through the tunnel on the device key.
  EXPECT_EQ(engine_->State(), vpn::Connected);
  EXPECT_EQ(TcpRead(Get().serverTunnel, Get().echoTcpPort, kGetsThrough), Get().clientTunnel);
}

TEST_F(ActivationE2E, KeyTheGatewayRefusesFallsBackToTheCard) {
  ASSERT_TRUE(engine_->ConnectWith(act_.Conf, {Get().serverTunnel + ":7070"}, false));
  ASSERT_TRUE(tunnel_->Handshake(Context::Background(), 30s));
  // The portal binds the key, but the gateway's WireGuard never learns it.
  auto got = act_.Activate(Context::Background(), "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code, "switch_failed");
  EXPECT_FALSE(profiles_->finished);
  EXPECT_EQ(tunnel_->switches, 2);
  // Back on the card, which the gateway still takes.
  EXPECT_TRUE(tunnel_->Handshake(Context::Background(), 30s));
  EXPECT_EQ(TcpRead(Get().serverTunnel, Get().echoTcpPort, kGetsThrough), Get().clientTunnel);
}

}  // namespace
}  // namespace quarn::e2e
