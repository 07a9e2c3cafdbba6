#include "vpn/adopt.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "kit/kit.hpp"
#include "kit/sandbox.hpp"
#include "vpn/engine_fixture_test.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/samples_test.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"

namespace quarn::vpn {
namespace {

// A fresh engine on a machine where an earlier run may have left a tunnel.
class AdoptTest : public EngineOnFakeMachine {
 protected:
  std::string ConfPath() const { return fm_.RuntimeDir() + "/quarn.conf"; }
  // What a run that died leaves: the interface, and the runtime file with `text`.
  void LeaveTunnel(const std::string& text) {
    ASSERT_TRUE(core::EnsurePrivateDir(fm_.RuntimeDir()));
    ASSERT_TRUE(core::WriteExclusive(ConfPath(), text));
    fm_.SetInterface(true);
  }
};

TEST_F(AdoptTest, ExistingNeedsTheInterface) {
  // A runtime file alone is no running tunnel.
  ASSERT_TRUE(core::EnsurePrivateDir(fm_.RuntimeDir()));
  ASSERT_TRUE(core::WriteExclusive(ConfPath(), kConf));
  ExistingTunnel none = engine_->Existing();
  EXPECT_FALSE(none.running);
  EXPECT_EQ(none.conf, "");

  fm_.SetInterface(true);
  ExistingTunnel up = engine_->Existing();
  EXPECT_TRUE(up.running);
  EXPECT_EQ(up.conf, kConf);

  ASSERT_TRUE(core::RemoveIfExists(ConfPath()));
  ExistingTunnel unreadable = engine_->Existing();
  EXPECT_TRUE(unreadable.running);
  EXPECT_EQ(unreadable.conf, "");
}

TEST_F(AdoptTest, AdoptTakesTheTunnelOverUnderTheKillSwitch) {
  std::string hooked = withKillSwitchHook(kConf, {});
  ASSERT_NE(hooked, kConf);
  LeaveTunnel(hooked);
  fm_.SetHelper(FakeMachine::Helper::Standby, true);
  engine_->SetFailure(FailureServerUnavailable);

  engine_->Adopt({"192.0.2.1:7070"}, true);
  EXPECT_EQ(engine_->State(), Connecting);
  EXPECT_EQ(Seen(), (std::vector<State>{Connecting}));
  EXPECT_TRUE(engine_->MonitorRunning());
  EXPECT_TRUE(engine_->KillSwitchHeld());
  EXPECT_FALSE(engine_->EverConnected());
  EXPECT_EQ(engine_->Failure(), FailureServerUnavailable);  // kept for the idle screen
  EXPECT_EQ(engine_->ProbesForTest(), (std::vector<std::string>{"192.0.2.1:7070"}));
  // The hook line goes from the file that every restart brings up; the block is put
  // in place from it, and a standby of the earlier run is switched off.
  EXPECT_EQ(core::ReadFile(ConfPath()).value_or(""), kConf);
  EXPECT_TRUE(fm_.BlockInForce());
  EXPECT_TRUE(BlockMarked(fm_.MakeSystem()));
  EXPECT_EQ(fm_.Count({"pkexec", StandbyHelperPath(), "off"}), 1u);
  EXPECT_EQ(fm_.Count({"pkexec", "awg-quick"}), 0u);

  // The adopted session is the engine's own: a disconnect takes all of it down.
  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(fm_.InterfaceUp());
  EXPECT_FALSE(fm_.BlockInForce());
  EXPECT_FALSE(core::Exists(ConfPath()));
  EXPECT_EQ(engine_->State(), Disconnected);
}

TEST_F(AdoptTest, AdoptWithoutTheKillSwitchLiftsAMarkedBlock) {
  LeaveTunnel(kConf);
  ASSERT_TRUE(installBlock(kConf, fm_.MakeSystem()));
  ASSERT_TRUE(fm_.BlockInForce());
  core::LogCapture log;

  engine_->Adopt({}, false);
  EXPECT_EQ(engine_->State(), Connecting);
  EXPECT_FALSE(engine_->KillSwitchHeld());
  EXPECT_FALSE(fm_.BlockInForce());
  EXPECT_FALSE(BlockMarked(fm_.MakeSystem()));
  EXPECT_EQ(engine_->ProbesForTest(), (std::vector<std::string>{defaultProbeTarget()}));
  EXPECT_FALSE(log.Contains("kill switch not applied"));
}

TEST_F(AdoptTest, AFailingBlockIsLoggedAndNotReportedOn) {
  LeaveTunnel(kConf);
  fm_.Fail({"pkexec", "nft"}, 1);
  core::LogCapture log;
  engine_->Adopt({}, true);
  EXPECT_EQ(engine_->State(), Connecting);
  EXPECT_FALSE(engine_->KillSwitchHeld());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_TRUE(log.Contains("[quarn] kill switch not applied: "))
      << testing::PrintToString(log.Lines());
}

TEST_F(AdoptTest, AConnectWaitsForTheStartUpTeardown) {
  LeaveTunnel(kConf);
  // The leftover's down command hangs until released.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> down_started;
  std::atomic<bool> once{false};
  fm_.FailWhen([&](const Argv& line) -> std::optional<int> {
    if (line.size() > 2 && line[1] == "awg-quick" && line[2] == "down" && !once.exchange(true)) {
      down_started.set_value();
      released.wait();
    }
    return std::nullopt;
  });
  std::promise<Status> dropped;
  engine_->StartDropExisting([&](Status err) { dropped.set_value(err); });
  down_started.get_future().wait();

  std::atomic<bool> connected{false};
  std::promise<pid_t> connecter;
  std::thread connect([&] {
    connecter.set_value(testkit::ThreadID());
    EXPECT_TRUE(engine_->ConnectWith(kConf, {}, false));
    connected = true;
  });
  // Asleep rather than through: the connect waits for the drop.
  EXPECT_TRUE(testkit::UntilAsleep(connecter.get_future().get()));
  EXPECT_FALSE(connected);
  EXPECT_EQ(fm_.Count({"pkexec", "awg-quick", "up"}), 0u);

  release.set_value();
  connect.join();
  EXPECT_TRUE(dropped.get_future().get());
  engine_->WaitForDrop();
  std::vector<Argv> lines = fm_.Commands();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Argv{"pkexec", "awg-quick", "down", ConfPath()}));
  EXPECT_EQ(lines[1], (Argv{"pkexec", "awg-quick", "up", ConfPath()}));
  EXPECT_TRUE(fm_.InterfaceUp());
  EXPECT_EQ(engine_->State(), Connecting);
}

// An adopted session is a first connect: one that never answers is given up at its
// budget (20 s, 15 over Xray) without the kill switch, and only reported stuck with it.
TEST_F(AdoptTest, AnAdoptedTunnelThatNeverAnswersIsGivenUpAtItsBudget) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    bool xray;
    bool kill_switch;
    std::chrono::seconds budget;
  };
  const Case cases[] = {
      {"AmneziaWG", false, false, 20s},
      {"Xray", true, false, 15s},
      {"AmneziaWG under the kill switch", false, true, 20s},
  };
  fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
  fm_.SetHelper(FakeMachine::Helper::TunnelDown, true);
  fm_.SetHelper(FakeMachine::Helper::Xray, true);
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  fm_.SetXrayDNSReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  fm_.SetDNSProbe([](const Context&, const std::vector<std::string>&, const std::string&) {
    return ProbeFailed;
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LeaveTunnel(kConf);
    if (c.xray) {
      ASSERT_TRUE(writeXrayMarker("acct-1", *XraySample().Normalize(), fm_.MakeSystem()));
    }
    std::mutex mu;  // guards the times below
    std::optional<Duration> failed_at, stuck_at;
    auto m = NewManager(nullptr, std::make_shared<const System>(fm_.MakeSystem()));
    const TimePoint t0 = fm_.Clock().Monotonic();
    auto since = [&] { return fm_.Clock().Monotonic() - t0; };
    m->SetConnectCallbacks([](bool) {},
                           [&] {
                             std::scoped_lock lock(mu);
                             failed_at = since();
                           });
    m->SetStuckCallback([&] {
      std::scoped_lock lock(mu);
      stuck_at = since();
    });
    m->Adopt({"192.0.2.1:7070"}, c.kill_switch);
    if (c.kill_switch) {
      ASSERT_TRUE(testkit::Eventually([&] {
        std::scoped_lock lock(mu);
        return stuck_at && since() > c.budget + 60s;
      }));
      std::scoped_lock lock(mu);
      EXPECT_GE(*stuck_at, c.budget);
      EXPECT_LE(*stuck_at, c.budget + 2s);
      EXPECT_FALSE(failed_at);
      EXPECT_EQ(m->State(), Connecting);
      EXPECT_TRUE(fm_.InterfaceUp());
    } else {
      ASSERT_TRUE(testkit::Eventually([&] {
        std::scoped_lock lock(mu);
        return failed_at.has_value();
      }));
      std::scoped_lock lock(mu);
      EXPECT_EQ(m->State(), Disconnected);
      // Probes fail every 2 s from the adoption on: the first check at the budget.
      EXPECT_GE(*failed_at, c.budget);
      EXPECT_LE(*failed_at, c.budget + 2s);
      EXPECT_EQ(m->Failure(), FailureServerUnavailable);
      EXPECT_FALSE(fm_.InterfaceUp());
      EXPECT_EQ(m->XrayActive(), false);
    }
    ASSERT_TRUE(m->Disconnect());
    m->WaitForMonitorTasksForTest();
    fm_.ClearCommands();
  }
}

// A tunnel gone between `Existing` and `Adopt` (its runtime file, or an Xray marker,
// left behind) is not taken over: the engine stays Disconnected with no session to give
// up, runs nothing and leaves the files as they are.
TEST_F(AdoptTest, ATunnelGoneBeforeTheAdoptionIsNotTakenOver) {
  fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
  fm_.SetHelper(FakeMachine::Helper::Standby, true);
  const System s = fm_.MakeSystem();
  const std::string hooked = withKillSwitchHook(kConf, {});
  struct Case {
    const char* name;
    bool xray_marker;
    bool kill_switch;
  };
  for (const Case& c :
       {Case{"AmneziaWG", false, false}, Case{"AmneziaWG, kill switch", false, true},
        Case{"an Xray marker, kill switch", true, true}}) {
    SCOPED_TRACE(c.name);
    LeaveTunnel(hooked);
    if (c.xray_marker) {
      ASSERT_TRUE(writeXrayMarker("acct-1", *XraySample().Normalize(), s));
    }
    ASSERT_TRUE(engine_->Existing().running);
    fm_.SetInterface(false);
    fm_.ClearCommands();
    ClearSeen();

    engine_->Adopt({"192.0.2.1:7070"}, c.kill_switch);
    EXPECT_EQ(engine_->State(), Disconnected);
    EXPECT_TRUE(Seen().empty());
    EXPECT_FALSE(engine_->MonitorRunning());
    EXPECT_FALSE(engine_->KillSwitchHeld());
    EXPECT_FALSE(engine_->XrayActive());
    EXPECT_TRUE(fm_.Commands().empty());
    EXPECT_FALSE(BlockMarked(s));
    EXPECT_EQ(core::ReadFile(ConfPath()).value_or(""), hooked);
    // A disconnect after it finds nothing to take down either.
    ASSERT_TRUE(engine_->Disconnect());
    EXPECT_EQ(fm_.Count({"pkexec", "awg-quick", "down"}), 0u);
    clearXrayMarker(s);
    ASSERT_TRUE(core::RemoveIfExists(ConfPath()));
  }
}

}  // namespace
}  // namespace quarn::vpn
