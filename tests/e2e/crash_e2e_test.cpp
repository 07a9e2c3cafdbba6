// Crashes of the engine's process at a random moment of a connect or a disconnect under
// the kill switch, each followed by the start of a new engine that takes over or takes
// down what was left. Packets from the client to a host outside the tunnel are counted
// on the client's outside interface: none may leave while a block is in force.
//
// Runs 20 crashes; "--runs=N" asks for N.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "vpn/adopt.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kOutsidePort = 9;
constexpr const char* kCountTable = "quarn_e2e_count";

int runsAsked() {
  for (const std::string& arg : ::testing::internal::GetArgvs()) {
    if (core::HasPrefix(arg, "--runs=")) return std::stoi(arg.substr(7));
  }
  return 20;
}

std::string capture(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n = 0;
    while ((n = ::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

bool ifaceExists() { return core::Exists("/sys/class/net/quarn"); }
bool blockTable() { return !capture("nft list table inet quarn_killswitch 2>/dev/null").empty(); }

// Packets to the outside host that left by the client's outside interface so far.
long outsidePackets() {
  return testkit::PacketsIn(
      capture(std::string("nft list table inet ") + kCountTable + " 2>/dev/null"));
}

// What a finished run must not leave: `Leftovers` without this test's own counter.
std::vector<std::string> left() {
  std::vector<std::string> out;
  for (const std::string& l : Leftovers()) {
    if (l.find(kCountTable) == std::string::npos) out.push_back(l);
  }
  return out;
}

pid_t forkRun(const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = body();
    std::fflush(nullptr);
    ::_exit(rc);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

enum Outcome { kAdopted = 1, kDropped = 2, kNothing = 3 };

class CrashE2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    std::string rules = fmt::format(
        "table inet {0} {{\n chain out {{\n  type filter hook postrouting priority 500;\n"
        "  oifname \"qc0\" ip daddr {1} counter\n }}\n}}\n",
        kCountTable, Get().outsideHost);
    std::string path = home_->Root() + "/count.nft";
    ASSERT_TRUE(core::WriteFileMode(path, rules, 0600));
    ASSERT_EQ(e2e::Run({"nft", "-f", path}), 0);
    prober_ = forkRun([host = Get().outsideHost] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(kOutsidePort);
      ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
      while (true) {
        (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ::usleep(5000);
      }
      return 0;
    });
  }
  void TearDown() override {
    if (prober_ > 0) {
      ::kill(prober_, SIGKILL);
      ::waitpid(prober_, nullptr, 0);
    }
    (void)e2e::Run({"nft", "delete", "table", "inet", kCountTable});
    EngineE2E::TearDown();
  }

  // A connect under the kill switch and its disconnect, in a process of its own.
  static pid_t startConnectAndDisconnect() {
    return forkRun([] {
      auto engine = vpn::NewManager(nullptr);
      if (!engine->ConnectWith(ClientConf(), {Get().serverTunnel + ":7070"}, true)) return 10;
      std::this_thread::sleep_for(200ms);
      return engine->Disconnect() ? 0 : 11;
    });
  }

  // The start of a new engine after the crash, as the window makes it. `blocked`: a
  // block was in force when the crash was over, counted from `baseline` packets.
  static int startAfterCrash(bool blocked, long baseline) {
    ChildChecks check;
    auto noLeak = [&](const char* when) {
      if (blocked) check(outsidePackets() == baseline, std::string("no packet outside ") + when);
    };
    auto engine = vpn::NewManager(nullptr);
    vpn::ExistingTunnel existing = engine->Existing();
    int outcome = kDropped;
    if (existing.running && vpn::RunningConf(existing.conf) == ClientConf()) {
      outcome = kAdopted;
      engine->Adopt({Get().serverTunnel + ":7070"}, true);
      auto end = Clock::now() + 60s;
      while (engine->State() != vpn::Connected && Clock::now() < end) {
        std::this_thread::sleep_for(50ms);
      }
      check(engine->State() == vpn::Connected, "the adopted tunnel answers");
      check(engine->KillSwitchHeld() && blockTable(), "the adopted tunnel keeps its block");
      auto text = core::ReadFile(vpn::confFilePath());
      check(text && *text == ClientConf(), "the runtime file without its hook line");
      check(TcpRead(Get().serverTunnel, Get().echoTcpPort, kGetsThrough) == Get().clientTunnel,
            "traffic through the adopted tunnel");
      // A block that was not in force is now: count from here.
      if (!blocked) {
        blocked = true;
        baseline = outsidePackets();
        std::this_thread::sleep_for(100ms);
      }
      noLeak("while adopted");
      check(engine->Disconnect().has_value(), "disconnect");
    } else if (existing.running || core::Exists(vpn::confFilePath())) {
      noLeak("before the drop");
      auto dropped = engine->DropExisting();
      check(dropped.has_value(), dropped ? "" : "drop: " + dropped.error().Text());
    } else {
      outcome = kNothing;
      noLeak("before the recovery");
      auto recovered = vpn::RecoverKillSwitch();
      check(recovered.has_value(), recovered ? "" : "recover: " + recovered.error().Text());
    }
    check(!ifaceExists(), "no interface");
    check(!blockTable(), "no block table");
    check(!vpn::BlockMarked(), "no marker");
    check(!core::Exists(vpn::confFilePath()), "no runtime file");
    return check.failed == 0 ? outcome : 20 + check.failed;
  }

  pid_t prober_ = -1;
};

TEST_F(CrashE2E, EveryCrashIsAdoptedOrDroppedWithNothingLeakedOrLeft) {
  // Control: with no block the prober's packets are counted.
  long before = outsidePackets();
  ASSERT_GE(before, 0);
  ASSERT_TRUE(testkit::Eventually([&] { return outsidePackets() > before; }, 30s));

  // How long a whole connect and disconnect takes here, uncrashed.
  auto t0 = Clock::now();
  pid_t once = startConnectAndDisconnect();
  ASSERT_EQ(waitExit(once), 0);
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_TRUE(NothingLeft(left));

  std::random_device rd;
  unsigned seed = rd();
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> at(0, span.count());
  int runs = runsAsked();
  int adopted = 0;
  int dropped = 0;
  int nothing = 0;
  for (int run = 0; run < runs; ++run) {
    long delay = at(rng);
    SCOPED_TRACE(fmt::format("run {} of seed {}: killed after {} ms", run, seed, delay));
    pid_t victim = startConnectAndDisconnect();
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(victim, SIGKILL);
    (void)waitExit(victim);
    // The privileged commands it started run on, as after a real crash.
    auto end = Clock::now() + 20s;
    while (!StrayProcesses().empty() && Clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(StrayProcesses().empty()) << ::testing::PrintToString(StrayProcesses());

    bool blocked = blockTable();
    long baseline = outsidePackets();
    std::this_thread::sleep_for(100ms);
    pid_t start = forkRun([&] { return startAfterCrash(blocked, baseline); });
    int rc = waitExit(start);
    ASSERT_TRUE(rc == kAdopted || rc == kDropped || rc == kNothing) << "start ended " << rc;
    (rc == kAdopted ? adopted : rc == kDropped ? dropped : nothing)++;
    ASSERT_TRUE(NothingLeft(left));
  }
  std::printf("crash runs: %d, adopted %d, dropped %d, nothing left %d (seed %u, span %ld ms)\n",
              runs, adopted, dropped, nothing, seed, static_cast<long>(span.count()));
  EXPECT_EQ(adopted + dropped + nothing, runs);
}

}  // namespace
}  // namespace quarn::e2e
