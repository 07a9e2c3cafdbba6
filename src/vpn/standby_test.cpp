// Standby, rebind and hold: the pure rules, and the engine in virtual time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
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
  // The standby's notice goes out after its state: the teardown follows the notice.
  ASSERT_TRUE(testkit::Eventually([&] { return m_->Standby() && calls().size() == 1; }));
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

// An engine whose server follows a script of virtual time, with the time of every probe
// and every rebind (with the reason it was logged with) recorded. The fake clock runs
// ahead on its own, so the script is anchored in the engine's own moments, never in a
// reading of the test thread.
class ScriptedServerTest : public ::testing::Test {
 protected:
  struct Rebind {
    Duration at;  // since `origin`
    std::string reason;
  };

  void SetUp() override {
    fm_.SetHelper(FakeMachine::Helper::Standby, true);
    fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
    fm_.SetHelper(FakeMachine::Helper::KillSwitchOff, true);
    sys_ = fm_.MakeSystem();
    sys_.tcpReach = [this](const Context&, const std::vector<std::string>& targets) {
      TimePoint t = fm_.Clock().Monotonic();
      std::string addr;
      {
        std::scoped_lock lock(mu_);
        if (!targets.empty()) addr = targets.front();
        probes_.push_back(t);
        if (sequence_) {
          if (next_ >= sequence_->size()) return Reach{};
          return Reach{true, (*sequence_)[next_++]};
        }
      }
      return answers(t, true) ? Reach{true, addr} : Reach{};
    };
    sys_.probeTunnelDNS = [this](const Context&, const std::vector<std::string>&,
                                 const std::string&) {
      return answers(fm_.Clock().Monotonic()) ? ProbeAnswered : ProbeFailed;
    };
    // A user who keeps sending, 1000 bytes a second; what comes back follows the server.
    sys_.tunnelCounters = [this] {
      TimePoint t = fm_.Clock().Monotonic();
      auto tx = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
      bool up = answers(t);
      std::scoped_lock lock(mu_);
      if (up) rx_ = tx;
      return Counters{rx_, tx, true};
    };
    auto route = sys_.routeKey;
    sys_.routeKey = [this, route] {
      std::scoped_lock lock(mu_);
      return route_ ? route_(fm_.Clock().Monotonic()) : route();
    };
    auto run = sys_.runCommand;
    sys_.runCommand = [this, run](const std::string& program, const Argv& args,
                                  const std::optional<std::string>& input) {
      if (args.size() == 2 && args[0] == StandbyHelperPath() && args[1] == "rebind") {
        // The engine logs the reason just before it runs the helper.
        std::string reason;
        for (const std::string& line : log_.Lines()) {
          if (auto at = line.find(": rebinding the tunnel"); at != std::string::npos) {
            auto from = line.find("[quarn] ");
            reason = line.substr(from + 8, at - from - 8);
          }
        }
        std::scoped_lock lock(mu_);
        rebinds_.push_back({fm_.Clock().Monotonic() - origin_.value_or(TimePoint{}), reason});
      }
      return run(program, args, input);
    };
    m_ = NewManager([](State) {}, std::make_shared<const System>(sys_));
  }
  void TearDown() override {
    if (!m_) return;
    (void)m_->Disconnect();
    m_->WaitForMonitorTasksForTest();
  }

  // Whether the server answers at `t`: while no script runs, or as `script_` says of
  // the time since the script began. The script begins at the first probe after
  // `Begin`, so its times fall on the monitor's own cycles.
  bool answers(TimePoint t, bool probe = false) {
    std::scoped_lock lock(mu_);
    if (!script_) return true;
    if (!origin_ && probe) origin_ = t;
    return script_(origin_ ? t - *origin_ : Duration::zero());
  }
  void Begin(std::function<bool(Duration)> script) {
    std::scoped_lock lock(mu_);
    script_ = std::move(script);
  }
  // Waits until the monitor has probed `d` after the script began.
  bool ProbedPast(Duration d) {
    return testkit::Eventually([&] {
      std::scoped_lock lock(mu_);
      return origin_ && !probes_.empty() && probes_.back() - *origin_ >= d;
    });
  }
  std::vector<Duration> RebindsFor(const std::string& reason) {
    std::scoped_lock lock(mu_);
    std::vector<Duration> out;
    for (const Rebind& r : rebinds_) {
      if (r.reason == reason) out.push_back(r.at);
    }
    return out;
  }
  // The probes since the script began.
  std::vector<Duration> Probes() {
    std::scoped_lock lock(mu_);
    std::vector<Duration> out;
    for (TimePoint t : probes_) {
      if (origin_ && t >= *origin_) out.push_back(t - *origin_);
    }
    return out;
  }

  core::LogCapture log_;
  testkit::Sandbox box_;
  FakeMachine& fm_ = box_.Machine();
  System sys_;
  std::shared_ptr<Manager> m_;
  std::mutex mu_;  // guards the script and the records below
  std::function<bool(Duration)> script_;
  std::function<std::string(TimePoint)> route_;
  std::optional<TimePoint> origin_;
  std::optional<std::vector<std::string>> sequence_;  // the addresses that answer, in turn
  size_t next_ = 0;
  uint64_t rx_ = 0;
  std::vector<TimePoint> probes_;
  std::vector<Rebind> rebinds_;
};

// Two quiet stretches of 20 s with 20 s of answers between: one silent rebind in each,
// at the first check 10 s or more into it; none without a consumer watch.
TEST_F(ScriptedServerTest, TheSilentRebindComesOncePerQuietStretchAfterTenSeconds) {
  for (bool watched : {true, false}) {
    SCOPED_TRACE(watched ? "consumer watch" : "no consumer watch");
    ASSERT_TRUE(m_->ConnectWith(kConf, {"203.0.113.5:443"}, false));
    ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
    if (watched) m_->ArmConsumerStaleGuard([] { return Duration(1h); }, [] {});
    Begin([](Duration d) { return d >= 60s || (d >= 20s && d < 40s); });
    ASSERT_TRUE(ProbedPast(70s));
    std::vector<Duration> quiet = RebindsFor("the server is quiet");
    ASSERT_TRUE(m_->Disconnect());
    m_->WaitForMonitorTasksForTest();
    if (!watched) {
      EXPECT_TRUE(quiet.empty());
      continue;
    }
    // The first stretch begins with the first probe of the script or, when the script
    // began within that cycle, with the next one; the second with the first failing
    // probe after 40 s. Failing cycles are 2 s apart.
    ASSERT_EQ(quiet.size(), 2u);
    EXPECT_GE(quiet[0], 10s);
    EXPECT_LE(quiet[0], 12s);
    std::optional<Duration> second;
    for (Duration p : Probes()) {
      if (p >= 40s) {
        second = p;
        break;
      }
    }
    ASSERT_TRUE(second);
    EXPECT_EQ(quiet[1], *second + 10s);
    // The next round starts from a fresh script.
    std::scoped_lock lock(mu_);
    script_ = nullptr;
    origin_.reset();
    probes_.clear();
    rebinds_.clear();
  }
}

// The remembered probe addresses are the four newest that answered; one that answers
// again keeps its place. Standby sends exactly those to the helper.
TEST_F(ScriptedServerTest, StandbyKeepsTheFourNewestAnsweringAddresses) {
  struct Case {
    std::vector<std::string> answered;  // in turn, then the server is silent
    std::vector<std::string> kept;      // newest first
  };
  const Case cases[] = {
      {{"203.0.113.1:443", "203.0.113.2:443", "203.0.113.3:443", "203.0.113.4:443",
        "203.0.113.5:443"},
       {"203.0.113.5", "203.0.113.4", "203.0.113.3", "203.0.113.2"}},
      {{"203.0.113.1:443", "203.0.113.2:443", "203.0.113.1:443", "203.0.113.3:443"},
       {"203.0.113.3", "203.0.113.2", "203.0.113.1"}},
      {{"203.0.113.1:443", "203.0.113.2:443", "203.0.113.3:443", "203.0.113.4:443",
        "203.0.113.2:443", "203.0.113.6:443"},
       {"203.0.113.6", "203.0.113.4", "203.0.113.3", "203.0.113.2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.answered));
    // Until the sequence begins the first address answers.
    ASSERT_TRUE(m_->ConnectWith(kConf, {c.answered.front()}, false));
    ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
    m_->ArmStandby([] { return Duration(10s); }, [](bool) {}, [] {});
    {
      std::scoped_lock lock(mu_);
      sequence_ = c.answered;
      next_ = 0;
    }
    // Silent once the sequence is used up: the probes and the in-tunnel question fail.
    Begin([this](Duration) { return next_ < sequence_->size(); });
    ASSERT_TRUE(testkit::Eventually([&] { return m_->Standby(); }));
    EXPECT_EQ(fm_.StandbyAddrs(), c.kept);
    ASSERT_TRUE(m_->Disconnect());
    m_->WaitForMonitorTasksForTest();
    std::scoped_lock lock(mu_);
    script_ = nullptr;
    sequence_.reset();
    origin_.reset();
  }
}

// A change of network while standing by or held starts the rebind schedule again at
// 20 s, and standing by it brings the probes back to every 2 s.
TEST_F(ScriptedServerTest, ANetworkChangeRestartsTheRebindScheduleAndThePause) {
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "held" : "standing by");
    ASSERT_TRUE(m_->ConnectWith(kConf, {"203.0.113.5:443"}, kill_switch));
    ASSERT_TRUE(testkit::Eventually([&] { return m_->State() == Connected; }));
    m_->ArmStandby([] { return Duration(10s); }, [](bool) {}, [] {});
    // From the first scheduled rebind: the network changes 130 s later, the server
    // answers again after 200 s.
    auto anchor = [this]() -> std::optional<Duration> {
      for (const Rebind& r : rebinds_) {
        if (r.reason == "standing by") return r.at;
      }
      return std::nullopt;
    };
    {
      std::scoped_lock lock(mu_);
      route_ = [this, anchor](TimePoint t) -> std::string {
        auto a = anchor();
        return a && origin_ && t - *origin_ >= *a + 130s ? "wlan0@0201A8C0" : "eth0@0101A8C0";
      };
    }
    Begin([this, anchor](Duration d) {
      auto a = anchor();
      return a && d >= *a + 200s;
    });
    ASSERT_TRUE(testkit::Eventually([&] {
      std::scoped_lock lock(mu_);
      auto a = anchor();
      return a && !probes_.empty() && probes_.back() - *origin_ >= *a + 210s;
    }));
    EXPECT_EQ(m_->Standby(), false);
    std::vector<Duration> rebinds = RebindsFor("standing by");
    std::vector<Duration> probes = Probes();
    ASSERT_TRUE(m_->Disconnect());
    m_->WaitForMonitorTasksForTest();
    ASSERT_FALSE(rebinds.empty());
    const Duration a = rebinds[0];
    // The change is seen by the first probe 130 s or more after the anchor.
    auto change =
        std::find_if(probes.begin(), probes.end(), [&](Duration p) { return p >= a + 130s; });
    ASSERT_NE(change, probes.end());
    const Duration c = *change;
    // On the old schedule the rebinds fall 40 and 120 s after the first, then at 280 s;
    // from the change they fall 20 and 60 s after it.
    std::vector<Duration> after;
    for (Duration r : rebinds) {
      if (r > c && r < a + 200s) after.push_back(r);
    }
    ASSERT_EQ(after.size(), 2u) << testing::PrintToString(rebinds.size());
    EXPECT_EQ(after[0] - c, 20s);
    EXPECT_EQ(after[1] - c, 60s);
    if (!kill_switch) {
      // Standing by for more than 120 s the probes were 10 s apart; after the change 2 s.
      EXPECT_EQ(*change - *(change - 1), 10s);
      EXPECT_EQ(*(change + 1) - *change, 2s);
    }
    std::scoped_lock lock(mu_);
    script_ = nullptr;
    route_ = nullptr;
    origin_.reset();
    probes_.clear();
    rebinds_.clear();
  }
}

}  // namespace
}  // namespace quarn::vpn
