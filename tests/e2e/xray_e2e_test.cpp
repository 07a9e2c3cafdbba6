// The engine over Xray in the harness's namespaces: the built Xray helper at its
// installed path under the stand-in pkexec, starting the stand-in Xray as a unit of the
// stand-in systemd-run; a stand-in Xray server in the server namespace that sends the
// tunnel's datagrams on to the harness's dnsmasq; real nftables.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/xray_standin.hpp"
#include "kit/kit.hpp"
#include "vpn/helpers.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/system.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitRecord = "/run/quarn-e2e/systemd/quarn-xray.service.pid";

bool ifaceExists() { return core::Exists("/sys/class/net/quarn"); }
bool unitActive() { return e2e::Run({"systemctl", "is-active", "--quiet", "quarn-xray"}) == 0; }

// The command lines (words joined by blanks) of the running processes that name the
// Xray helper, collected every millisecond until `stop`.
class HelperLines {
 public:
  HelperLines()
      : watch_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            scan();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  std::set<std::string> Stop() {
    watch_.request_stop();
    watch_.join();
    return seen_;
  }

 private:
  // The namespace a process's network is in ("net:[…]"), empty when it is gone.
  static std::string netOf(const std::string& proc_dir) {
    char buf[64];
    ssize_t n = ::readlink((proc_dir + "/ns/net").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  void scan() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    // Other end-to-end programs beside this one run the same helper in namespaces of
    // their own: only this harness's count.
    const std::string mine = netOf("/proc/self");
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      if (netOf(std::string("/proc/") + e->d_name) != mine) continue;
      std::string line = core::ReadFileOrEmpty(std::string("/proc/") + e->d_name + "/cmdline");
      // The helper itself or pkexec running it: one word is its path. Other programs
      // (a package build's tools) may name a copy of it somewhere else.
      const std::string word = vpn::XrayHelperPath() + '\0';
      if (line.starts_with(word) || line.find('\0' + word) != std::string::npos) {
        std::replace(line.begin(), line.end(), '\0', ' ');
        seen_.insert(line);
      }
    }
    ::closedir(proc);
  }
  std::set<std::string> seen_;
  std::jthread watch_;
};

std::string capture(const std::vector<std::string>& argv) {
  auto r = core::RunAny(Context::Background(), argv);
  return r ? r->out : "";
}

class XrayE2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    if (core::LookPath("python3").empty()) GTEST_SKIP() << "e2e: the Xray stand-in needs python3";
    // Every unit question must reach the stand-ins, never the machine's own manager.
    ASSERT_EQ(core::LookPath("systemctl"), "/usr/sbin/systemctl");
    ASSERT_EQ(core::LookPath("systemd-run"), "/usr/sbin/systemd-run");
    ASSERT_EQ(core::LookPath("xray"), "/usr/sbin/xray");
    ASSERT_TRUE(vpn::XrayAvailable());

    server_ = StartXrayServer(Get().serverOutside, home_->Root());
    ASSERT_GT(server_, 0) << "the Xray server stand-in did not start";
  }
  void TearDown() override {
    EngineE2E::TearDown();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  static xray::Profile profile() { return XrayStandinProfile(Get().serverOutside); }

  static bool connectedWithin(vpn::Manager& m, std::chrono::seconds limit = 20s) {
    return testkit::Eventually([&] { return m.State() == vpn::Connected; }, limit);
  }

  // Gone: the interface, the unit, the Xray marker and anything else in the namespace.
  static void expectAllGone() {
    EXPECT_FALSE(ifaceExists());
    EXPECT_FALSE(unitActive());
    EXPECT_FALSE(core::Exists(vpn::xrayMarkerPath()));
    EXPECT_TRUE(NothingLeft());
  }

  pid_t server_ = -1;
};

// The unit stand-ins answer as systemd does: a running unit's name is taken, stop ends
// it, and a unit that is not loaded cannot be stopped.
TEST(SystemdStandIns, TrackTheUnitsTheyStart) {
  std::string why;
  if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
  const char* unit = "quarn-e2e-sleep";
  ASSERT_EQ(e2e::Run({"systemd-run", std::string("--unit=") + unit, "--quiet", "--collect", "--",
                      "sleep", "60"}),
            0);
  EXPECT_EQ(e2e::Run({"systemctl", "is-active", "--quiet", unit}), 0);
  EXPECT_EQ(e2e::Run({"systemd-run", std::string("--unit=") + unit, "--quiet", "sleep", "60"}), 1);
  EXPECT_EQ(e2e::Run({"systemd-run", "--quiet", "quarn-no-such-program"}), 1);
  EXPECT_EQ(e2e::Run({"systemctl", "stop", unit}), 0);
  EXPECT_EQ(e2e::Run({"systemctl", "is-active", "--quiet", std::string(unit) + ".service"}), 3);
  EXPECT_EQ(e2e::Run({"systemctl", "stop", unit}), 5);
  EXPECT_EQ(e2e::Run({"systemctl", "daemon-reload"}), 1);
}

TEST_F(XrayE2E, ConnectsThroughTheHelperAnswersThroughXraysDNSAndDisconnects) {
  engine_ = vpn::NewManager(nullptr);
  std::string dns_log = Get().state + "/dnsmasq.log";
  size_t logged = core::ReadFileOrEmpty(dns_log).size();

  size_t pkexec_logged = core::ReadFileOrEmpty(Get().pkexecLog).size();
  HelperLines lines;
  ASSERT_TRUE(engine_->ConnectXray(profile(), "acct-1", {}, false));
  // The user id was on no command line while the prompt and the helper ran: not on
  // pkexec's, not on the helper's.
  std::set<std::string> seen = lines.Stop();
  EXPECT_FALSE(seen.empty()) << "the helper was never seen running";
  for (const std::string& line : seen) {
    EXPECT_NE(line.find(" up " + Get().serverOutside), std::string::npos) << line;
    EXPECT_EQ(line.find(kXrayUUID), std::string::npos) << line;
  }
  std::string pkexec_log = core::ReadFileOrEmpty(Get().pkexecLog).substr(pkexec_logged);
  EXPECT_NE(pkexec_log.find(vpn::XrayHelperPath() + " up "), std::string::npos) << pkexec_log;
  EXPECT_EQ(pkexec_log.find(kXrayUUID), std::string::npos) << pkexec_log;
  EXPECT_TRUE(engine_->XrayActive());
  ASSERT_TRUE(connectedWithin(*engine_));

  // The Connected came from a real address question that dnsmasq got through the tunnel.
  std::string asked = core::ReadFileOrEmpty(dns_log).substr(logged);
  EXPECT_NE(asked.find("query[A] " + vpn::productionAPIHost()), std::string::npos) << asked;
  // What the helper made: the unit, the interface with its address, the DNS route.
  EXPECT_TRUE(unitActive());
  EXPECT_NE(capture({"ip", "-4", "addr", "show", "dev", "quarn"}).find("inet 172.19.0.1/30"),
            std::string::npos);
  EXPECT_NE(capture({"ip", "route", "get", Get().serverTunnel}).find("dev quarn"),
            std::string::npos);
  EXPECT_EQ(vpn::XrayExistingTunnel(), "acct-1");

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_FALSE(engine_->XrayActive());
  EXPECT_FALSE(core::Exists(kUnitRecord));
  expectAllGone();
}

TEST_F(XrayE2E, TheKillSwitchLetsOnlyTheServerOut) {
  const Harness& h = Get();
  // Control case: without the block the outside host and the name server answer.
  ASSERT_TRUE(TcpRead(h.serverOutside, h.echoTcpPort).has_value());
  ASSERT_TRUE(AskVersionBind(h.serverOutside).has_value());

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectXray(profile(), "acct-1", {}, true));
  ASSERT_TRUE(connectedWithin(*engine_));
  EXPECT_TRUE(engine_->KillSwitchActive());

  std::string table = capture({"nft", "list", "table", "inet", "quarn_killswitch"});
  EXPECT_NE(table.find(fmt::format("ip daddr {} tcp dport {} accept", h.serverOutside, kXrayPort)),
            std::string::npos)
      << table;
  size_t accepts = 0;
  for (std::string_view line : core::SplitLines(table)) {
    if (line.find("daddr") != std::string_view::npos &&
        line.find("dport") != std::string_view::npos &&
        core::HasSuffix(core::TrimSpace(line), "accept")) {
      ++accepts;
    }
  }
  EXPECT_EQ(accepts, 1u) << table;
  // Nothing else gets out; the tunnel's DNS still answers through Xray.
  EXPECT_FALSE(TcpRead(h.serverOutside, h.echoTcpPort, 1s).has_value());
  EXPECT_FALSE(AskVersionBind(h.serverOutside, 1s).has_value());
  EXPECT_FALSE(HttpGet(h.outsideHost, h.echoHttpPort, 1s).has_value());
  // One datagram a question: a lost one is asked again.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return vpn::dnsAnswers(Context::Background(), h.serverTunnel + ":53", "api.quarn.app", 4s);
      },
      60s));

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_TRUE(capture({"nft", "list", "table", "inet", "quarn_killswitch"}).empty());
  expectAllGone();
}

TEST_F(XrayE2E, ANewEngineAdoptsTheRunningSessionAndTakesItDownThroughTheXrayHelper) {
  {
    auto first = vpn::NewManager(nullptr);
    ASSERT_TRUE(first->ConnectXray(profile(), "acct-1", {}, false));
    ASSERT_TRUE(connectedWithin(*first));
  }  // the first run ends without taking anything down
  ASSERT_TRUE(ifaceExists());
  ASSERT_TRUE(unitActive());

  // The next run, here without the tunnel-down helper: the Xray helper's "down" stops it.
  vpn::System sys = vpn::DefaultSystem();
  sys.tunnelDownHelperPresent = [] { return false; };
  engine_ = vpn::NewManager(nullptr, std::make_shared<const vpn::System>(sys));
  ASSERT_EQ(vpn::XrayExistingTunnel(sys), "acct-1");
  engine_->Adopt({}, false);
  EXPECT_TRUE(engine_->XrayActive());
  ASSERT_TRUE(connectedWithin(*engine_));

  size_t before = core::ReadFileOrEmpty(Get().pkexecLog).size();
  ASSERT_TRUE(engine_->Disconnect());
  std::string ran = core::ReadFileOrEmpty(Get().pkexecLog).substr(before);
  EXPECT_NE(ran.find(vpn::XrayHelperPath() + " down"), std::string::npos) << ran;
  EXPECT_FALSE(core::Exists("/run/quarn-xray/config.json"));
  expectAllGone();
}

}  // namespace
}  // namespace quarn::e2e
