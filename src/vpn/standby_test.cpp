// Standby, rebind and hold: the pure rules, and the engine in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "kit/kit.hpp"
#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"
#include "vpn/samples_test.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

TEST(StandbyArgs, OneHostPerAddressInListOrder) {
  struct Case {
    std::vector<std::string> addrs;
    Argv want;  // after the helper's path
  };
  const Case cases[] = {
      {{"203.0.113.5:443", "[2001:db8::1]:443", "203.0.113.5:8443"},
       {"on", "203.0.113.5", "2001:db8::1"}},
      {{"api.example.com:443", "203.0.113.9:443", "nonsense"}, {"on", "203.0.113.9"}},
      {{"api.example.com:443"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    Argv want = c.want;
    if (!want.empty()) want.insert(want.begin(), StandbyHelperPath());
    EXPECT_EQ(standbyArgs(c.addrs), want) << testing::PrintToString(c.addrs);
  }
}

TEST(StandbyPause, GrowsWithTheTimeStandingBy) {
  TimePoint t0 = TimePoint{} + 1000h;
  const std::pair<Duration, Duration> cases[] = {{0s, 2s},    {119s, 2s},  {120s, 10s},
                                                 {599s, 10s}, {600s, 30s}, {5000s, 30s}};
  for (auto [since, want] : cases) {
    EXPECT_EQ(standbyPause(t0, t0 + since), want) << since.count();
  }
  EXPECT_EQ(standbyPause(std::nullopt, t0), 2s);
}

TEST(RebindSchedule, DoublesFromTwentySecondsUpToFifteenMinutes) {
  std::vector<long> waits;
  Duration w = 20s;
  for (int i = 0; i < 8; ++i) {
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    w = nextRebindWait(w);
  }
  EXPECT_EQ(waits, (std::vector<long>{20, 40, 80, 160, 320, 640, 900, 900}));
  EXPECT_EQ(nextRebindWait(Duration::zero()), 900s);
}

// A server that answers or falls silent on demand, seen through the fake machine.
class StandbyEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fm_.SetHelper(FakeMachine::Helper::Standby, true);
    fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
    fm_.SetHelper(FakeMachine::Helper::KillSwitchOff, true);
    fm_.SetTcpReach([this](const Context&, const std::vector<std::string>&) {
      return up_ ? Reach{true, "203.0.113.5:443"} : Reach{};
    });
    fm_.SetDNSProbe([this](const Context&, const std::vector<std::string>&, const std::string&) {
      return up_ ? ProbeAnswered : ProbeFailed;
    });
    m_ = NewManager([](State) {}, std::make_shared<const System>(fm_.MakeSystem()));
  }
  // Connects, then arms as the window does after a connect.
  bool connect(bool kill_switch) {
    if (!m_->ConnectWith(kConf, {"203.0.113.5:443"}, kill_switch)) return false;
    m_->ArmStandby([] { return Duration(10s); },
                   [this](bool on) {
                     std::scoped_lock lock(mu_);
                     standby_calls_.push_back(on);
                   },
                   [this] { stale_ = true; });
    return true;
  }
  void TearDown() override {
    (void)m_->Disconnect();
    m_->WaitForMonitorTasksForTest();
  }
  std::vector<bool> calls() {
    std::scoped_lock lock(mu_);
    return standby_calls_;
  }
  size_t standbyOns() { return fm_.Count({"pkexec", StandbyHelperPath(), "on"}); }

  testkit::Sandbox box_;
  FakeMachine& fm_ = box_.Machine();
  std::atomic<bool> up_{true};
  std::atomic<bool> stale_{false};
  std::shared_ptr<Manager> m_;
  std::mutex mu_;  // guards standby_calls_
  std::vector<bool> standby_calls_;
};

TEST_F(StandbyEngineTest, ASilentServerStandsByAndAnAnswerEndsItTwice) {
  ASSERT_TRUE(connect(false));
  ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
  for (int outage = 1; outage <= 2; ++outage) {
    up_ = false;
    ASSERT_TRUE(testkit::Eventually([&] { return m_->Standby(); })) << outage;
    EXPECT_EQ(fm_.StandbyAddrs(), (std::vector<std::string>{"203.0.113.5"}));
    EXPECT_EQ(m_->Health(), HealthLost);
    // The fresh-port retry came first.
    EXPECT_GE(fm_.Rebinds(), outage);
    up_ = true;
    ASSERT_TRUE(testkit::Eventually([&] { return !m_->Standby() && m_->State() == Connected; }));
    EXPECT_TRUE(fm_.StandbyAddrs().empty());
  }
  EXPECT_FALSE(stale_);
  EXPECT_EQ(calls(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(StandbyEngineTest, TearingDownWhileStandingByEndsTheStandbyOnce) {
  ASSERT_TRUE(connect(false));
  ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
  up_ = false;
  ASSERT_TRUE(testkit::Eventually([&] { return m_->Standby(); }));
  ASSERT_TRUE(m_->Disconnect());
  ASSERT_TRUE(m_->Disconnect());
  EXPECT_FALSE(m_->Standby());
  EXPECT_EQ(calls(), (std::vector<bool>{true, false}));
}

TEST_F(StandbyEngineTest, AFailingOnIsUndoneAndTheSessionGivesUp) {
  fm_.Fail({"pkexec", StandbyHelperPath(), "on"}, 1);
  ASSERT_TRUE(connect(false));
  ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
  up_ = false;
  ASSERT_TRUE(testkit::Eventually([&] { return stale_.load(); }));
  EXPECT_GE(fm_.Count({"pkexec", StandbyHelperPath(), "off"}), 1u);
  EXPECT_FALSE(m_->Standby());
  EXPECT_TRUE(calls().empty());
}

TEST_F(StandbyEngineTest, TheKillSwitchHoldsInsteadAndKeepsRebinding) {
  ASSERT_TRUE(connect(true));
  ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
  up_ = false;
  ASSERT_TRUE(testkit::Eventually([&] { return m_->Held(); }));
  int at_hold = fm_.Rebinds();
  // The schedule goes on while held: 20 s, then 40 s later.
  ASSERT_TRUE(testkit::Eventually([&] { return fm_.Rebinds() >= at_hold + 2; }));
  EXPECT_TRUE(fm_.BlockInForce());
  up_ = true;
  ASSERT_TRUE(testkit::Eventually([&] { return !m_->Held() && m_->State() == Connected; }));
  EXPECT_EQ(standbyOns(), 0u);
  EXPECT_FALSE(m_->Standby());
  EXPECT_FALSE(stale_);
  EXPECT_TRUE(calls().empty());
}

TEST_F(StandbyEngineTest, NoStandbyWithoutAnAddressThatAnswered) {
  // No TCP probe ever answered: no address to keep, so no standby.
  up_ = false;
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{true, ""}; });
  ASSERT_TRUE(connect(false));
  ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  ASSERT_TRUE(testkit::Eventually([&] { return stale_.load(); }));
  EXPECT_EQ(standbyOns(), 0u);
}

}  // namespace
}  // namespace quarn::vpn
