// The Home node through a relay, end to end: the real `quarn node run` on the home
// computer, whose direct WireGuard port the router drops; the service names the fake
// relay (tests/fakes/relay, written apart from the node's code) on the router; client
// devices on the test "internet" reach the node's WireGuard only through that relay.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/node/node_harness.hpp"
#include "fakes/service/fake_service.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::CommandResult;

// Exit status main returns when a needed tool is absent, so that the run ends as skipped and not
// as failed.
constexpr int kSkip = 77;
constexpr const char* kWan = "203.0.113.1";
// Must agree with the host and boxPort that SetReach hands to the node. The client devices use the
// other port, 7001, as their WireGuard endpoint.
constexpr const char* kRelayNodeSide = "203.0.113.1:7000";
constexpr const char* kRelayClientSide = "203.0.113.1:7001";

nodenet::Net& M() { return nodenet::TheNet(); }
std::string At(const std::string& rel) { return M().state + "/" + rel; }

CommandResult Exec(const std::vector<std::string>& argv, std::chrono::milliseconds t = 60s) {
  return testkit::RunCommand(argv, t);
}

using nodenet::OnHome;

// On the client devices, with WireGuard's control sockets in the test's own folder.
std::vector<std::string> OnClient(const std::vector<std::string>& argv) {
  // The shell takes the folder as $0 and the caller's command as "$@", so arguments need no
  // quoting. `ip netns exec` gives each command its own mount namespace, so the tmpfs on /run goes
  // away with it. The bound folder stays, which is how a later `wg` finds the socket of a
  // wireguard-go started by an earlier call.
  std::vector<std::string> all{"ip",
                               "netns",
                               "exec",
                               M().client,
                               "sh",
                               "-c",
                               "mount -t tmpfs tmpfs /run && mkdir -p /run/wireguard && "
                               "mount --bind \"$0\" /run/wireguard && exec \"$@\"",
                               At("client-wireguard")};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

// A program in the background with its output in the harness's folder.
class Background : public testkit::Background {
 public:
  // The base class is built before out_ and err_ exist, so the paths are made afresh for it.
  Background(const std::vector<std::string>& argv, const std::string& name)
      : testkit::Background(argv, At(name + ".out"), At(name + ".err")),
        out_(At(name + ".out")),
        err_(At(name + ".err")) {}
  // Read from disk on each call, so a polling test sees output as it grows.
  std::string Out() const { return core::ReadFileOrEmpty(out_); }
  std::string Err() const { return core::ReadFileOrEmpty(err_); }

 private:
  std::string out_, err_;
};

// The search resumes one character after each hit, so overlapping matches count too: "aa" in "aaa"
// gives 2.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct WgKeys {
  std::string priv, pub;
};
WgKeys NewWgKeys() {
  CommandResult k = Exec({"wg", "genkey"});
  std::string priv(core::TrimSpace(k.out));
  // The private key goes in on stdin, so it does not show in the process list.
  CommandResult p = testkit::RunCommand({"wg", "pubkey"}, 10s, priv + "\n");
  return {priv, std::string(core::TrimSpace(p.out))};
}

std::string B64u(std::string_view s) { return core::Base64UrlEncode(s, false); }

// A ticket as the service issues it; the node never checks its signature.
std::string MakeTicket(int port) {
  // The port under "p" is what the tests vary. SetReach sends port 0 beside it, so a 7100 in the
  // relay's log can only have come from the ticket.
  core::Json p = core::Json::object();
  p["v"] = 1;
  p["box"] = "node-1";
  p["aud"] = "relay-1";
  p["p"] = port;
  p["wg"] = "";
  p["cnf"] = "";
  p["exp"] = 4102444800;
  // Two tickets for the same port still differ, by this nonce and by the random bytes in the
  // signature's place.
  p["nonce"] = core::Base64Encode(core::RandomBytes(16));
  return B64u(p.dump()) + "." + B64u(core::RandomBytes(64));
}

// Each test gets a freshly paired node and a router that drops the direct path. The service's
// handler thread and the test body share beats_, reach_ and peers_ under mu_: the test changes
// what the service will answer, and the node learns of it at its next heartbeat.
class RelayE2E : public ::testing::Test {
 protected:
  // Checks here are EXPECT because ASSERT cannot be used in a constructor, so a failed setup step
  // is reported but the test body still runs.
  RelayE2E() : svc_(kWan), echo_(kWan) {
    echo_.Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr + "\n", "text/plain");
    });
    for (const char* dir : {"etc-quarn", "units", "run-quarn", "run-wireguard"}) {
      // With an error code a missing folder gives an empty loop instead of an exception. The
      // folders' contents go, the folders themselves stay.
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(At(dir), ec)) fs::remove_all(e.path(), ec);
    }
    // OnClient bind-mounts this folder, and a bind mount needs a source that already exists.
    fs::create_directories(At("client-wireguard"));
    core::Json config = core::Json::object();
    config["apiBaseUrl"] = svc_.BaseUrl();
    // Never the public echo: the node's address as the router sees it.
    config["publicIpEchoUrl"] = echo_.BaseUrl() + "/";
    EXPECT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
    (void)core::RemoveIfExists(At("relay.log"));
    (void)core::RemoveIfExists(At("node-relay.pub"));

    // The private half goes to the relay in a file, the public half to the node in each heartbeat
    // answer through SetReach.
    std::string relayPriv = core::X25519GeneratePrivate();
    relayPub_ = core::Base64Encode(*core::X25519PublicFromPrivate(relayPriv));
    EXPECT_TRUE(core::WriteFileMode(At("relay.key"), core::Base64Encode(relayPriv) + "\n", 0600));

    svc_.AddPairingCode("E2E-CODE");
    CommandResult pair =
        Exec(OnHome({testkit::QuarnBinary(), "node", "pair", "E2E-CODE", "--api", svc_.BaseUrl()}));
    EXPECT_EQ(pair.exit_code, 0) << pair.err;
    // Pairing leaves the node's keys in this file. The public one is what client devices name as
    // their peer; the private one serves the interface that EnsureHomeWireGuard may have to make.
    auto st = core::ParseJson(core::ReadFileOrEmpty(At("etc-quarn/home-node.json")));
    EXPECT_TRUE(st);
    if (st) {
      nodePriv_ = (*st)["privateKey"].get<std::string>();
      nodePub_ = (*st)["publicKey"].get<std::string>();
    }
    svc_.Handle("POST", "vpn/home-nodes/node-1/heartbeat",
                [this](const httplib::Request& req, httplib::Response& res) { Beat(req, res); });
    // The direct path to the node's WireGuard port is closed at the router.
    CommandResult nft = testkit::RunCommand(
        {"ip", "netns", "exec", M().router, "nft", "-f", "-"}, 10s,
        "table inet quarn_relay_e2e {\n"
        "  chain forward { type filter hook forward priority 0; udp dport 51820 drop; }\n"
        "}\n");
    // The rule sits on the forward hook, so it drops what the router passes on to port 51820.
    // Packets addressed to the router itself, such as those to the relay's ports, do not cross
    // that hook.
    EXPECT_EQ(nft.exit_code, 0) << nft.err;
  }
  ~RelayE2E() override {
    // Tests may end before either program was started; resetting an empty pointer does nothing.
    node_.reset();
    relay_.reset();
    (void)Exec(
        {"ip", "netns", "exec", M().router, "nft", "delete", "table", "inet", "quarn_relay_e2e"});
    // Whatever a test brought up on the client devices goes with their processes.
    (void)Exec({"ip", "netns", "exec", M().client, "sh", "-c",
                "for i in wgc0 wgc1; do ip link del $i 2>/dev/null; done; true"});
    (void)Exec(OnHome({"sh", "-c", "ip link del quarnhome 2>/dev/null; true"}));
  }

  // Runs on the service's thread. The body is stored before it is examined, so an unreadable
  // heartbeat still counts in Beats().
  void Beat(const httplib::Request& req, httplib::Response& res) {
    auto body = core::ParseJson(req.body);
    std::scoped_lock lock(mu_);
    beats_.push_back(req.body);
    // This is how the relay gets the node's key: the node reports it in a heartbeat, and the relay
    // was given this file's path as --node-key. The relay is started before the node, so the file
    // does not exist yet at that moment.
    if (body && body->contains("relayKey")) {
      (void)core::WriteFileMode(At("node-relay.pub"), (*body)["relayKey"].get<std::string>(), 0644);
    }
    core::Json d = core::Json::object();
    d["status"] = "active";
    d["lanAccessEnabled"] = true;  // the echo on the node host answers its clients
    d["clientPeers"] = peers_;
    d["nextHeartbeatSec"] = 5;
    // Until SetReach is called reach_ is null and the answer has no "reach" at all.
    if (!reach_.is_null()) d["reach"] = reach_;
    res.set_content(fakes::Envelope(d), "application/json");
  }

  // Replaces the whole answer under the lock, so a heartbeat sees either the old mode and ticket
  // or the new ones, never a mix. With heartbeats 5 s apart, callers must poll for the effect.
  void SetReach(const std::string& mode, const std::string& ticket) {
    core::Json relay = core::Json::object();
    relay["id"] = "relay-1";
    relay["host"] = kWan;
    relay["boxPort"] = 7000;
    relay["x25519Pub"] = relayPub_;
    core::Json r = core::Json::object();
    r["mode"] = mode;
    r["port"] = 0;
    r["relays"] = core::Json::array({relay});
    r["ticket"] = ticket;
    std::scoped_lock lock(mu_);
    reach_ = r;
  }
  // Tells the service about the device and nothing more. Its interface comes from ClientUp, which
  // needs the same key and address.
  void AddPeer(const WgKeys& k, const std::string& name, const std::string& addr) {
    core::Json p = core::Json::object();
    p["publicKey"] = k.pub;
    p["deviceName"] = name;
    p["address"] = addr;
    std::scoped_lock lock(mu_);
    if (!peers_.is_array()) peers_ = core::Json::array();
    peers_.push_back(p);
  }
  size_t Beats() {
    std::scoped_lock lock(mu_);
    return beats_.size();
  }
  // Empty before the first heartbeat, which a polling caller must allow for.
  std::string LastBeat() {
    std::scoped_lock lock(mu_);
    return beats_.empty() ? "" : beats_.back();
  }

  void StartRelay() {
    // The constructor removed the old relay.log, so "listening" below comes from this relay.
    // Waiting for it keeps the node from registering at a port that is not open yet.
    relay_ = std::make_unique<Background>(
        std::vector<std::string>{"python3", QUARN_FAKE_RELAY, "--node", kRelayNodeSide, "--client",
                                 kRelayClientSide, "--key", At("relay.key"), "--node-key",
                                 At("node-relay.pub"), "--log", At("relay.log")},
        "relay");
    ASSERT_TRUE(
        testkit::Eventually([&] { return RelayLog().find("listening") != std::string::npos; }, 20s))
        << relay_->Err();
  }
  std::string RelayLog() const { return core::ReadFileOrEmpty(At("relay.log")); }

  void StartNode() {
    node_ = std::make_unique<Background>(OnHome({testkit::QuarnBinary(), "node", "run"}), "run");
    ASSERT_TRUE(node_->Started());
  }
  // The newline makes the text match only at the end of a line, so "port 7000" cannot match "port
  // 70001". The search covers all output since the start: a line already printed passes at once,
  // so this cannot wait for a second occurrence.
  bool NodeSays(const std::string& line, std::chrono::milliseconds limit = 30s) {
    return testkit::Eventually([&] { return node_->Out().find(line + "\n") != std::string::npos; },
                               limit);
  }

  // The node's WireGuard interface. When this build's node does not serve one itself by
  // its second heartbeat, the test stands one in with the node's key and peers.
  void EnsureHomeWireGuard(const std::vector<std::pair<WgKeys, std::string>>& peers) {
    ASSERT_TRUE(testkit::Eventually([&] { return Beats() >= 2; }, 30s));
    if (Exec(OnHome({"ip", "link", "show", "quarnhome"})).exit_code == 0) return;
    ASSERT_TRUE(core::WriteFileMode(At("home-wg.key"), nodePriv_ + "\n", 0600));
    // The shell expands $0 to the key file's path, passed after the script, so the key itself
    // stays off the command line.
    std::string set = "wg set quarnhome listen-port 51820 private-key \"$0\"";
    for (const auto& [k, addr] : peers) set += " peer " + k.pub + " allowed-ips " + addr + "/32";
    CommandResult up =
        Exec(OnHome({"sh", "-c",
                     "wireguard-go quarnhome && " + set +
                         " && ip addr add 10.99.77.1/24 dev quarnhome && ip link set quarnhome up",
                     At("home-wg.key")}));
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  }

  // A client device's WireGuard interface towards the node, through the relay.
  void ClientUp(const std::string& dev, const WgKeys& k, const std::string& addr, int port) {
    ASSERT_TRUE(core::WriteFileMode(At(dev + ".key"), k.priv + "\n", 0600));
    CommandResult up = Exec(OnClient(
        {"sh", "-c",
         fmt::format("wireguard-go {0} && wg set {0} listen-port {1} private-key \"$0\" "
                     "peer {2} endpoint {3} allowed-ips 10.99.77.1/32 persistent-keepalive 1 "
                     "&& ip addr add {4}/32 dev {0} && ip link set {0} up",
                     dev, port, nodePub_, kRelayClientSide, addr),
         At(dev + ".key")}));
    ASSERT_EQ(up.exit_code, 0) << up.out << up.err;
  }
  // What the node's echo server (on 10.99.77.1) saw as the first device's address.
  std::string TcpToNode() {
    // The inner limit of 20 s ends before the outer 30 s, so a hung connection is cut by `timeout`
    // itself. `cat` returns once the server closes the connection.
    CommandResult r = Exec(
        OnClient({"timeout", "20", "bash", "-c", "exec 3<>/dev/tcp/10.99.77.1/8088 && cat <&3"}),
        30s);
    // Error text is appended so that a failed comparison shows why.
    return r.out + r.err;
  }
  // Seconds since the epoch of the device's last handshake, 0 for none.
  long Handshake(const std::string& dev) {
    // wg prints one line per peer, key then time. These devices have a single peer, so the second
    // field is its time.
    CommandResult r = Exec(OnClient({"wg", "show", dev, "latest-handshakes"}));
    auto fields = core::Fields(r.out);
    return fields.size() >= 2 ? std::stol(std::string(fields[1])) : 0;
  }

  fakes::FakeService svc_;
  testkit::FakeHttpServer echo_;
  std::string relayPub_, nodePriv_, nodePub_;
  std::mutex mu_;  // guards beats_, reach_, peers_
  std::vector<std::string> beats_;
  core::Json reach_;
  core::Json peers_ = core::Json::array();
  std::unique_ptr<Background> relay_;
  std::unique_ptr<Background> node_;
};

TEST_F(RelayE2E, ClientsReachTheNodeOnlyThroughTheRelay) {
  WgKeys phone = NewWgKeys();
  WgKeys laptop = NewWgKeys();
  AddPeer(phone, "Phone", "10.99.77.2");
  AddPeer(laptop, "Laptop", "10.99.77.3");
  // Peers and ticket are set before the node starts, so its first heartbeat answer already carries
  // them.
  SetReach("relay", MakeTicket(7000));
  StartRelay();
  StartNode();
  ASSERT_TRUE(NodeSays("relay: shim started towards relay-1 (203.0.113.1:7000), port 7000"))
      << node_->Out() << node_->Err();
  ASSERT_TRUE(NodeSays("relay shim: registered on port 7000")) << RelayLog() << node_->Err();
  EnsureHomeWireGuard({{phone, "10.99.77.2"}, {laptop, "10.99.77.3"}});

  Background echo(OnHome({QUARN_E2E_ECHO, "--tcp", "8088", "--http", "8089"}), "echo");

  // Two devices, two sessions, each a loopback address of its own at the node.
  ClientUp("wgc0", phone, "10.99.77.2", 51000);
  // Both interfaces live in one network namespace, so each needs its own listen port.
  ClientUp("wgc1", laptop, "10.99.77.3", 51001);
  ASSERT_EQ(Exec(OnClient({"ip", "route", "add", "10.99.77.1/32", "dev", "wgc0"})).exit_code, 0);
  ASSERT_TRUE(testkit::Eventually([&] { return Handshake("wgc0") > 0; }, 30s)) << RelayLog();
  ASSERT_TRUE(testkit::Eventually([&] { return Handshake("wgc1") > 0; }, 30s)) << RelayLog();
  EXPECT_EQ(TcpToNode(), "10.99.77.2\n");
  CommandResult endpoints = Exec(OnHome({"wg", "show", "quarnhome", "endpoints"}));
  // The node's WireGuard sees one loopback address per device instead of the relay's address,
  // which keeps the two sessions apart.
  EXPECT_NE(endpoints.out.find("127.10.1.1:51900"), std::string::npos) << endpoints.out;
  EXPECT_NE(endpoints.out.find("127.10.1.2:51900"), std::string::npos) << endpoints.out;
  EXPECT_EQ(Count(RelayLog(), "session "), 2u) << RelayLog();

  // The self-check tells the service the node is registered at the relay.
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        auto b = core::ParseJson(LastBeat());
        return b && (*b)["selfCheck"].contains("relay") &&
               (*b)["selfCheck"]["relay"].value("registered", false);
      },
      30s));
  auto beat = core::ParseJson(LastBeat());
  EXPECT_EQ((*beat)["selfCheck"]["relay"]["relayId"], "relay-1");
  EXPECT_TRUE((*beat)["selfCheck"]["relay"]["since"].get<std::string>().ends_with("Z"));

  // A new ticket is taken by the running shim: it registers again, no restart.
  SetReach("relay", MakeTicket(7100));
  ASSERT_TRUE(testkit::Eventually(
      [&] { return RelayLog().find("registered 7100") != std::string::npos; }, 30s))
      << RelayLog();
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        // Searching from the new registration on keeps keepalives of the old port 7000 from
        // passing the check.
        std::string log = RelayLog();
        return log.find("keepalive\n", log.find("registered 7100")) != std::string::npos;
      },
      40s))
      << RelayLog();
  EXPECT_EQ(Count(RelayLog(), "keepalive-wrong-port"), 0u) << RelayLog();
  EXPECT_EQ(Count(RelayLog(), "proof-refused"), 0u) << RelayLog();
  // A count of one for the whole run shows that the new ticket did not start a second shim.
  EXPECT_EQ(Count(node_->Out(), "relay: shim started"), 1u) << node_->Out();
  EXPECT_EQ(TcpToNode(), "10.99.77.2\n");

  // Relay mode off stops the shim: nothing reaches the relay from the node any more.
  SetReach("direct", "");
  ASSERT_TRUE(NodeSays("relay: shim stopped (relay mode off)")) << node_->Out();
  // Taken after the stop line, so keepalives sent while the shim still ran are in the baseline.
  const std::string before = RelayLog();
  // Four more heartbeats at 5 s take roughly 15 to 20 s. They also show that the node is alive, so
  // the silence at the relay is not that of a dead node.
  size_t beatsNow = Beats();
  // Longer than a keepalive period.
  ASSERT_TRUE(testkit::Eventually([&] { return Beats() >= beatsNow + 4; }, 40s));
  EXPECT_EQ(Count(RelayLog(), "keepalive\n"), Count(before, "keepalive\n")) << RelayLog();

  node_->Signal(SIGTERM);
  auto rc = node_->Wait(15s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << node_->Err();
}

TEST_F(RelayE2E, SilentRelayIsOneLineAndTheNodeRegistersAgain) {
  SetReach("relay", MakeTicket(7000));
  StartRelay();
  StartNode();
  ASSERT_TRUE(NodeSays("relay shim: registered on port 7000")) << RelayLog() << node_->Err();
  // The signal makes the fake relay go silent while it keeps logging what arrives.
  relay_->Signal(SIGUSR1);
  ASSERT_TRUE(NodeSays("relay shim: relay silent, registering again", 60s)) << node_->Out();
  // Two more ticks register again, and the line is not repeated.
  auto registers = [&] {
    std::string log = RelayLog();
    // Only text after "silent" counts, which leaves out the first registration. "registered 7000"
    // does not match, because "register" must be followed by a space.
    return Count(log.substr(log.find("silent")), "register 7000");
  };
  // One registration when the silence is noticed and two on later ticks make three.
  ASSERT_TRUE(testkit::Eventually([&] { return registers() >= 3; }, 60s)) << RelayLog();
  EXPECT_EQ(Count(node_->Out(), "relay shim: relay silent, registering again"), 1u) << node_->Out();
  node_->Signal(SIGTERM);
  auto rc = node_->Wait(15s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << node_->Err();
  // The reason in brackets tells this stop from the one caused by switching relay mode off.
  EXPECT_NE(node_->Out().find("relay: shim stopped (node stopping)\n"), std::string::npos)
      << node_->Out();
}

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) {
  // Checked before the test network's Main is called, so a skip happens before any of its work.
  for (const char* tool : {"wireguard-go", "wg", "python3", "nft", "bash", "timeout"}) {
    if (quarn::testkit::RunCommand({"sh", "-c", std::string("command -v ") + tool}).exit_code) {
      std::printf("relay e2e: skipped: %s is not installed\n", tool);
      return quarn::e2e::kSkip;
    }
  }
  return quarn::e2e::nodenet::Main(argc, argv, "relay e2e");
}
