// The Home node under its boot unit's sandbox, applied by hand as systemd would (systemd
// does not run here): the unit's own settings read from its text, then `quarn node run`
// on the home computer of the node harness with a read-only root but the folders the unit
// makes writable, a private /tmp, no home folders, no new privileges and only the
// unit's capabilities. A client device still reaches the internet through it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "e2e/node/node_harness.hpp"
#include "fakes/service/fake_service.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"
#include "node/node.hpp"
#include "node/unit_settings_test.hpp"

namespace quarn::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testkit::CommandResult;

constexpr const char* kWan = "203.0.113.1";  // the router's internet side: the fakes
constexpr const char* kHomeLan = "192.168.77.2";

std::string At(const std::string& rel) { return nodenet::TheNet().state + "/" + rel; }

CommandResult InNs(const std::string& ns, const std::vector<std::string>& argv,
                   std::chrono::milliseconds timeout = 30s) {
  std::vector<std::string> all{"ip", "netns", "exec", ns};
  all.insert(all.end(), argv.begin(), argv.end());
  return testkit::RunCommand(all, timeout);
}

using node::unitcheck::ServiceSettings;

// The shell lines that put the unit's sandbox around the program given as $1, then run
// `$1 node run` in it; they print the node's process id first.
std::string SandboxScript(std::map<std::string, std::vector<std::string>> s) {
  std::string caps;
  for (const std::string& c : s["CapabilityBoundingSet"]) {
    std::string name = c.substr(c.starts_with("CAP_") ? 4 : 0);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    caps += ",+" + name;
  }
  std::string writable;
  for (const std::string& dir : s["RuntimeDirectory"]) writable += " /run/" + dir;
  for (const std::string& dir : s["ConfigurationDirectory"]) writable += " /etc/" + dir;
  std::string optional;
  for (const std::string& p : s["ReadWritePaths"]) {
    (p.starts_with("-") ? optional : writable) += " " + p.substr(p.starts_with("-") ? 1 : 0);
  }
  std::string script = "set -eu\n";
  // What the sandbox hides that the run needs: the program (the checkout may be in a home
  // folder) and the settings with the fake service's echo (in the harness's /tmp folder).
  script +=
      "mkdir -p /run/quarn-e2e\n"
      "cp \"$QUARN_CONFIG\" /run/quarn-e2e/config.json\n"
      ": >/run/quarn-e2e/quarn\n"
      "mount --bind \"$1\" /run/quarn-e2e/quarn\n";
  // The unit's own folders, made by systemd before the start.
  script += "for d in" + writable + "; do mkdir -p \"$d\"; done\n";
  if (s["ProtectSystem"] == std::vector<std::string>{"strict"}) {
    // Every mount read-only but the kernel's API file systems.
    script +=
        "for m in $(awk '{print $5}' /proc/self/mountinfo | sort -u); do\n"
        "  case \"$m\" in /proc|/proc/*|/sys|/sys/*|/dev|/dev/*) continue ;; esac\n"
        // Mounts hidden under a later one (the host's /run below the harness's) stay so.
        "  mountpoint -q \"$m\" || continue\n"
        "  mount -o remount,bind,ro \"$m\"\n"
        "done\n";
  }
  script += "for p in" + writable +
            "; do mount --bind \"$p\" \"$p\"; mount -o remount,bind,rw \"$p\"; done\n";
  if (!optional.empty()) {
    script += "for p in" + optional +
              "; do if [ -e \"$p\" ]; then mount --bind \"$p\" \"$p\"; "
              "mount -o remount,bind,rw \"$p\"; fi; done\n";
  }
  if (s["PrivateTmp"] == std::vector<std::string>{"yes"}) {
    script += "for d in /tmp /var/tmp; do mount -t tmpfs -o mode=1777 tmpfs \"$d\"; done\n";
  }
  if (s["ProtectHome"] == std::vector<std::string>{"yes"}) {
    script +=
        "for d in /home /root /run/user; do\n"
        "  if [ -d \"$d\" ]; then mount -t tmpfs -o ro,mode=0000 tmpfs \"$d\"; fi\n"
        "done\n";
  }
  if (!s["UMask"].empty()) script += "umask " + s["UMask"][0] + "\n";
  script += "echo \"sandboxed pid $$\"\n";
  // systemd's environment: no HOME for a root service.
  script +=
      "exec env -i PATH=\"$PATH\" QUARN_CONFIG=/run/quarn-e2e/config.json setpriv --inh-caps=-all";
  if (s["NoNewPrivileges"] == std::vector<std::string>{"yes"}) script += " --no-new-privs";
  if (!caps.empty()) script += " --bounding-set=-all" + caps;
  script += " -- /run/quarn-e2e/quarn node run\n";
  return script;
}

std::string ProcOf(pid_t pid) { return "/proc/" + std::to_string(pid); }

// A process's line of /proc/PID/status, "" when gone.
std::string StatusLine(pid_t pid, const std::string& key) {
  for (auto line : core::SplitLines(core::ReadFileOrEmpty(ProcOf(pid) + "/status"))) {
    if (line.starts_with(key + ":"))
      return std::string(core::TrimSpace(line.substr(key.size() + 1)));
  }
  return "";
}

class SandboxE2E : public ::testing::Test {
 protected:
  SandboxE2E() : svc_(kWan), echo_(kWan) {
    echo_.Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.remote_addr + "\n", "text/plain");
    });
    for (const char* dir : {"etc-quarn", "units", "run-quarn", "run-wireguard"}) Clear(At(dir));
    core::Json config = core::Json::object();
    config["apiBaseUrl"] = svc_.BaseUrl();
    config["publicIpEchoUrl"] = echo_.BaseUrl() + "/";
    EXPECT_TRUE(core::WriteFileMode(At("quarn.config.json"), config.dump(), 0644));
  }
  ~SandboxE2E() override {
    run_.reset();
    InNs(nodenet::TheNet().client, {"ip", "link", "del", "wgc0"});
    InNs(nodenet::TheNet().home, {"ip", "link", "del", "quarnhome"});
    InNs(nodenet::TheNet().home, {"nft", "flush", "ruleset"});
    testkit::Eventually(
        [] {
          return InNs(nodenet::TheNet().home, {"pgrep", "-x", "wireguard-go"}).exit_code != 0 &&
                 InNs(nodenet::TheNet().client, {"pgrep", "-x", "wireguard-go"}).exit_code != 0;
        },
        10s);
    Clear(At("client-wireguard"));
  }

  static void Clear(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  }

  // `argv` on the home computer in the background, both output streams in run.out.
  void Start(const std::vector<std::string>& argv) {
    run_.emplace(nodenet::OnHome(argv), At("run.out"), At("run.out"));
  }
  std::string Out() const { return core::ReadFileOrEmpty(At("run.out")); }
  std::optional<int> Wait(std::chrono::milliseconds limit) { return run_->Wait(limit); }

  // The client device's WireGuard toward the node, reaching the internet host through it.
  void ClientUp(const std::string& priv) {
    auto state = core::ParseJson(core::ReadFileOrEmpty(At("etc-quarn/home-node.json")));
    ASSERT_TRUE(state);
    const std::string conf = At("wgc0.conf");
    ASSERT_TRUE(core::WriteFileMode(
        conf,
        "[Interface]\nPrivateKey = " + priv + "\nAddress = 10.99.77.2/32\n\n[Peer]\nPublicKey = " +
            (*state)["publicKey"].get<std::string>() + "\nEndpoint = " + kHomeLan +
            ":51820\nAllowedIPs = 10.99.77.1/32, 198.51.100.1/32\n",
        0600));
    CommandResult up = testkit::RunCommand(
        {QUARN_NODE_HARNESS, "client", nodenet::TheNet().state, "--", "wg-quick", "up", conf}, 30s);
    ASSERT_EQ(up.exit_code, 0) << up.err;
  }

  fakes::FakeService svc_;
  testkit::FakeHttpServer echo_;
  std::optional<testkit::Background> run_;
};

TEST_F(SandboxE2E, ClientReachesTheInternetThroughTheSandboxedNode) {
  const std::string exe = fs::canonical(testkit::QuarnBinary()).string();
  auto unit = ServiceSettings(node::UnitText(exe));
  ASSERT_EQ(unit["ProtectSystem"], std::vector<std::string>{"strict"});
  ASSERT_EQ(unit["NoNewPrivileges"], std::vector<std::string>{"yes"});
  ASSERT_EQ(unit["PrivateTmp"], std::vector<std::string>{"yes"});
  ASSERT_EQ(unit["ProtectHome"], std::vector<std::string>{"yes"});
  ASSERT_FALSE(unit["CapabilityBoundingSet"].empty());

  svc_.AddPairingCode("E2E-CODE");
  CommandResult paired = testkit::RunCommand(
      nodenet::OnHome({exe, "node", "pair", "E2E-CODE", "--api", svc_.BaseUrl(), "Home"}), 60s);
  ASSERT_EQ(paired.exit_code, 0) << paired.err;
  const std::string priv = std::string(core::TrimSpace(testkit::RunCommand({"wg", "genkey"}).out));
  const std::string pub =
      std::string(core::TrimSpace(testkit::RunCommand({"wg", "pubkey"}, 10s, priv + "\n").out));
  ASSERT_FALSE(pub.empty());
  core::Json data = core::Json::object();
  data["status"] = "active";
  data["lanAccessEnabled"] = false;
  data["nextHeartbeatSec"] = 5;
  data["clientPeers"] = core::Json::array();
  data["clientPeers"].push_back(
      {{"publicKey", pub}, {"deviceName", "Phone"}, {"address", "10.99.77.2"}});
  svc_.SetHeartbeatData("node-1", data);
  testkit::FakeHttpServer internet("198.51.100.1");
  internet.Handle("GET", "/", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.remote_addr, "text/plain");
  });

  Start({"sh", "-c", SandboxScript(unit), "sh", exe});
  ASSERT_GT(run_->Pid(), 0);
  ASSERT_TRUE(testkit::Eventually(
      [&] { return Out().find("tunnel up: 1 peer(s), LAN access false") != std::string::npos; },
      90s))
      << Out();

  // It is the sandboxed process that serves.
  const std::string out = Out();
  ASSERT_TRUE(out.starts_with("sandboxed pid ")) << out;
  const pid_t node = std::atoi(out.c_str() + std::string_view("sandboxed pid ").size());
  EXPECT_EQ(StatusLine(node, "NoNewPrivs"), "1");
  EXPECT_EQ(StatusLine(node, "CapBnd"), "0000000000003000");  // CAP_NET_ADMIN, CAP_NET_RAW
  bool root_read_only = false;
  for (auto line : core::SplitLines(core::ReadFileOrEmpty(ProcOf(node) + "/mountinfo"))) {
    auto f = core::Fields(line);
    if (f.size() > 5 && f[4] == "/") root_read_only = f[5].starts_with("ro");
  }
  EXPECT_TRUE(root_read_only);

  ClientUp(priv);
  bool carried = testkit::Eventually(
      [&] {
        CommandResult r = InNs(nodenet::TheNet().client,
                               {"curl", "-s", "-m", "3", internet.BaseUrl() + "/"}, 15s);
        return r.exit_code == 0 && r.out == kHomeLan;
      },
      45s);
  EXPECT_TRUE(carried) << Out();

  // Its shutdown takes the tunnel and its rules down from inside the sandbox too.
  run_->Signal(SIGTERM);
  EXPECT_EQ(Wait(30s), 0) << Out();
  EXPECT_NE(InNs(nodenet::TheNet().home, {"ip", "link", "show", "quarnhome"}).exit_code, 0);
  EXPECT_EQ(InNs(nodenet::TheNet().home, {"iptables", "-t", "nat", "-S", "POSTROUTING"})
                .out.find("MASQUERADE"),
            std::string::npos);
  for (const char* refused : {"Read-only file system", "Permission denied",
                              "Operation not permitted", "can't open lock file"}) {
    EXPECT_EQ(Out().find(refused), std::string::npos) << refused << " in:\n" << Out();
  }
}

}  // namespace
}  // namespace quarn::e2e

int main(int argc, char** argv) {
  return quarn::e2e::nodenet::Main(argc, argv, "node sandbox e2e");
}
