/*
 * Checks ReclaimTunnel against a scripted engine and a manual clock, so no real tunnel is
 * involved. Each test builds its own Fixture, sets the engine's fields, calls Switch or Handshake,
 * then reads what the engine and the clock recorded. Switch is judged by its result and the
 * recorded connects, Handshake by its result and the list of sleeps.
 */
#include "reclaim/engine_tunnel.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::reclaim {
namespace {

using namespace std::chrono_literals;

// An engine that only records connects and reports a state the test sets; the state may
// turn Connected after a number of looks.
class FakeEngine : public vpn::Engine {
 public:
  vpn::State State() const override {
    // Counting before comparing makes connected_after the number of looks that still say
    // Connecting: 0 connects on the first look, 4 on the fifth. The counter is mutable because
    // State is const.
    ++looks;
    return looks > connected_after ? vpn::State::Connected : vpn::State::Connecting;
  }
  vpn::Health Health() const override { return vpn::Health::HealthUnknown; }
  bool EverConnected() const override { return false; }
  bool Standby() const override { return false; }
  bool NoTraffic() const override { return false; }
  bool KillSwitchHeld() const override { return false; }
  bool XrayActive() const override { return false; }
  vpn::ConnectFailure Failure() const override { return vpn::ConnectFailure::FailureNone; }
  void SetFailure(vpn::ConnectFailure) override {}
  bool EngineAvailable() const override { return true; }
  void SetConnectCallbacks(std::function<void(bool)>, std::function<void()>) override {}
  void SetStuckCallback(std::function<void()>) override {}
  void SetNoTrafficCallback(std::function<void(bool)>) override {}
  void SetDataProbe(std::vector<std::string>) override {}
  Status ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                     bool kill_switch) override {
    // Switch calls ConnectWithin, which this class does not override; the tests rely on the base
    // class passing the call on to here.
    connects.push_back({std::string(conf), probes, kill_switch});
    return connect_result;
  }
  Status ConnectXray(const xray::Profile&, const std::string&, const std::vector<std::string>&,
                     bool) override {
    return Failf("not here");
  }
  Status Disconnect() override { return {}; }
  Status DisconnectKeepingBlock() override { return {}; }
  Status SetKillSwitch(bool) override { return {}; }
  void ArmStaleGuard(std::function<vpn::Duration()>, std::function<void()>) override {}
  void ArmConsumerStaleGuard(std::function<vpn::Duration()>, std::function<void()>) override {}
  void ArmStandby(std::function<vpn::Duration()>, std::function<void(bool)>,
                  std::function<void()>) override {}
  vpn::ExistingTunnel Existing() const override { return {}; }
  void Adopt(const std::vector<std::string>&, bool) override {}
  Status DropExisting() override { return {}; }
  void StartDropExisting(std::function<void(Status)>) override {}
  void WaitForDrop() const override {}

  struct Connect {
    std::string conf;
    std::vector<std::string> probes;
    bool kill_switch;
  };
  std::vector<Connect> connects;
  Status connect_result;
  int connected_after = 0;
  mutable std::atomic<int> looks{0};
};

struct Fixture {
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>();
  // Members initialize in declaration order, so engine and clock must stay above the tunnel that
  // takes them.
  ReclaimTunnel tunnel{engine, {"10.8.0.1:8080", "10.8.0.1:53"}, clock};
};

TEST(ReclaimTunnel, SwitchConnectsWithoutTheKillSwitchOnTheGatewayProbes) {
  Fixture f;
  ASSERT_TRUE(f.tunnel.Switch(Context::Background(), "[Interface]\n").has_value());
  ASSERT_EQ(f.engine->connects.size(), 1u);
  EXPECT_EQ(f.engine->connects[0].conf, "[Interface]\n");
  EXPECT_EQ(f.engine->connects[0].probes,
            (std::vector<std::string>{"10.8.0.1:8080", "10.8.0.1:53"}));
  EXPECT_FALSE(f.engine->connects[0].kill_switch);

  // The context is still live here, so Switch hands back the engine's own error.
  f.engine->connect_result = Failf("vpn: up failed");
  auto failed = f.tunnel.Switch(Context::Background(), "x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Text(), "vpn: up failed");
}

TEST(ReclaimTunnel, SwitchOnAnEndedContextConnectsNothing) {
  Fixture f;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  auto r = f.tunnel.Switch(ctx, "x");
  ASSERT_FALSE(r.has_value());
  // Once the context has ended, Switch puts its error in place of the engine's, so the caller sees
  // a cancel.
  EXPECT_TRUE(r.error().Is(kCanceled));
  EXPECT_TRUE(f.engine->connects.empty());
}

TEST(ReclaimTunnel, HandshakeLooksEveryQuarterSecond) {
  struct Case {
    std::string name;
    int connected_after;
    std::chrono::nanoseconds within;
    bool want;
    size_t sleeps;
  };
  // Handshake looks before it sleeps, so connecting on look 5 costs 4 sleeps. 8 s in steps of 250
  // ms is 32 sleeps; 600 ms takes 250, 250 and the remaining 100, so 3.
  const std::vector<Case> cases = {
      {"connected already", 0, 8s, true, 0},
      {"connected on the fifth look", 4, 8s, true, 4},
      {"never within 8 s", 1000, 8s, false, 32},
      {"a wait that is not a multiple of the look", 1000, 600ms, false, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.engine->connected_after = c.connected_after;
    EXPECT_EQ(f.tunnel.Handshake(Context::Background(), c.within), c.want);
    auto sleeps = f.clock->Sleeps();
    EXPECT_EQ(sleeps.size(), c.sleeps);
    // The last sleep is left out because it may be cut to the time left. Writing i + 1 < size()
    // also keeps an empty list from wrapping around.
    for (size_t i = 0; i + 1 < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], 250ms);
  }
}

TEST(ReclaimTunnel, HandshakeEndsWithTheContext) {
  Fixture f;
  f.engine->connected_after = 1000;
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(f.tunnel.Handshake(ctx, 8s));
  // The state is looked at once, then the ended context stops the wait ahead of its first sleep.
  EXPECT_TRUE(f.clock->Sleeps().empty());
}

}  // namespace
}  // namespace quarn::reclaim
