// Connected is what the tunnel itself shows: a probe answered through it, or beside it
// with a fresh proof from the tunnel (a handshake, an in-tunnel answer, bytes from the
// peer). And a tunnel whose device vanished is restarted. The real engine and its monitor
// on the fake machine, in virtual time.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"
#include "vpn/monitor.hpp"
#include "vpn/samples_test.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// A split profile: only 192.0.2.0/24 goes through the tunnel, with or without a name
// server inside it.
std::string splitConf(bool dns_inside) {
  return std::string(
             "[Interface]\nPrivateKey = cGxhY2Vob2xkZXIgcHJpdmF0ZSBrZXkgZm9yIHRlc3Q=\n"
             "Address = 192.0.2.2/32\n") +
         (dns_inside ? "DNS = 192.0.2.1\n" : "DNS = 203.0.113.53\n") +
         "\n[Peer]\nPublicKey = cGxhY2Vob2xkZXIgcHVibGljIGtleSBmb3IgdGVzdHM=\n"
         "Endpoint = 198.51.100.1:51820\nAllowedIPs = 192.0.2.0/24\n";
}

// Shortens the proof's freshness for one test.
class ScopedFreshness {
 public:
  explicit ScopedFreshness(Duration d) : saved_(std::exchange(CarryProofFresh(), d)) {}
  ~ScopedFreshness() { CarryProofFresh() = saved_; }
  ScopedFreshness(const ScopedFreshness&) = delete;
  ScopedFreshness& operator=(const ScopedFreshness&) = delete;

 private:
  Duration saved_;
};

constexpr const char* kBeside = "203.0.113.80:443";  // outside the split range
constexpr const char* kInside = "192.0.2.1:443";

class CarryTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> make(System sys) {
    return NewManager(
        [this](State s) {
          std::scoped_lock lock(mu_);
          states_.push_back(s);
        },
        std::make_shared<const System>(std::move(sys)));
  }
  bool everConnected() {
    std::scoped_lock lock(mu_);
    for (State s : states_) {
      if (s == Connected) return true;
    }
    return false;
  }
  // States seen after the first Connected.
  std::vector<State> afterConnected() {
    std::scoped_lock lock(mu_);
    for (size_t i = 0; i < states_.size(); ++i) {
      if (states_[i] == Connected)
        return {states_.begin() + static_cast<long>(i) + 1, states_.end()};
    }
    return {};
  }
  Duration since(TimePoint t) { return fm_.Clock().Monotonic() - t; }

  testkit::Sandbox box_;
  FakeMachine& fm_ = box_.Machine();
  std::mutex mu_;  // guards states_
  std::vector<State> states_;
};

TEST_F(CarryTest, AProbeAnsweredBesideTheTunnelNeedsAProofFromTheTunnel) {
  struct Case {
    const char* name;
    bool dns_inside;
    std::string target;
    std::optional<Duration> handshake;  // its age, none for no handshake
    ProbeResult in_tunnel;              // the in-tunnel probe's answer
    bool rx_rises;                      // the peer sends bytes through the tunnel
    bool connected;
  };
  const Case cases[] = {
      {"no handshake, no in-tunnel probe", false, kBeside, std::nullopt, ProbeUnknown, false,
       false},
      {"a stale handshake", false, kBeside, 200s, ProbeUnknown, false, false},
      {"the in-tunnel probe unanswered", true, kBeside, std::nullopt, ProbeFailed, false, false},
      {"a fresh handshake", false, kBeside, 5s, ProbeUnknown, false, true},
      {"the in-tunnel probe answered", true, kBeside, std::nullopt, ProbeAnswered, false, true},
      {"bytes from the peer", false, kBeside, std::nullopt, ProbeUnknown, true, true},
      {"the probe inside the range", false, kInside, std::nullopt, ProbeUnknown, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::scoped_lock lock(mu_);
      states_.clear();
    }
    std::atomic<uint64_t> rx{0};
    System sys = fm_.MakeSystem();
    sys.handshakeAge = [&c] { return c.handshake; };
    sys.probeTunnelDNS = [&c](const Context&, const std::vector<std::string>&, const std::string&) {
      return c.in_tunnel;
    };
    sys.tunnelCounters = [&] {
      if (c.rx_rises) rx += 100;
      return Counters{rx.load(), 0, true};
    };
    std::atomic<bool> failed{false};
    size_t nudges = fm_.Nudges().size();
    auto m = make(std::move(sys));
    m->SetConnectCallbacks(nullptr, [&] { failed = true; });
    ASSERT_TRUE(m->ConnectWith(splitConf(c.dns_inside), {c.target}, false));
    if (c.connected) {
      EXPECT_TRUE(testkit::Eventually([&] { return m->State() == Connected; }));
    } else {
      // The first connect takes the failure road: given up at its budget.
      ASSERT_TRUE(testkit::Eventually([&] { return failed.load(); }));
      EXPECT_FALSE(everConnected());
      EXPECT_EQ(m->Failure(), FailureServerUnavailable);
      if (!c.dns_inside) {
        // With nothing to ask inside, the monitor nudges the tunnel for a handshake.
        auto sent = fm_.Nudges();
        ASSERT_GT(sent.size(), nudges);
        EXPECT_EQ(sent.back(), "192.0.2.1:9");
      }
    }
    ASSERT_TRUE(m->Disconnect());
    m->WaitForMonitorTasksForTest();
  }
}

// A working split tunnel that carries no user traffic: the nudges keep WireGuard's
// session fresh, so a handshake comes at least every 2 minutes and it stays Connected.
// The control: once the peer stops answering, the handshake ages out and the session
// takes the failure road.
TEST_F(CarryTest, AQuietSplitTunnelStaysConnectedWhileThePeerAnswersItsNudges) {
  for (bool peer_goes_silent : {false, true}) {
    SCOPED_TRACE(peer_goes_silent ? "the peer goes silent" : "the peer answers");
    {
      std::scoped_lock lock(mu_);
      states_.clear();
    }
    fm_.ClearCommands();
    const TimePoint t0 = fm_.Clock().Monotonic();
    std::mutex hs_mu;
    std::optional<TimePoint> handshake;
    System sys = fm_.MakeSystem();
    auto answers = [&] { return !peer_goes_silent || since(t0) < 5min; };
    sys.handshakeAge = [&]() -> std::optional<Duration> {
      std::scoped_lock lock(hs_mu);
      if (!handshake) return std::nullopt;
      return fm_.Clock().Monotonic() - *handshake;
    };
    // WireGuard starts a handshake on a send when it has none or its session is two
    // minutes old.
    sys.nudgeTunnel = [&](const std::string&) {
      std::scoped_lock lock(hs_mu);
      TimePoint now = fm_.Clock().Monotonic();
      if (answers() && (!handshake || now - *handshake >= 120s)) handshake = now;
    };
    auto m = make(std::move(sys));
    ASSERT_TRUE(m->ConnectWith(splitConf(false), {kBeside}, false));
    // Virtual time runs on: what the session went through is in the recorded states.
    ASSERT_TRUE(testkit::Eventually([&] { return everConnected(); }));
    ASSERT_TRUE(testkit::Eventually([&] { return since(t0) >= 20min; }, 60s));
    ASSERT_TRUE(m->Disconnect());
    m->WaitForMonitorTasksForTest();
    std::vector<State> after = afterConnected();
    ASSERT_FALSE(after.empty());
    if (peer_goes_silent) {
      EXPECT_EQ(after.front(), Connecting);
      EXPECT_GE(fm_.Count({"pkexec", "awg-quick", "up"}), 2u) << "never restarted";
    } else {
      EXPECT_EQ(after, std::vector<State>{Disconnected});
      EXPECT_EQ(fm_.Count({"pkexec", "awg-quick", "up"}), 1u);
    }
  }
}

// A connected split tunnel whose in-tunnel probe goes unanswered leaves Connected and is
// restarted, though its probe beside the tunnel keeps answering.
TEST_F(CarryTest, ASplitTunnelWhoseServerFallsSilentIsRestarted) {
  const TimePoint t0 = fm_.Clock().Monotonic();
  std::atomic<bool> silent{false};
  std::atomic<int64_t> silent_at{0};
  std::atomic<int64_t> restarted_at{0};
  System sys = fm_.MakeSystem();
  sys.probeTunnelDNS = [&](const Context&, const std::vector<std::string>&, const std::string&) {
    if (!silent && since(t0) >= 60s) {
      silent_at = std::chrono::duration_cast<std::chrono::seconds>(since(t0)).count();
      silent = true;
    }
    return silent ? ProbeFailed : ProbeAnswered;
  };
  fm_.FailWhen([&](const Argv& line) -> std::optional<int> {
    if (silent && restarted_at == 0 && line.size() > 2 && line[1] == "awg-quick" &&
        line[2] == "up") {
      restarted_at = std::chrono::duration_cast<std::chrono::seconds>(since(t0)).count();
    }
    return std::nullopt;
  });
  ScopedFreshness fresh(20s);
  auto m = make(std::move(sys));
  ASSERT_TRUE(m->ConnectWith(splitConf(true), {kBeside}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return everConnected(); }));
  ASSERT_TRUE(testkit::Eventually([&] { return restarted_at.load() != 0; }));
  ASSERT_TRUE(m->Disconnect());
  m->WaitForMonitorTasksForTest();
  fm_.ClearFailures();
  std::vector<State> after = afterConnected();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.front(), Connecting);
  // 25 s of failure at the least; at the most the last answer's freshness, the display's
  // debounce, the 25 s and one reconnect spacing (an in-tunnel answer of the last minute
  // defers the first restart).
  int64_t took = restarted_at - silent_at;
  EXPECT_GE(took, 25);
  EXPECT_LE(took, 20 + 6 + 25 + 90 + 8);
}

// A tunnel whose interface vanished is restarted about 26 s later under a consumer
// watch, with or without the standby helper and under the kill switch: the in-tunnel
// probe that finds no device is no verdict, so nothing stands by, gives up or holds.
TEST_F(CarryTest, AVanishedInterfaceIsRestartedUnderEveryConsumerWatch) {
  struct Case {
    const char* name;
    bool standby_helper;
    bool kill_switch;
  };
  const Case cases[] = {
      {"standby helper", true, false},
      {"no standby helper", false, false},
      {"kill switch", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fm_.ClearCommands();
    fm_.ClearFailures();
    fm_.SetHelper(FakeMachine::Helper::Standby, c.standby_helper);
    fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
    fm_.SetHelper(FakeMachine::Helper::KillSwitchOff, true);
    fm_.SetProbeFailsWithoutInterface(true);
    std::optional<TimePoint> connected_at;
    std::atomic<bool> armed{false};
    std::atomic<int64_t> vanished_ms{-1};
    std::atomic<int64_t> restarted_ms{-1};
    std::atomic<bool> stood_by{false}, gave_up{false}, held{false};
    std::weak_ptr<Manager> weak;
    auto ms = [&] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(fm_.Clock().Monotonic() -
                                                                   *connected_at)
          .count();
    };
    System sys = fm_.MakeSystem();
    // A minute after the watch is armed, the interface goes in the middle of a probe.
    sys.tcpReach = [&, reach = sys.tcpReach](const Context& ctx,
                                             const std::vector<std::string>& targets) {
      if (armed && vanished_ms < 0 && ms() >= 60'000) {
        fm_.SetInterface(false);
        vanished_ms = ms();
      }
      return reach(ctx, targets);
    };
    fm_.FailWhen([&](const Argv& line) -> std::optional<int> {
      if (vanished_ms < 0 || restarted_ms >= 0) return std::nullopt;
      if (line.size() > 2 && line[1] == "awg-quick" && line[2] == "up") {
        restarted_ms = ms();
        if (auto m = weak.lock()) held = held || m->Held();
      }
      if (line.size() > 2 && line[1] == StandbyHelperPath() && line[2] == "on") stood_by = true;
      return std::nullopt;
    });
    auto m = make(std::move(sys));
    weak = m;
    ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, c.kill_switch));
    ASSERT_TRUE(testkit::Eventually([&] { return m->State() == Connected; }));
    connected_at = fm_.Clock().Monotonic();
    auto on_stale = [&] { gave_up = true; };
    if (c.standby_helper) {
      m->ArmStandby([] { return Duration(240s); }, [&](bool on) { stood_by = stood_by || on; },
                    on_stale);
    } else {
      m->ArmConsumerStaleGuard([] { return Duration(240s); }, on_stale);
    }
    armed = true;
    ASSERT_TRUE(testkit::Eventually([&] { return restarted_ms.load() >= 0; }))
        << "no restart; stood by " << stood_by << ", gave up " << gave_up;
    ASSERT_TRUE(testkit::Eventually([&] { return m->State() == Connected; }));
    ASSERT_TRUE(m->Disconnect());
    m->WaitForMonitorTasksForTest();
    double took = static_cast<double>(restarted_ms - vanished_ms) / 1000;
    EXPECT_GE(took, 25.0);
    EXPECT_LE(took, 28.0);
    EXPECT_FALSE(stood_by);
    EXPECT_FALSE(gave_up);
    EXPECT_FALSE(held);
    fm_.ClearFailures();
  }
}

}  // namespace
}  // namespace quarn::vpn
