// The engine against a real WireGuard server in the harness's namespaces: the stand-in
// pkexec and awg-quick, wireguard-go, real nftables, dnsmasq and the echo server.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/process.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

bool ifaceExists(const std::string& name) { return core::Exists("/sys/class/net/" + name); }

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TunnelE2E : public EngineE2E {
 protected:
  // A wait for a handshake: the keepalive of the profile starts one right away.
  static bool handshakeWithin(std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      auto since = SecondsSinceHandshake("quarn");
      if (since && *since < 30) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::string outside() const { return Get().outsideHost; }
  std::string inside() const { return Get().serverTunnel; }
};

TEST_F(TunnelE2E, ARefusedPromptIsAFailedConnectWithNothingLeft) {
  vpn::System s = vpn::DefaultSystem();
  // The stand-in refuses like a dismissed prompt.
  s.runCommand = [](const std::string& program, const vpn::Argv& args) -> Status {
    vpn::Argv argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    core::RunOptions opts;
    opts.capture = false;
    opts.env = {"QUARN_PKEXEC_REFUSE=1"};
    auto r = core::Run(Context::Background(), argv, opts);
    if (!r) return Fail(r.error());
    return {};
  };
  std::vector<vpn::State> seen;
  engine_ = vpn::NewManager([&](vpn::State st) { seen.push_back(st); },
                            std::make_shared<const vpn::System>(s));
  auto r = engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("exit status 126"), std::string::npos) << r.error().Text();
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_EQ(seen, (std::vector<vpn::State>{vpn::Connecting, vpn::Disconnected}));
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_FALSE(core::Exists(vpn::confFilePath(s)));
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

TEST_F(TunnelE2E, ConnectCarriesTrafficAndDNSThroughTheTunnel) {
  const Harness& h = Get();
  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, false));
  ASSERT_TRUE(ifaceExists("quarn"));
  EXPECT_NE(engine_->State(), vpn::Disconnected);
  EXPECT_TRUE(handshakeWithin(std::chrono::seconds(10)));

  // The runtime copy: private, and what pkexec was asked to bring up.
  std::string conf = vpn::confFilePath();
  struct stat st {};
  ASSERT_EQ(::stat(conf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(core::DirName(conf).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_NE(readFile(h.pkexecLog).find("awg-quick up " + conf), std::string::npos);

  // Through the tunnel the server sees the tunnel address...
  EXPECT_EQ(TcpRead(inside(), h.echoTcpPort), h.clientTunnel);
  EXPECT_EQ(HttpGet(inside(), h.echoHttpPort), h.clientTunnel);
  // ...dnsmasq there answers the CHAOS question sent from the tunnel address...
  auto chaos = AskVersionBind(inside());
  ASSERT_TRUE(chaos.has_value());
  EXPECT_EQ(chaos->local, h.clientTunnel);
  EXPECT_NE(chaos->txt.find("dnsmasq"), std::string::npos) << chaos->txt;
  // ...and outside traffic (no kill switch, split tunnel) still leaves by the veth.
  EXPECT_EQ(TcpRead(outside(), h.echoTcpPort), h.clientOutside);

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_FALSE(core::Exists(conf));
  EXPECT_NE(readFile(h.pkexecLog).find("awg-quick down " + conf), std::string::npos);
  // The server's tunnel address is now reached by the veth, from the outside address.
  EXPECT_EQ(TcpRead(inside(), h.echoTcpPort), h.clientOutside);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

TEST_F(TunnelE2E, KillSwitchLetsNothingOutsideTheTunnel) {
  const Harness& h = Get();
  // Control: with no block the outside host is reachable, so a failure below is the
  // block's doing.
  ASSERT_EQ(TcpRead(outside(), h.echoTcpPort), h.clientOutside);

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {inside() + ":7070"}, true));
  EXPECT_TRUE(engine_->KillSwitchHeld());
  EXPECT_TRUE(engine_->KillSwitchActive());
  EXPECT_TRUE(handshakeWithin(std::chrono::seconds(10)));
  EXPECT_EQ(TcpRead(inside(), h.echoTcpPort), h.clientTunnel);
  auto chaos = AskVersionBind(inside());
  ASSERT_TRUE(chaos.has_value());
  EXPECT_EQ(chaos->local, h.clientTunnel);
  EXPECT_FALSE(TcpRead(outside(), h.echoTcpPort).has_value());
  EXPECT_FALSE(TcpRead(h.serverOutside, h.echoTcpPort).has_value());
  // The runtime file holds the profile alone once the start is over.
  EXPECT_EQ(readFile(vpn::confFilePath()), ClientConf());

  // A switch between kill-switch profiles: the tunnel goes, the block stays.
  ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  EXPECT_FALSE(ifaceExists("quarn"));
  EXPECT_TRUE(engine_->KillSwitchActive());
  EXPECT_FALSE(TcpRead(outside(), h.echoTcpPort).has_value());

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_EQ(TcpRead(outside(), h.echoTcpPort), h.clientOutside);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (auto rc = quarn::e2e::Enter(argc, argv)) return *rc;
  return RUN_ALL_TESTS();
}
