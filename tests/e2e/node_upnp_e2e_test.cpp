// The Home node's router mapping end to end: the real `quarn node run` on the home
// computer finds the router by SSDP multicast on the home LAN, maps its port there, and
// a client on the test internet completes a WireGuard handshake through the mapped port.
// The router is either the fake router of tests/fakes/upnp (which adds a real DNAT rule
// for each mapping) or Debian's miniupnpd, both in the router namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/node/node_harness.hpp"
#include "fakes/service/fake_service.hpp"
#include "fakes/upnp/fake_igd.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::CommandResult;

constexpr const char* kWan = "203.0.113.1";
constexpr const char* kRouterLan = "192.168.77.1";
constexpr const char* kHomeLan = "192.168.77.2";

nodenet::Net& TheEnv() { return nodenet::TheNet(); }

std::string At(const std::string& rel) { return TheEnv().state + "/" + rel; }

CommandResult In(const std::string& ns, const std::vector<std::string>& argv,
                 const std::string& input = "") {
  std::vector<std::string> all{"ip", "netns", "exec", ns};
  all.insert(all.end(), argv.begin(), argv.end());
  return testkit::RunCommand(all, 30s, input);
}

// Runs a shell script in the router namespace (this process is already there).
CommandResult Router(const std::string& script) {
  return testkit::RunCommand({"sh", "-c", script}, 30s);
}

// A shell script in `ns` whose /run is its own, with /run/wireguard (wireguard-go's
// control sockets) in the test's folder, so that nothing lands in the machine's /run.
CommandResult WgScript(const std::string& ns, const std::string& script,
                       const std::string& input = "") {
  const std::string dir = At("wg-" + ns);
  fs::create_directories(dir);
  return In(ns,
            {"unshare", "-m", "sh", "-c",
             "set -e; mount -t tmpfs tmpfs /run; mkdir /run/wireguard; mount --bind '" + dir +
                 "' /run/wireguard; " + script},
            input);
}

// A WireGuard interface made by wireguard-go in `ns`.
void WireGuard(const std::string& ns, const std::string& dev, const std::string& priv,
               const std::string& settings, const std::string& addr) {
  CommandResult r = WgScript(ns,
                             "wireguard-go " + dev + " >/dev/null 2>&1; wg set " + dev +
                                 " private-key /dev/stdin " + settings + "; ip addr add " + addr +
                                 " dev " + dev + "; ip link set " + dev + " up",
                             priv + "\n");
  ASSERT_EQ(r.exit_code, 0) << ns << " " << dev << ": " << r.out << r.err;
}

// `quarn node run` on the home computer in the background.
class Running : public nodenet::NodeProcess {
 public:
  Running() : NodeProcess({"run"}, "upnp-run") {}
  // SIGTERM, then the exit status (nullopt when it did not end in time).
  std::optional<int> Stop() {
    Signal(SIGTERM);
    return Wait(20s);
  }
};

struct Keys {
  std::string priv, pub;
};

Keys NewKeys() {
  Keys k;
  k.priv = std::string(core::TrimSpace(testkit::RunCommand({"wg", "genkey"}).out));
  k.pub = std::string(core::TrimSpace(testkit::RunCommand({"wg", "pubkey"}, 10s, k.priv).out));
  return k;
}

class NodeUpnp : public ::testing::Test {
 protected:
  NodeUpnp() : svc_(kWan), echo_(kWan) {
    echo_.Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr + "\n", "text/plain");
    });
    for (const char* dir : {"etc-quarn", "units", "run-quarn"}) {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(At(dir), ec)) fs::remove_all(e.path(), ec);
    }
    core::Json config = core::Json::object();
    config["apiBaseUrl"] = svc_.BaseUrl();
    config["publicIpEchoUrl"] = echo_.BaseUrl() + "/";
    EXPECT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
    client_ = NewKeys();
    svc_.AddPairingCode("E2E-CODE");
    CommandResult r = testkit::RunCommand(nodenet::OnHome({testkit::QuarnBinary(), "node", "pair",
                                                           "E2E-CODE", "--api", svc_.BaseUrl()}),
                                          60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    auto st = core::ParseJson(core::ReadFileOrEmpty(At("etc-quarn/home-node.json")));
    if (st) {
      node_.priv = (*st)["privateKey"].get<std::string>();
      node_.pub = (*st)["publicKey"].get<std::string>();
    }
    const std::string id = "node-1";
    // The client device is the account's one peer; heartbeats every 5 s.
    svc_.Handle(
        "POST", "vpn/home-nodes/" + id + "/heartbeat",
        [this](const httplib::Request& req, httplib::Response& res) {
          {
            std::scoped_lock lock(mu_);
            bodies_.push_back(req.body);
          }
          core::Json data = core::Json::parse(
              R"({"status":"active","lanAccessEnabled":false,"nextHeartbeatSec":5})");
          data["clientPeers"] = core::Json::array(
              {{{"publicKey", client_.pub}, {"deviceName", "Phone"}, {"address", "10.99.77.2"}}});
          res.set_content(fakes::Envelope(data), "application/json");
        });
  }
  ~NodeUpnp() override {
    (void)Router("nft delete table ip quarn_fake_igd 2>/dev/null; true");
    // wireguard-go ends with its interface.
    (void)In(TheEnv().home, {"ip", "link", "del", "wgh0"});
    (void)In(TheEnv().client, {"ip", "link", "del", "wgc0"});
  }

  std::vector<core::Json> Beats() {
    std::scoped_lock lock(mu_);
    std::vector<core::Json> out;
    for (const auto& b : bodies_) {
      if (auto j = core::ParseJson(b)) out.push_back(*j);
    }
    return out;
  }

  // The client reaches the node's WireGuard through the router's external port. The
  // node answers itself once its tunnel server runs; until then a stand-in interface
  // with the node's keys serves its listen port.
  void HandshakeThrough(int port) {
    ASSERT_TRUE(testkit::Eventually([&] { return Beats().size() >= 2; }, 30s));
    CommandResult listening = In(TheEnv().home, {"ss", "-Hunl", "sport", "=", ":51820"});
    if (core::TrimSpace(listening.out).empty()) {
      WireGuard(TheEnv().home, "wgh0", node_.priv,
                "listen-port 51820 peer " + client_.pub + " allowed-ips 10.99.77.2/32",
                "10.99.77.1/24");
    }
    WireGuard(TheEnv().client, "wgc0", client_.priv,
              "peer " + node_.pub + " endpoint " + std::string(kWan) + ":" + std::to_string(port) +
                  " allowed-ips 10.99.77.1/32 persistent-keepalive 1",
              "10.99.77.2/24");
    // A handshake time other than 0: the node answered the client's initiation.
    bool reached = testkit::Eventually(
        [&] {
          CommandResult r = WgScript(TheEnv().client, "wg show wgc0 latest-handshakes");
          auto fields = core::Fields(r.out);
          return r.exit_code == 0 && fields.size() == 2 && fields[1] != "0";
        },
        20s);
    EXPECT_TRUE(reached) << "no handshake through " << kWan << ":" << port;
  }

  // The NAT part of the last heartbeat's self-check.
  core::Json LastNat() {
    auto beats = Beats();
    if (beats.empty()) return nullptr;
    return beats.back()["selfCheck"].value("nat", core::Json());
  }

  fakes::FakeService svc_;
  testkit::FakeHttpServer echo_;
  Keys client_, node_;
  std::mutex mu_;
  std::vector<std::string> bodies_;  // guarded by mu_
};

// The fake router on the home LAN, whose mappings become real DNAT rules.
struct LanIgd : fakes::FakeIgd {
  LanIgd() : FakeIgd(kRouterLan, {"0.0.0.0", 1900, kRouterLan, ""}) {
    on_add = [](int external, int internal, const std::string& client) {
      (void)Router(
          "nft add table ip quarn_fake_igd && nft add chain ip quarn_fake_igd pre "
          "'{ type nat hook prerouting priority -100; }' && nft add rule ip quarn_fake_igd "
          "pre iif r1 udp dport " +
          std::to_string(external) + " dnat to " + client + ":" + std::to_string(internal));
    };
    on_delete = [](int) { (void)Router("nft flush chain ip quarn_fake_igd pre"); };
  }
};

TEST_F(NodeUpnp, FakeRouterConflictMovesToTheNextPortAndSigtermRemovesIt) {
  LanIgd igd;
  igd.SetExternalIP("100.64.1.2");
  igd.SetFault(51820, 718);
  Running node;
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually([&] { return igd.Mappings().count(51830) == 1; }, 30s))
      << node.Err();
  EXPECT_EQ(igd.Mappings().at(51830), std::string(kHomeLan) + ":51820");
  ASSERT_FALSE(igd.Searches().empty());
  EXPECT_TRUE(igd.Searches()[0].starts_with("M-SEARCH * HTTP/1.1\r\n"));

  HandshakeThrough(51830);
  auto beats = Beats();
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats.back()["endpoint"], std::string(kHomeLan) + ":51830");
  EXPECT_EQ(LastNat(), core::Json::parse(R"({"upnp":true,"externalIp":"100.64.1.2",
      "sharedAddressSpace":true,"upnpMapped":true,"mappedPort":51830})"));

  auto rc = node.Stop();
  ASSERT_TRUE(rc) << "the node did not stop on SIGTERM";
  EXPECT_EQ(*rc, 0) << node.Err();
  EXPECT_NE(node.Out().find("upnp: router maps UDP 51830 → 192.168.77.2:51820\n"),
            std::string::npos)
      << node.Out();
  auto deletes = igd.Calls("DeletePortMapping");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].args.at("NewExternalPort"), "51830");
  EXPECT_TRUE(igd.Mappings().empty());
}

TEST_F(NodeUpnp, UrlsOffTheRoutersLanAddressAreNeverUsed) {
  LanIgd igd;
  // The router's internet side: reachable from the home, but not where a LAN router's
  // description or control may be.
  testkit::FakeHttpServer wan(kWan);
  wan.Reply("GET", "/rootDesc.xml", 200, fakes::FakeIgd::Description({{igd.kService, "/ctl"}}),
            "text/xml");
  igd.SetLocations({wan.BaseUrl() + "/rootDesc.xml", igd.Location()});
  igd.SetDescription(fakes::FakeIgd::Description({{igd.kService, wan.BaseUrl() + "/ctl"}}));
  Running node;
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually([&] { return !Beats().empty(); }, 30s)) << node.Err();
  EXPECT_EQ(LastNat(), core::Json::parse(R"({"upnp":false,"upnpMapped":false,
      "error":"no UPnP router answered"})"));
  EXPECT_EQ(Beats().front()["endpoint"], std::string(kHomeLan) + ":51820");
  EXPECT_EQ(igd.DescriptionGets(), 1u);
  EXPECT_TRUE(wan.Requests().empty());
  EXPECT_TRUE(igd.Calls().empty());
  ASSERT_TRUE(node.Stop());
}

// Another host of the home LAN beside the router, which answers UPnP as a router would
// (a mesh unit, an old router, a hostile host) while the router itself answers none.
struct OtherLanHost {
  static constexpr const char* kAddr = "192.168.77.3";
  OtherLanHost() {
    up = Router(std::string("ip addr add ") + kAddr + "/24 dev r0").exit_code == 0;
    if (up) igd.emplace(kAddr, fakes::SsdpOptions{"0.0.0.0", 1900, kAddr, kAddr});
  }
  ~OtherLanHost() {
    igd.reset();
    (void)Router(std::string("ip addr del ") + kAddr + "/24 dev r0");
  }
  bool up = false;
  std::optional<fakes::FakeIgd> igd;
};

TEST_F(NodeUpnp, OnlyTheGatewaysAnswerIsUsed) {
  OtherLanHost other;
  ASSERT_TRUE(other.up);
  // What it would report: a carrier-grade NAT address and a port of its own.
  other.igd->SetExternalIP("100.64.1.2");
  other.igd->SetFault(51820, 718);
  Running node;
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually([&] { return !Beats().empty(); }, 30s)) << node.Err();
  ASSERT_FALSE(other.igd->Searches().empty()) << "the search never reached the other host";
  EXPECT_EQ(LastNat(), core::Json::parse(R"({"upnp":false,"upnpMapped":false,
      "error":"no UPnP router answered"})"));
  EXPECT_EQ(Beats().front()["endpoint"], std::string(kHomeLan) + ":51820");
  EXPECT_EQ(other.igd->DescriptionGets(), 0u);
  EXPECT_TRUE(other.igd->Calls().empty());
  auto rc = node.Stop();
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << node.Err();
  EXPECT_EQ(node.Out().find("upnp: router maps"), std::string::npos) << node.Out();
}

// Debian's miniupnpd (nftables build) as the router.
class Miniupnpd {
 public:
  Miniupnpd() {
    if (testkit::RunCommand({"sh", "-c", "command -v miniupnpd"}).exit_code != 0) return;
    // Its chains, in a table of the router namespace.
    CommandResult nft = Router(
        "nft -f - <<'EOF'\n"
        "table inet quarn_upnp {\n"
        "  chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }\n"
        "  chain miniupnpd { }\n"
        "  chain prerouting { type nat hook prerouting priority -100; policy accept;\n"
        "    jump prerouting_miniupnpd; }\n"
        "  chain postrouting { type nat hook postrouting priority 100; policy accept;\n"
        "    jump postrouting_miniupnpd; }\n"
        "  chain prerouting_miniupnpd { }\n"
        "  chain postrouting_miniupnpd { }\n"
        "}\n"
        "EOF\n");
    if (nft.exit_code != 0) {
      why_ = "nft: " + nft.err;
      return;
    }
    // miniupnpd maps nothing behind a reserved WAN address, so it is told a public one to
    // report; no packet is ever sent to it.
    const std::string conf =
        "ext_ifname=r1\nlistening_ip=r0\nport=5000\nenable_natpmp=no\nenable_upnp=yes\n"
        "secure_mode=yes\nsystem_uptime=yes\nuuid=3d3cec3a-8cf0-11e0-98ee-001a6b5ea7a7\n"
        "ext_ip=11.22.33.44\nupnp_table_name=quarn_upnp\nupnp_nat_table_name=quarn_upnp\n"
        "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
        "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
        "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
    (void)core::WriteFileMode(At("miniupnpd.conf"), conf, 0644);
    (void)core::RemoveIfExists(At("miniupnpd.pid"));
    std::vector<std::string> argv{"miniupnpd",          "-d", "-f",
                                  At("miniupnpd.conf"), "-P", At("miniupnpd.pid")};
    const std::string log = At("miniupnpd.log");
    testkit::Background& daemon = daemon_.emplace(argv, log, log);
    // Up once its HTTP side answers; one that ended will not.
    bool ended = false;
    bool up = daemon.Started() &&
              testkit::Eventually(
                  [&] {
                    ended = daemon.Ended();
                    return ended || testkit::RunCommand({"curl", "-s", "-o", "/dev/null", "-m", "1",
                                                         "http://192.168.77.1:5000/rootDesc.xml"},
                                                        5s)
                                            .exit_code == 0;
                  },
                  60s);
    if (!up || ended) {
      why_ = "miniupnpd did not start: " + core::ReadFileOrEmpty(At("miniupnpd.log"));
    }
  }
  ~Miniupnpd() {
    if (daemon_ && daemon_->Running()) {
      daemon_->Signal(SIGTERM);
      if (!daemon_->Wait(5s)) daemon_->Stop(SIGKILL);
    }
    (void)Router("nft delete table inet quarn_upnp 2>/dev/null; true");
  }
  bool Installed() const { return (daemon_ && daemon_->Running()) || !why_.empty(); }
  const std::string& Why() const { return why_; }
  static std::string Rules() {
    return Router("nft list chain inet quarn_upnp prerouting_miniupnpd").out;
  }

 private:
  std::optional<testkit::Background> daemon_;
  std::string why_;
};

TEST_F(NodeUpnp, MiniupnpdMapsThePortAndSigtermRemovesIt) {
  Miniupnpd router;
  if (!router.Installed()) GTEST_SKIP() << "miniupnpd is not installed (scripts/install-deps.sh)";
  ASSERT_TRUE(router.Why().empty()) << router.Why();
  Running node;
  ASSERT_TRUE(node.Started());
  const std::string dnat = "dport 51820 dnat ip to 192.168.77.2:51820";
  ASSERT_TRUE(
      testkit::Eventually([&] { return Miniupnpd::Rules().find(dnat) != std::string::npos; }, 30s))
      << node.Err() << Miniupnpd::Rules();
  HandshakeThrough(51820);
  EXPECT_EQ(Beats().back()["endpoint"], std::string(kHomeLan) + ":51820");
  EXPECT_EQ(LastNat(), core::Json::parse(R"({"upnp":true,"externalIp":"11.22.33.44",
      "upnpMapped":true,"mappedPort":51820})"));
  auto rc = node.Stop();
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << node.Err();
  EXPECT_NE(node.Out().find("upnp: router maps UDP 51820 → 192.168.77.2:51820\n"),
            std::string::npos)
      << node.Out();
  EXPECT_EQ(node.Out().find("removing the mapping failed"), std::string::npos) << node.Out();
  EXPECT_EQ(Miniupnpd::Rules().find(dnat), std::string::npos) << Miniupnpd::Rules();
}

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) { return quarn::e2e::nodenet::Main(argc, argv, "node upnp e2e"); }
