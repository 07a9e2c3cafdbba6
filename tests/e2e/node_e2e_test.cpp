// The Home node end to end: the real `quarn node ...` as root on a home computer in a
// network namespace of its own, at its real paths (bound to this test's folders), with
// the fake service and the address echo on its router, and a recording systemctl.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

constexpr const char* kWan = "203.0.113.1";  // the router's internet side: the fakes
constexpr const char* kHomeLan = "192.168.77.2";

std::string& State() { return nodenet::TheNet().state; }

std::string At(const std::string& rel) { return State() + "/" + rel; }

using nodenet::OnHome;

CommandResult Node(const std::vector<std::string>& words, const std::string& binary = "") {
  std::vector<std::string> argv{binary.empty() ? testkit::QuarnBinary() : binary, "node"};
  argv.insert(argv.end(), words.begin(), words.end());
  return testkit::RunCommand(OnHome(argv), 60s);
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void ClearFolder(const std::string& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
}

// `quarn node run` in the background, its output in files.
using Running = nodenet::NodeProcess;

class NodeE2E : public ::testing::Test {
 protected:
  NodeE2E() : svc_(kWan), echo_(kWan) {
    echo_.Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr + "\n", "text/plain");
    });
    for (const char* dir : {"etc-quarn", "units", "run-quarn"}) ClearFolder(At(dir));
    // Left open on purpose: pairing must narrow it.
    ::chmod(At("etc-quarn").c_str(), 0755);
    (void)core::RemoveIfExists(At("systemctl.log"));
    core::Json config = core::Json::object();
    config["apiBaseUrl"] = svc_.BaseUrl();
    config["publicIpEchoUrl"] = echo_.BaseUrl() + "/";
    EXPECT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
  }

  // Pairs through the real command; the node id.
  std::string Pair() {
    svc_.AddPairingCode("E2E-CODE");
    CommandResult r = Node({"pair", "E2E-CODE", "--api", svc_.BaseUrl(), "Home", "Office"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return "node-1";
  }

  std::string Systemctl() const { return core::ReadFileOrEmpty(At("systemctl.log")); }

  fakes::FakeService svc_;
  testkit::FakeHttpServer echo_;
};

TEST_F(NodeE2E, PairWritesTheStateFileWithItsModes) {
  svc_.AddPairingCode("E2E-CODE");
  CommandResult r = Node({"pair", "E2E-CODE", "--api", svc_.BaseUrl(), "Home", "Office"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Paired as home node node-1.\n"
            "Start serving with: sudo quarn node run\n"
            "After it starts, check reachability with: sudo quarn node selftest\n");
  const std::string state = At("etc-quarn/home-node.json");
  EXPECT_EQ(ModeOf(At("etc-quarn")), 0700u);
  EXPECT_EQ(ModeOf(state), 0600u);
  auto j = core::ParseJson(core::ReadFileOrEmpty(state));
  ASSERT_TRUE(j);
  auto node = svc_.Node("node-1");
  ASSERT_TRUE(node);
  EXPECT_EQ((*j)["nodeId"], "node-1");
  EXPECT_EQ((*j)["nodeSecret"], node->secret);
  EXPECT_EQ((*j)["name"], "Home Office");
  EXPECT_EQ((*j)["listenPort"], 51820);
  EXPECT_EQ((*j)["apiBaseUrl"], svc_.BaseUrl());
  EXPECT_EQ(node->name, "Home Office");
  EXPECT_FALSE(node->hostname.empty());
  // The registered key is the public half of the stored private key (real wg tools).
  CommandResult pub =
      testkit::RunCommand({"wg", "pubkey"}, 10s, (*j)["privateKey"].get<std::string>() + "\n");
  EXPECT_EQ(core::TrimSpace(pub.out), node->public_key);
  EXPECT_EQ((*j)["publicKey"], node->public_key);
  // Nothing of the node's reached the machine's own folders.
  EXPECT_FALSE(fs::exists("/etc/quarn/home-node.json"));
}

TEST_F(NodeE2E, StatusPrintsThePeerLines) {
  std::string id = Pair();
  svc_.SetHeartbeatData(id, core::Json::parse(R"({"status":"active","lanAccessEnabled":false,
      "clientPeers":[{"publicKey":"pk-phone","deviceName":"Phone","address":"10.99.77.7"},
                     {"publicKey":"pk-laptop","deviceName":"Laptop"}]})"));
  CommandResult r = Node({"status"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.ends_with("\n"));
  auto lines = core::SplitLines(std::string_view(r.out).substr(0, r.out.size() - 1));
  ASSERT_EQ(lines.size(), 6u) << r.out;
  EXPECT_EQ(lines[0], "node id:    " + id);
  EXPECT_EQ(lines[2], "listen:     udp/51820");
  EXPECT_EQ(lines[3], "status:     active (LAN access: false)");
  EXPECT_EQ(lines[4], "peer:       Phone  pk-phone  → 10.99.77.7");
  EXPECT_EQ(lines[5], "peer:       Laptop  pk-laptop  → 10.99.77.2");
}

TEST_F(NodeE2E, RunSendsHeartbeatsAsWishedAndStopsOnSigterm) {
  std::string id = Pair();
  const std::string secret = svc_.Node(id)->secret;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> beats;  // guarded by mu
  std::vector<std::string> bodies;                           // guarded by mu
  svc_.Handle("POST", "vpn/home-nodes/" + id + "/heartbeat",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (req.get_header_value("X-Node-Secret") != secret) {
                  res.status = 401;
                  return;
                }
                {
                  std::scoped_lock lock(mu);
                  beats.push_back(std::chrono::steady_clock::now());
                  bodies.push_back(req.body);
                }
                res.set_content(
                    fakes::Envelope(core::Json::parse(
                        R"({"status":"active","clientPeers":[],"nextHeartbeatSec":5})")),
                    "application/json");
              });
  Running node;
  ASSERT_TRUE(node.Started());
  auto count = [&] {
    std::scoped_lock lock(mu);
    return beats.size();
  };
  ASSERT_TRUE(testkit::Eventually([&] { return count() >= 3; }, 30s)) << node.Err();
  node.Signal(SIGTERM);
  auto rc = node.Wait(10s);
  ASSERT_TRUE(rc) << "the node did not stop on SIGTERM";
  EXPECT_EQ(*rc, 0) << node.Err();
  EXPECT_EQ(node.Out(), "Quarn Home node " + id +
                            " running (heartbeat every 1m0s)\n"
                            "shutting down home node\n");
  EXPECT_EQ(node.Err(), "");
  std::scoped_lock lock(mu);
  for (size_t i = 1; i < 3; ++i) {
    auto gap = beats[i] - beats[i - 1];
    EXPECT_GE(gap, 4500ms) << "heartbeat " << i;
    EXPECT_LE(gap, 8s) << "heartbeat " << i;
  }
  auto body = core::ParseJson(bodies.front());
  ASSERT_TRUE(body);
  // The echo saw the home computer's address; the port is the listen port.
  EXPECT_EQ((*body)["endpoint"], std::string(kHomeLan) + ":51820");
  EXPECT_EQ((*body)["fingerprint"]["publicIp"], kHomeLan);
  EXPECT_EQ((*body)["selfCheck"]["listenPort"], 51820);
  EXPECT_EQ((*body)["relayKey"].get<std::string>().size(), 44u);
  // The relay key was made beside the state, owner-only.
  EXPECT_EQ(ModeOf(At("etc-quarn/home-relay.key")), 0600u);
}

TEST_F(NodeE2E, RevokedNodeExitsOne) {
  std::string id = Pair();
  svc_.RevokeNode(id);
  CommandResult r = Node({"run"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "node revoked by owner — tearing down\n");
  // The state stays for the boot service to meet the same refusal.
  EXPECT_TRUE(fs::exists(At("etc-quarn/home-node.json")));
}

TEST_F(NodeE2E, EnableThenDisable) {
  svc_.AddPairingCode("E2E-CODE");
  const std::string exe = fs::canonical(testkit::QuarnBinary()).string();
  ASSERT_EQ(ModeOf(exe) & 022, 0u) << "the built program must not be group-writable here";
  CommandResult on = Node({"enable", "E2E-CODE", "--api", svc_.BaseUrl()});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("Quarn Home node enabled (runs at boot).\n"), std::string::npos);
  const std::string unit = At("units/quarn-home-node.service");
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_NE(core::ReadFileOrEmpty(unit).find("\nExecStart=" + exe + " node run\n"),
            std::string::npos);
  EXPECT_EQ(Systemctl(), "daemon-reload\nenable --now quarn-home-node.service\n");

  // A run makes the relay key; disable removes the unit, the state and the key.
  svc_.RevokeNode("node-1");
  EXPECT_EQ(Node({"run"}).exit_code, 1);
  ASSERT_TRUE(fs::exists(At("etc-quarn/home-relay.key")));
  CommandResult off = Node({"disable"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "Quarn Home node disabled.\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-node.json")));
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-relay.key")));
  EXPECT_EQ(Systemctl(),
            "daemon-reload\nenable --now quarn-home-node.service\n"
            "disable --now quarn-home-node.service\ndaemon-reload\n");
  CommandResult status = Node({"status"});
  EXPECT_EQ(status.exit_code, 1);
  EXPECT_EQ(status.out, "not paired\n");
}

TEST_F(NodeE2E, EnableRefusesAGroupWritableProgram) {
  svc_.AddPairingCode("E2E-CODE");
  fs::create_directories(At("badbin"));
  const std::string copy = At("badbin/quarn");
  fs::copy_file(testkit::QuarnBinary(), copy, fs::copy_options::overwrite_existing);
  ::chmod(copy.c_str(), 0775);
  CommandResult r = Node({"enable", "E2E-CODE", "--api", svc_.BaseUrl()}, copy);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "install service: executable " + copy +
                       " has mode 0775: a boot service must run a file group and others cannot "
                       "change\n");
  EXPECT_FALSE(fs::exists(At("units/quarn-home-node.service")));
  EXPECT_EQ(Systemctl(), "");
  fs::remove(copy);
}

TEST_F(NodeE2E, NonRootGetsTheRootMessage) {
  CommandResult r =
      testkit::RunCommand(OnHome({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                  testkit::QuarnBinary(), "node", "status"}),
                          30s);
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err, "quarn node must run as root (sudo quarn node ...)\n");
  CommandResult bare = Node({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.err.starts_with("Quarn Home node commands:\n"));
}

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) { return quarn::e2e::nodenet::Main(argc, argv, "node e2e"); }
