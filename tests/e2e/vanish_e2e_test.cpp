// A tunnel interface that another program deletes under a Connected session, over
// AmneziaWG and over Xray: the probes that still answer by the outside route must not keep
// the session Connected.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/process.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/xray_standin.hpp"
#include "kit/kit.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

bool ifaceExists() { return core::Exists("/sys/class/net/quarn"); }

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Deletes the tunnel interface as another program would; the time it was gone.
SteadyClock::time_point deleteInterface() {
  EXPECT_EQ(e2e::Run({"ip", "link", "del", "dev", "quarn"}), 0);
  EXPECT_FALSE(ifaceExists());
  return SteadyClock::now();
}

// A healthy session waits 6 s between probes: the next cycle sees the interface gone.
// Without the check the session stays Connected for good, as the outside route answers.
constexpr double kOneCycle = 12.0;

class VanishE2E : public EngineE2E {};

TEST_F(VanishE2E, AmneziaWGLeavesConnectedAtTheNextCycleAndIsRestarted) {
  const Harness& h = Get();
  // The control: with no tunnel the probe's target answers by the outside route, so
  // only the check of the interface can tell.
  ASSERT_TRUE(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough).has_value());

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(),
                                   {h.serverTunnel + ":" + std::to_string(h.echoTcpPort)}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->State() == vpn::Connected; }, 20s));
  size_t logged = core::ReadFileOrEmpty(h.pkexecLog).size();

  auto gone = deleteInterface();
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->State() != vpn::Connected; }, 40s));
  const double lost = secondsSince(gone);
  EXPECT_EQ(engine_->State(), vpn::Connecting);
  EXPECT_EQ(engine_->Health(), vpn::HealthLost);
  EXPECT_LE(lost, kOneCycle);

  // The failure road: the restart 25 s into the failure brings the tunnel back.
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->State() == vpn::Connected; }, 90s));
  const double back = secondsSince(gone);
  std::printf(
      "interface deleted: left Connected after %.1f s, restarted and Connected after %.1f s\n",
      lost, back);
  EXPECT_TRUE(ifaceExists());
  EXPECT_GE(PkexecCalls("awg-quick up", logged), 1);
  EXPECT_GE(back, 25.0);

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_TRUE(NothingLeft());
}

TEST_F(VanishE2E, XrayLeavesConnectedAtTheNextCycleAndIsGivenUpAtTheStaleWindow) {
  if (core::LookPath("python3").empty()) GTEST_SKIP() << "e2e: the Xray stand-in needs python3";
  ASSERT_TRUE(vpn::XrayAvailable());
  pid_t server = StartXrayServer(Get().serverOutside, home_->Root());
  ASSERT_GT(server, 0) << "the Xray server stand-in did not start";
  struct Stop {
    pid_t pid;
    ~Stop() {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } stop{server};
  // The control: the profile's DNS server answers by the outside route as well.
  ASSERT_TRUE(AskVersionBind(Get().serverTunnel, kGetsThrough).has_value());

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectXray(XrayStandinProfile(Get().serverOutside), "acct-1", {}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->State() == vpn::Connected; }, 20s));
  std::atomic<bool> stale{false};
  engine_->ArmConsumerStaleGuard([] { return vpn::Duration(5s); }, [&] { stale = true; });

  auto gone = deleteInterface();
  ASSERT_TRUE(testkit::Eventually([&] { return engine_->State() != vpn::Connected; }, 40s));
  const double lost = secondsSince(gone);
  EXPECT_EQ(engine_->State(), vpn::Connecting);
  EXPECT_EQ(engine_->Health(), vpn::HealthLost);
  EXPECT_LE(lost, kOneCycle);

  // The failure road of an Xray session without the kill switch: the stale guard gives
  // it up once the in-tunnel probe, which cannot leave without the interface, failed.
  ASSERT_TRUE(testkit::Eventually([&] { return stale.load(); }, 60s));
  std::printf("xray interface deleted: left Connected after %.1f s, given up after %.1f s\n", lost,
              secondsSince(gone));
  EXPECT_NE(engine_->State(), vpn::Connected);

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(core::Exists(vpn::xrayMarkerPath()));
  EXPECT_TRUE(NothingLeft());
}

}  // namespace
}  // namespace quarn::e2e
