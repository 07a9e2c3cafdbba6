// The Home node end to end: the real `quarn node ...` as root on a home computer in a
// network namespace of its own, at its real paths (bound to this test's folders), with
// the fake service and the address echo on its router, and a recording systemctl.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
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
// `merged`: standard error goes into the output file too, in the order written.
struct Running : nodenet::NodeProcess {
  explicit Running(bool merged = false) : NodeProcess({"run"}, "run", merged) {}
};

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
  // The device id the registration carried is the node's own, beside its state.
  auto reg = svc_.Last("POST", "vpn/home-nodes/register");
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Header("X-Device-Id").size(), 32u);
  EXPECT_EQ(core::ReadFileOrEmpty(At("etc-quarn/device-id")), reg->Header("X-Device-Id") + "\n");
  EXPECT_EQ(ModeOf(At("etc-quarn/device-id")), 0600u);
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
  using Steady = std::chrono::steady_clock;
  std::mutex mu;
  std::vector<std::string> bodies;  // guarded by mu
  // Each address look-up, and when the node last wrote its output before it.
  std::vector<std::pair<Steady::time_point, Steady::time_point>> look_ups;  // guarded by mu
  const std::string out_file = At("run.out");
  echo_.Handle("GET", "/", [&](const httplib::Request& req, httplib::Response& res) {
    const auto now = Steady::now();
    auto wrote = now;
    struct stat st {};
    if (::stat(out_file.c_str(), &st) == 0) {
      auto mtime = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      wrote = now - std::max(std::chrono::system_clock::now() - mtime,
                             std::chrono::system_clock::duration::zero());
    }
    {
      std::scoped_lock lock(mu);
      look_ups.emplace_back(now, wrote);
    }
    res.set_content(req.remote_addr + "\n", "text/plain");
  });
  svc_.Handle("POST", "vpn/home-nodes/" + id + "/heartbeat",
              [&](const httplib::Request& req, httplib::Response& res) {
                if (req.get_header_value("X-Node-Secret") != secret) {
                  res.status = 401;
                  return;
                }
                {
                  std::scoped_lock lock(mu);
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
    return bodies.size();
  };
  ASSERT_TRUE(testkit::Eventually([&] { return count() >= 3; }, 60s)) << node.Err();
  node.Signal(SIGTERM);
  auto rc = node.Wait(10s);
  ASSERT_TRUE(rc) << "the node did not stop on SIGTERM";
  EXPECT_EQ(*rc, 0) << node.Err();
  // The interface came up with no peers (sysctl's line is its PostUp's; wg-quick's own go
  // to standard error), the node logged its self-test once, and went down with the node.
  EXPECT_EQ(node.Out(), "Quarn Home node " + id +
                            " running (heartbeat every 1m0s)\n"
                            "net.ipv4.ip_forward = 1\n"
                            "tunnel up: 0 peer(s), LAN access false, IPv6 reject false, probe "
                            "peer false\n"
                            "firewall: none off, exception ok\n"
                            "self-test: This computer is ready. The outside check is not "
                            "available yet.\n"
                            "shutting down home node\n");
  EXPECT_EQ(node.Err().find("failed"), std::string::npos) << node.Err();
  // The pause the service asked for, as the service and the echo see it: from the end of
  // a cycle's work (its last request, or the node's last output line: the tunnel's "up",
  // the self-test's verdict) to the address look-up that starts the next. The work itself
  // (the tunnel's and the firewall's commands) lies outside, so a loaded machine does not
  // stretch what is measured.
  struct Seen {
    Steady::time_point at;
    std::string what;
    std::optional<Steady::time_point> wrote;  // a look-up's: the node's last output
  };
  std::vector<Seen> seen;
  for (const auto& r : svc_.Requests()) seen.push_back({r.at, r.method + " " + r.path, {}});
  {
    std::scoped_lock lock(mu);
    for (const auto& [at, wrote] : look_ups) seen.push_back({at, "echo", wrote});
  }
  std::stable_sort(seen.begin(), seen.end(),
                   [](const Seen& a, const Seen& b) { return a.at < b.at; });
  std::vector<size_t> beat_at;
  std::string timeline;  // for a failure's message
  for (size_t i = 0; i < seen.size(); ++i) {
    if (seen[i].what.starts_with("POST ") && seen[i].what.ends_with("/heartbeat")) {
      beat_at.push_back(i);
    }
    auto since = [&](Steady::time_point t) {
      return std::chrono::duration<double>(t - seen.front().at).count();
    };
    timeline += fmt::format("{:8.3f} s {}", since(seen[i].at), seen[i].what);
    if (seen[i].wrote) timeline += fmt::format(" (output at {:.3f} s)", since(*seen[i].wrote));
    timeline += "\n";
  }
  ASSERT_GE(beat_at.size(), 3u) << timeline;
  for (size_t n = 1; n < 3; ++n) {
    size_t start = beat_at[n];
    while (start > beat_at[n - 1] && !seen[start].wrote) --start;
    ASSERT_GT(start, beat_at[n - 1]) << "no address look-up before heartbeat " << n;
    auto pause = seen[start].at - std::max(seen[start - 1].at, *seen[start].wrote);
    EXPECT_GE(pause, 4500ms) << "before heartbeat " << n << "\n" << timeline;
    EXPECT_LE(pause, 8s) << "before heartbeat " << n << "\n" << timeline;
  }
  std::scoped_lock lock(mu);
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

TEST_F(NodeE2E, RevokedNodeExitsWithAStatusTheUnitDoesNotRestart) {
  std::string id = Pair();
  svc_.RevokeNode(id);
  CommandResult r = Node({"run"});
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.err,
            "node revoked by owner — tearing down; the service stays stopped until paired "
            "again\n");
  // The state is kept aside, owner-only, and the machine reads as not paired.
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-node.json")));
  EXPECT_EQ(ModeOf(At("etc-quarn/home-node.json.revoked")), 0600u);
  EXPECT_EQ(Node({"status"}).out, "not paired\n");
}

TEST_F(NodeE2E, AProxysRefusalIsRetriedAndTheServicesRevocationLetsSetupServeAgain) {
  std::string id = Pair();
  const std::string beat = "vpn/home-nodes/" + id + "/heartbeat";
  // A bare 403 from whatever stands in front of the service: a failed heartbeat.
  svc_.RefuseLikeAProxy(id, true);
  Running node(true);
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return node.Out().find("heartbeat failed (keeping current state): api POST " + beat +
                               ": 403\n") != std::string::npos;
      },
      60s))
      << node.Out();
  EXPECT_FALSE(node.Wait(0ms)) << node.Out();

  // The service's own refusal at the next beat (a minute after a failed one) ends it.
  svc_.RefuseLikeAProxy(id, false);
  svc_.RevokeNode(id);
  auto rc = node.Wait(150s);
  ASSERT_TRUE(rc) << node.Out();
  EXPECT_EQ(*rc, 3) << node.Out();
  EXPECT_EQ(svc_.Count("POST", beat), 2u);
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-node.json")));
  EXPECT_EQ(ModeOf(At("etc-quarn/home-node.json.revoked")), 0600u);

  // Set-up serves again, and so does a pairing.
  {
    nodenet::NodeProcess setup({"setup", "--api", svc_.BaseUrl(), "--addr", "127.0.0.1:8480"},
                               "setup-revoked");
    ASSERT_TRUE(testkit::Eventually(
        [&] { return setup.Out().find("Quarn Box setup page on") != std::string::npos; }, 30s))
        << setup.Out() << setup.Err();
    setup.Signal(SIGTERM);
    EXPECT_TRUE(setup.Wait(20s));
  }
  svc_.AddPairingCode("E2E-AGAIN");
  CommandResult again = Node({"pair", "E2E-AGAIN", "--api", svc_.BaseUrl()});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_TRUE(again.out.starts_with("Paired as home node node-2.\n")) << again.out;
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
  EXPECT_EQ(Systemctl(),
            "is-active quarn-home-node.service\ndaemon-reload\nenable --now "
            "quarn-home-node.service\n");
  EXPECT_NE(core::ReadFileOrEmpty(unit).find("\nRestartPreventExitStatus=3\n"), std::string::npos);

  // The unit's run made the relay key, and a second run beside it is refused; disable
  // removes the unit, the state and the key.
  ASSERT_TRUE(fs::exists(At("unit.pid")));
  CommandResult again = Node({"run"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_NE(again.err.find("another quarn node run is already serving this machine"),
            std::string::npos)
      << again.err;
  ASSERT_TRUE(fs::exists(At("etc-quarn/home-relay.key")));
  CommandResult off = Node({"disable"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  EXPECT_EQ(off.out, "Quarn Home node disabled.\n");
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-node.json")));
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-relay.key")));
  EXPECT_EQ(Systemctl(),
            "is-active quarn-home-node.service\ndaemon-reload\nenable --now "
            "quarn-home-node.service\n"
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
  // Refused before pairing: the code is still good and nothing was stored.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/register"), 0u);
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-node.json")));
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

// --- The WireGuard server, the client device and the host firewall ---

std::string EnvOf(const std::string& key) {
  std::string env = core::ReadFileOrEmpty(At("node.env"));
  for (auto line : core::SplitLines(env)) {
    if (line.starts_with(key + "=")) return std::string(line.substr(key.size() + 1));
  }
  return "";
}

// A plain command in one of the namespaces (no mount tricks: iptables, nft, ip, curl).
CommandResult InNs(const std::string& ns_key, const std::vector<std::string>& argv,
                   std::chrono::milliseconds timeout = 30s) {
  std::vector<std::string> all{"ip", "netns", "exec", EnvOf(ns_key)};
  all.insert(all.end(), argv.begin(), argv.end());
  return testkit::RunCommand(all, timeout);
}

CommandResult OnClient(const std::vector<std::string>& argv) {
  std::vector<std::string> all{QUARN_NODE_HARNESS, "client", State(), "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return testkit::RunCommand(all, 30s);
}

std::string Trimmed(const CommandResult& r) { return std::string(core::TrimSpace(r.out)); }

// The interface's index in the home namespace, 0 when there is none: a restart gives a
// new one.
int IfIndex() {
  CommandResult r = InNs("HOME_NS", {"ip", "-o", "link", "show", "quarnhome"});
  if (r.exit_code != 0) return 0;
  return std::atoi(r.out.c_str());
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Curl {
  int code;  // curl's exit: 0 answered, 7 refused (so reached), 28 timed out
  std::string body;
};
Curl FromClient(const std::string& url, int seconds = 5) {
  // -g: an IPv6 address in brackets is no glob.
  CommandResult r = InNs("CLIENT_NS", {"curl", "-s", "-g", "-m", std::to_string(seconds), url},
                         std::chrono::seconds(seconds + 10));
  return {r.exit_code, r.out};
}

// A small web service of the node host's own, on every address it has (port 8099);
// bound to "::", on its IPv6 addresses too.
class HostService {
 public:
  explicit HostService(const std::string& ns, const std::string& bind = "0.0.0.0")
      : ns_(ns),
        run_({"ip", "netns", "exec", ns, "python3", "-m", "http.server", "--bind", bind, "8099"}) {}
  ~HostService() { run_.Stop(SIGTERM); }
  // Whether it answers on the node host itself.
  bool Answers() const {
    return testkit::RunCommand({"ip", "netns", "exec", ns_, "curl", "-s", "-m", "2", "-o",
                                "/dev/null", "http://127.0.0.1:8099/"},
                               10s)
               .exit_code == 0;
  }

 private:
  std::string ns_;
  testkit::Background run_;
};

// Whether a userspace WireGuard runs in the harness's namespace `ns` (pgrep there would see
// every namespace's processes, another suite's among them).
bool WireguardGoIn(const char* ns) {
  CommandResult pids = testkit::RunCommand({"ip", "netns", "pids", EnvOf(ns)}, 10s);
  for (auto pid : core::Fields(pids.out)) {
    const std::string comm = core::ReadFileOrEmpty("/proc/" + std::string(pid) + "/comm");
    if (core::TrimSpace(comm) == "wireguard-go") return true;
  }
  return false;
}

// The userspace WireGuard's processes in the harness's namespace `ns`.
std::vector<pid_t> WireguardGoPids(const char* ns) {
  std::vector<pid_t> found;
  CommandResult pids = testkit::RunCommand({"ip", "netns", "pids", EnvOf(ns)}, 10s);
  for (auto pid : core::Fields(pids.out)) {
    const std::string comm = core::ReadFileOrEmpty("/proc/" + std::string(pid) + "/comm");
    if (core::TrimSpace(comm) == "wireguard-go")
      found.push_back(std::atoi(std::string(pid).c_str()));
  }
  return found;
}

// The home computer's firewall lines that name the tunnel or its client network.
std::vector<std::string> TunnelRules() {
  std::vector<std::string> found;
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"iptables", "-S"}, {"iptables", "-t", "nat", "-S"}, {"ip6tables", "-S"}}) {
    for (auto line : core::SplitLines(InNs("HOME_NS", argv).out)) {
      if (line.find("quarnhome") != std::string_view::npos ||
          line.find("10.99.77.0/24") != std::string_view::npos) {
        found.emplace_back(line);
      }
    }
  }
  return found;
}

class TunnelE2E : public NodeE2E {
 protected:
  TunnelE2E() { Reset(); }
  ~TunnelE2E() override { Reset(); }

  // Whatever a test left: the unit started by the systemctl stand-in, both interfaces
  // (the userspace WireGuard ends with its interface) and every rule of the home computer.
  void Reset() {
    if (auto pid = core::ReadFileOrEmpty(At("unit.pid")); !pid.empty()) {
      ::kill(std::atoi(pid.c_str()), SIGKILL);
      (void)core::RemoveIfExists(At("unit.pid"));
    }
    InNs("CLIENT_NS", {"ip", "link", "del", "wgc0"});
    InNs("HOME_NS", {"ip", "link", "del", "quarnhome"});
    InNs("HOME_NS", {"nft", "flush", "ruleset"});
    testkit::Eventually([] { return !WireguardGoIn("HOME_NS") && !WireguardGoIn("CLIENT_NS"); },
                        10s);
    for (const char* dir : {"run-wireguard", "client-wireguard"}) ClearFolder(At(dir));
  }

  // Answers every heartbeat of the node with these peers, 5 s apart; `address6`: the
  // phone's IPv6 tunnel address.
  void Serve(const std::string& id, bool lan_access, bool second_device = false,
             const std::string& address6 = "") {
    core::Json data = core::Json::object();
    data["status"] = "active";
    data["lanAccessEnabled"] = lan_access;
    data["nextHeartbeatSec"] = 5;
    data["clientPeers"] = core::Json::array();
    data["clientPeers"].push_back(
        {{"publicKey", client_pub_}, {"deviceName", "Phone"}, {"address", "10.99.77.2"}});
    if (!address6.empty()) data["clientPeers"][0]["address6"] = address6;
    if (second_device) {
      data["clientPeers"].push_back(
          {{"publicKey", std::string(42, 'L') + "A="}, {"deviceName", "Laptop"}});
    }
    svc_.SetHeartbeatData(id, data);
  }

  // The client device's WireGuard, toward the node across the router; `ipv6`: with its
  // IPv6 tunnel address, toward the node's.
  void ClientUp(bool ipv6 = false) {
    auto state = core::ParseJson(core::ReadFileOrEmpty(At("etc-quarn/home-node.json")));
    ASSERT_TRUE(state);
    const std::string conf = At("wgc0.conf");
    ASSERT_TRUE(core::WriteFileMode(
        conf,
        "[Interface]\nPrivateKey = " + client_priv_ + "\nAddress = 10.99.77.2/32" +
            (ipv6 ? ", fd99:77::2/128" : "") +
            "\n\n[Peer]\nPublicKey = " + (*state)["publicKey"].get<std::string>() +
            "\nEndpoint = " + kHomeLan + ":51820\nAllowedIPs = 10.99.77.1/32, 192.168.77.1/32, " +
            EnvOf("INTERNET_HOST") + "/32" + (ipv6 ? ", fd99:77::1/128" : "") + "\n",
        0600));
    CommandResult up = OnClient({"wg-quick", "up", conf});
    ASSERT_EQ(up.exit_code, 0) << up.err;
  }
  void ClientDown() { OnClient({"wg-quick", "down", At("wgc0.conf")}); }

  // Whether the internet host answers the client through the node; a lost first
  // handshake is retried by WireGuard within seconds.
  bool NodeCarries(const std::string& url) {
    return testkit::Eventually([&] { return FromClient(url, 3).code == 0; }, 30s);
  }

  // The client's latest handshake in the node's dump, 0 for none.
  int64_t ClientHandshake() {
    std::vector<std::string> f;
    const std::string line = ClientInDump();
    for (auto part : core::FieldsFunc(line, [](char32_t c) { return c == '\t'; })) {
      f.emplace_back(part);
    }
    return f.size() >= 6 ? std::atoll(f[4].c_str()) : 0;
  }

  // The node's dump line of the client, "" when it has none.
  std::string ClientInDump() {
    CommandResult dump = testkit::RunCommand(OnHome({"wg", "show", "quarnhome", "dump"}), 30s);
    for (auto line : core::SplitLines(dump.out)) {
      if (line.starts_with(client_pub_ + "\t")) return std::string(line);
    }
    return "";
  }

  void SetUp() override {
    CommandResult priv = testkit::RunCommand({"wg", "genkey"}, 10s);
    client_priv_ = Trimmed(priv);
    client_pub_ = Trimmed(testkit::RunCommand({"wg", "pubkey"}, 10s, client_priv_ + "\n"));
    ASSERT_FALSE(client_pub_.empty());
  }

  std::string client_priv_;
  std::string client_pub_;
};

TEST_F(TunnelE2E, ClientReachesTheNodeAndTheInternetButTheLanOnlyWhenAllowed) {
  std::string id = Pair();
  Serve(id, false);
  // The LAN host is the router's home side; the internet host is out on its other side.
  testkit::FakeHttpServer lan(EnvOf("ROUTER_LAN"));
  testkit::FakeHttpServer internet(EnvOf("INTERNET_HOST"));
  for (auto* host : {&lan, &internet}) {
    host->Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr, "text/plain");
    });
  }
  svc_.ReplyData("POST", "vpn/home-nodes/" + id + "/self-test",
                 core::Json::parse(R"({"result":"direct","diagnosis":{"state":"ready"}})"));

  Running node(true);
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] {
        return node.Out().find("tunnel up: 1 peer(s), LAN access false") != std::string::npos;
      },
      90s))
      << node.Out();
  EXPECT_NE(node.Out().find("  Phone → 10.99.77.2\n"), std::string::npos);
  ClientUp();

  EXPECT_TRUE(NodeCarries(internet.BaseUrl() + "/"));
  EXPECT_TRUE(testkit::Eventually([&] { return ClientHandshake() > 0; }, 30s))
      << "no handshake with the client";
  // The internet host answers through the masquerade; the LAN stays closed, and so does
  // every service of the node host itself.
  Curl out = FromClient(internet.BaseUrl() + "/");
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.body, kHomeLan);
  EXPECT_EQ(FromClient(lan.BaseUrl() + "/", 3).code, 28);
  HostService own(EnvOf("HOME_NS"));
  ASSERT_TRUE(testkit::Eventually([&] { return own.Answers(); }, 20s)) << "no service on the node";
  EXPECT_EQ(FromClient("http://10.99.77.1:8099/", 3).code, 28);

  // A second node on the same machine is refused and changes nothing: the first one
  // still serves its client.
  const int first = IfIndex();
  CommandResult second = Node({"run"});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.err,
            "another quarn node run is already serving this machine; stop it first (sudo "
            "systemctl stop quarn-home-node)\n");
  EXPECT_EQ(IfIndex(), first);
  EXPECT_EQ(FromClient(internet.BaseUrl() + "/").code, 0);

  // The self-check the service receives carries what `wg show` says of the client.
  bool seen = testkit::Eventually(
      [&] {
        for (const auto& r : svc_.RequestsTo("POST", "vpn/home-nodes/" + id + "/heartbeat")) {
          auto body = core::ParseJson(r.body);
          if (!body || !(*body)["selfCheck"].contains("peers")) continue;
          for (const auto& p : (*body)["selfCheck"]["peers"]) {
            if (p["publicKey"] == client_pub_ && p["latestHandshake"].get<int64_t>() > 0 &&
                p["rxBytes"].get<int64_t>() > 0) {
              EXPECT_EQ((*body)["selfCheck"]["listening"], true);
              EXPECT_EQ((*body)["selfCheck"]["defaultRouteVia"], "h0");
              EXPECT_EQ((*body)["selfCheck"]["gatewayIp"], EnvOf("ROUTER_LAN"));
              EXPECT_EQ((*body)["selfCheck"]["lanIp"], kHomeLan);
              EXPECT_EQ((*body)["selfCheck"]["gatewayMac"].get<std::string>().size(), 17u);
              EXPECT_TRUE(
                  (*body)["selfCheck"]["tools"]["wireguardGo"].get<std::string>().starts_with(
                      "wireguard-go v"));
              return true;
            }
          }
        }
        return false;
      },
      20s);
  EXPECT_TRUE(seen) << "no self-check with the client's handshake";

  // The self-test of a running node, printed by the command.
  CommandResult test = Node({"selftest"});
  EXPECT_EQ(test.exit_code, 0) << test.err;
  EXPECT_TRUE(test.out.ends_with("Self-test: Your Home is ready. Direct connection.\n"))
      << test.out;

  // Unchanged answers restart nothing.
  const int index = IfIndex();
  ASSERT_GT(index, 0);
  const size_t beats = svc_.Count("POST", "vpn/home-nodes/" + id + "/heartbeat");
  ASSERT_TRUE(testkit::Eventually(
      [&] { return svc_.Count("POST", "vpn/home-nodes/" + id + "/heartbeat") >= beats + 2; }, 60s));
  EXPECT_EQ(IfIndex(), index);
  EXPECT_EQ(CountOf(node.Out(), "tunnel up:"), 1u);

  // A second device and LAN access on: the interface restarts with the new peers and
  // rules, and the LAN host answers.
  Serve(id, true, true);
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("tunnel up: 2 peer(s), LAN access true") != std::string::npos; },
      60s))
      << node.Out();
  EXPECT_NE(node.Out().find("  Laptop → 10.99.77."), std::string::npos);
  EXPECT_NE(IfIndex(), index);
  ClientDown();
  ClientUp();
  EXPECT_TRUE(NodeCarries(internet.BaseUrl() + "/"));
  Curl home = FromClient(lan.BaseUrl() + "/");
  EXPECT_EQ(home.code, 0);
  EXPECT_EQ(home.body, kHomeLan);
  // With LAN access the node host's own services answer as before.
  EXPECT_EQ(FromClient("http://10.99.77.1:8099/", 15).code, 0);

  // SIGTERM: the tunnel goes down last, its rules with it.
  const size_t before = node.Out().size();
  node.Signal(SIGTERM);
  auto rc = node.Wait(20s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << node.Out();
  const std::string tail = node.Out().substr(before);
  const size_t stop = tail.find("shutting down home node\n");
  const size_t down = tail.find("[#] ip link delete dev quarnhome\n");
  ASSERT_NE(stop, std::string::npos) << tail;
  ASSERT_NE(down, std::string::npos) << tail;
  EXPECT_LT(stop, down);
  // After the interface only wg-quick's own lines (its PostDown rules) follow.
  const std::string after = tail.substr(down);
  for (auto line : core::SplitLines(after)) {
    if (!line.empty()) {
      EXPECT_TRUE(line.starts_with("[#] ")) << tail;
    }
  }
  EXPECT_EQ(IfIndex(), 0);
  EXPECT_FALSE(fs::exists(At("run-quarn/quarnhome.conf")));
  EXPECT_EQ(Trimmed(InNs("HOME_NS", {"iptables", "-S", "FORWARD"})), "-P FORWARD ACCEPT");
  EXPECT_EQ(InNs("HOME_NS", {"iptables", "-t", "nat", "-S", "POSTROUTING"}).out.find("MASQUERADE"),
            std::string::npos);
}

TEST_F(TunnelE2E, LanAccessOffClosesTheNodeOverIPv6Too) {
  std::string id = Pair();
  Serve(id, false, false, "fd99:77::2");
  HostService own(EnvOf("HOME_NS"), "::");
  ASSERT_TRUE(testkit::Eventually([&] { return own.Answers(); }, 20s)) << "no service on the node";
  Running node(true);
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("LAN access false, IPv6 reject true") != std::string::npos; },
      90s))
      << node.Out();
  testkit::FakeHttpServer internet(EnvOf("INTERNET_HOST"));
  internet.Reply("GET", "/", 200, "out", "text/plain");
  ClientUp(true);
  ASSERT_TRUE(NodeCarries(internet.BaseUrl() + "/"));
  // The client's connections reach the node over IPv6 (the drop rule counts them) and
  // go no further, as over IPv4.
  EXPECT_EQ(FromClient("http://[fd99:77::1]:8099/", 3).code, 28);
  EXPECT_EQ(FromClient("http://10.99.77.1:8099/", 3).code, 28);
  CommandResult rules = InNs("HOME_NS", {"ip6tables", "-S", "INPUT", "-v"});
  bool dropped = false;
  for (auto line : core::SplitLines(rules.out)) {
    // -A INPUT -i quarnhome -c <packets> <bytes> -j DROP
    auto f = core::Fields(line);
    if (f.size() == 9 && f[3] == "quarnhome" && f[8] == "DROP" && f[5] != "0") dropped = true;
  }
  EXPECT_TRUE(dropped) << rules.out;

  // The control: with LAN access on the same service answers over IPv6, and the old
  // interface took its IPv6 rules with it.
  Serve(id, true, false, "fd99:77::2");
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("LAN access true, IPv6 reject true") != std::string::npos; },
      60s))
      << node.Out();
  ClientDown();
  ClientUp(true);
  EXPECT_TRUE(testkit::Eventually(
      [&] { return FromClient("http://[fd99:77::1]:8099/", 3).code == 0; }, 30s));
  EXPECT_EQ(Trimmed(InNs("HOME_NS", {"ip6tables", "-S", "INPUT"})), "-P INPUT ACCEPT");
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(20s), 0) << node.Out();
}

TEST_F(TunnelE2E, IptablesDropPolicyGetsTheExceptionUntilDisable) {
  for (const std::vector<std::string>& rule :
       {std::vector<std::string>{"iptables", "-A", "INPUT", "-i", "lo", "-j", "ACCEPT"},
        {"iptables", "-A", "INPUT", "-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED", "-j",
         "ACCEPT"},
        {"iptables", "-P", "INPUT", "DROP"}}) {
    ASSERT_EQ(InNs("HOME_NS", rule).exit_code, 0);
  }
  const std::string exception = "-A INPUT -i h0 -p udp -m udp --dport 51820 -j ACCEPT";
  svc_.AddPairingCode("E2E-CODE");
  // The stand-in systemctl starts the unit, so enable waits for a real interface.
  CommandResult on = Node({"enable", "E2E-CODE", "--api", svc_.BaseUrl()});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("firewall: iptables on, exception ok (added now)\n"), std::string::npos)
      << on.out;
  EXPECT_TRUE(
      on.out.ends_with("firewall: iptables on, exception ok\n"
                       "Self-test: This computer is ready. The outside check is not "
                       "available yet.\n"))
      << on.out;
  CommandResult rules = InNs("HOME_NS", {"iptables", "-S", "INPUT"});
  EXPECT_EQ(CountOf(rules.out, exception), 1u) << rules.out;
  EXPECT_EQ(core::ReadFileOrEmpty(At("etc-quarn/home-firewall.json")),
            R"({"kind":"iptables","port":51820,"iface":"h0"})");
  EXPECT_EQ(ModeOf(At("etc-quarn/home-firewall.json")), 0600u);

  // A client gets through the drop policy on the exception. The unit waits a minute for
  // its next heartbeat: a node run here takes the peer at once.
  Serve("node-1", false);
  CommandResult stop =
      testkit::RunCommand(OnHome({"systemctl", "stop", "quarn-home-node.service"}), 30s);
  ASSERT_EQ(stop.exit_code, 0) << stop.err;
  {
    Running node(true);
    ASSERT_TRUE(testkit::Eventually(
        [&] { return node.Out().find("tunnel up: 1 peer(s)") != std::string::npos; }, 90s))
        << node.Out();
    ClientUp();
    EXPECT_EQ(FromClient("http://10.99.77.1:9/", 3).code, 28);  // the node's own TCP: dropped
    EXPECT_TRUE(testkit::Eventually([&] { return ClientHandshake() > 0; }, 30s))
        << "no handshake through the exception";
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(20s), 0);
  }

  CommandResult off = Node({"disable"});
  EXPECT_EQ(off.exit_code, 0) << off.err;
  rules = InNs("HOME_NS", {"iptables", "-S", "INPUT"});
  EXPECT_EQ(rules.out.find(exception), std::string::npos) << rules.out;
  EXPECT_NE(rules.out.find("-P INPUT DROP"), std::string::npos);
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-firewall.json")));
  EXPECT_EQ(IfIndex(), 0);
}

TEST_F(TunnelE2E, NftDropPolicyIsReportedAndLeftAlone) {
  const char* ruleset =
      "table inet hostfw {\n"
      "  chain input {\n"
      "    type filter hook input priority 0; policy drop;\n"
      "    iif lo accept\n"
      "    ct state established,related accept\n"
      "  }\n"
      "}\n";
  const std::string file = At("hostfw.nft");
  ASSERT_TRUE(core::WriteFileMode(file, ruleset, 0600));
  ASSERT_EQ(InNs("HOME_NS", {"nft", "-f", file}).exit_code, 0);
  const std::string before = InNs("HOME_NS", {"nft", "list", "ruleset"}).out;
  std::string id = Pair();

  CommandResult test = Node({"selftest"});
  EXPECT_EQ(test.exit_code, 0) << test.err;
  EXPECT_EQ(test.out,
            "firewall: nft on, exception MISSING, error: nft input policy drop: add an accept for "
            "51820/udp\n"
            "Self-test: The Home service is not running yet. It starts within a minute.\n");
  EXPECT_EQ(InNs("HOME_NS", {"nft", "list", "ruleset"}).out, before);
  EXPECT_FALSE(fs::exists(At("etc-quarn/home-firewall.json")));
  auto report = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/" + id + "/heartbeat")->body);
  ASSERT_TRUE(report);
  EXPECT_EQ(core::DumpJson((*report)["selfCheck"]["firewall"], false),
            R"({"kind":"nft","enabled":true,"allowed":false,)"
            R"("error":"nft input policy drop: add an accept for 51820/udp"})");
}

// --- A slow service ---

TEST_F(TunnelE2E, ASlowAnswerStillBringsTheTunnelUpAndSigtermLeavesNothing) {
  std::string id = Pair();
  const std::string beat = "vpn/home-nodes/" + id + "/heartbeat";
  // A peer without LAN access: the tunnel's "up" runs its whole set of rules.
  Serve(id, false);
  svc_.HoldHeartbeats(id, 27s);
  Running node(true);
  ASSERT_TRUE(node.Started());
  ASSERT_TRUE(testkit::Eventually(
      [&] { return node.Out().find("tunnel up: 1 peer(s)") != std::string::npos; }, 90s))
      << node.Out();
  const int index = IfIndex();
  ASSERT_GT(index, 0);
  // The beats after it (answered at once) find it as it is.
  const size_t beats = svc_.Count("POST", beat);
  ASSERT_TRUE(testkit::Eventually([&] { return svc_.Count("POST", beat) >= beats + 2; }, 60s))
      << node.Out();
  EXPECT_EQ(IfIndex(), index);
  EXPECT_EQ(CountOf(node.Out(), "tunnel up:"), 1u) << node.Out();
  EXPECT_EQ(node.Out().find("apply tunnel"), std::string::npos) << node.Out();

  // SIGTERM: nothing of the tunnel outlives the node.
  node.Signal(SIGTERM);
  auto rc = node.Wait(30s);
  ASSERT_TRUE(rc);
  EXPECT_EQ(*rc, 0) << node.Out();
  EXPECT_EQ(IfIndex(), 0);
  EXPECT_TRUE(testkit::Eventually([] { return !WireguardGoIn("HOME_NS"); }, 10s));
  EXPECT_FALSE(fs::exists(At("run-quarn/quarnhome.conf")));
}

// --- Stops of the whole unit ---

// systemd ends every process of a unit at once (and after a crash kills what is left):
// the userspace WireGuard takes the interface along before the node's "down" runs.
TEST_F(TunnelE2E, TheWireguardProcessEndingFirstLeavesNoRule) {
  std::string id = Pair();
  Serve(id, false);
  auto upIn = [](Running& node) {
    return testkit::Eventually(
        [&] { return node.Out().find("tunnel up: 1 peer(s)") != std::string::npos; }, 90s);
  };
  std::vector<std::string> once;
  {
    Running node(true);
    ASSERT_TRUE(node.Started());
    ASSERT_TRUE(upIn(node)) << node.Out();
    once = TunnelRules();
    ASSERT_FALSE(once.empty());
    const std::vector<pid_t> wg = WireguardGoPids("HOME_NS");
    ASSERT_FALSE(wg.empty());
    for (pid_t pid : wg) ::kill(pid, SIGTERM);
    node.Signal(SIGTERM);
    auto rc = node.Wait(30s);
    ASSERT_TRUE(rc);
    EXPECT_EQ(*rc, 0) << node.Out();
    EXPECT_EQ(TunnelRules(), std::vector<std::string>{}) << node.Out();
    EXPECT_FALSE(fs::exists(At("run-quarn/quarnhome.conf")));
  }
  {
    // A crash: the rules stay with the configuration until the next start.
    Running node(true);
    ASSERT_TRUE(upIn(node)) << node.Out();
    ASSERT_EQ(TunnelRules(), once);
    node.Signal(SIGKILL);
    ASSERT_TRUE(node.Wait(30s));
    for (pid_t pid : WireguardGoPids("HOME_NS")) ::kill(pid, SIGKILL);
    ASSERT_TRUE(
        testkit::Eventually([] { return !WireguardGoIn("HOME_NS") && IfIndex() == 0; }, 10s));
    ASSERT_EQ(TunnelRules(), once);
  }
  Running node(true);
  ASSERT_TRUE(upIn(node)) << node.Out();
  // The start took the old lines before adding its own: one set, not two.
  EXPECT_EQ(TunnelRules(), once) << node.Out();
  node.Signal(SIGTERM);
  ASSERT_TRUE(node.Wait(30s));
  EXPECT_EQ(TunnelRules(), std::vector<std::string>{}) << node.Out();
}

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) { return quarn::e2e::nodenet::Main(argc, argv, "node e2e"); }
