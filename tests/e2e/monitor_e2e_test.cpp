// The engine's monitor and the in-tunnel probe against the real WireGuard server of the
// harness: the server is silenced by dropping its UDP in the server namespace.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "kit/kit.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/tunnelprobe.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

template <class F>
bool waitFor(F done, std::chrono::seconds limit) {
  auto end = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// The server's WireGuard port dropped in the server namespace.
class ServerSilence : public ServerDrop {
 public:
  ServerSilence() : ServerDrop({"udp", "dport", std::to_string(Get().wgPort)}) {}
};

class MonitorE2E : public EngineE2E {
 protected:
  std::vector<std::string> probes() const { return {Get().serverTunnel + ":7070"}; }
};

TEST_F(MonitorE2E, AFirstConnectToASilentServerIsGivenUp) {
  ServerSilence silence;
  ASSERT_TRUE(silence.Ok());
  std::mutex mu;  // guards the records below
  std::vector<std::pair<double, bool>> slow;
  std::atomic<bool> failed{false};
  double failed_at = 0;
  auto start = SteadyClock::now();
  engine_ = vpn::NewManager(nullptr);
  engine_->SetConnectCallbacks(
      [&](bool on) {
        std::scoped_lock lock(mu);
        slow.emplace_back(secondsSince(start), on);
      },
      [&] {
        {
          std::scoped_lock lock(mu);
          failed_at = secondsSince(start);
        }
        failed = true;
      });
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes(), false));
  ASSERT_TRUE(waitFor([&] { return failed.load(); }, 60s));
  std::scoped_lock lock(mu);
  // The connect's own clearing, slow at 10 s, and its end at the give-up.
  ASSERT_EQ(slow.size(), 3u) << "the give-up came at " << failed_at << " s";
  EXPECT_FALSE(slow[0].second);
  EXPECT_TRUE(slow[1].second);
  EXPECT_FALSE(slow[2].second);
  // The engine starts its connect clock after the call and before the clearing, whose mark
  // is sent once the start lets go of its locks, which a loaded machine may delay. So
  // each mark is no earlier than its time after the call, and no later than its time plus
  // one cycle (a 4 s probe and a 2 s wait) after the clearing.
  const double slow_after = slow[1].first - slow[0].first;
  const double given_up_after = slow[2].first - slow[0].first;
  std::printf("first connect: slow after %.1f s, given up after %.1f s (failed at %.1f s)\n",
              slow_after, given_up_after, failed_at);
  EXPECT_GE(slow[1].first, 10.0);
  EXPECT_LT(slow_after, 17.0);
  EXPECT_GE(slow[2].first, 20.0);
  EXPECT_LT(given_up_after, 27.0);
  EXPECT_GE(failed_at, slow[2].first);
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_EQ(engine_->Failure(), vpn::FailureServerUnavailable);
  EXPECT_FALSE(core::Exists("/sys/class/net/quarn"));
}

TEST_F(MonitorE2E, ASilentServerIsReportedLostAndConnectedAgainWhenItAnswers) {
  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes(), false));
  ASSERT_TRUE(waitFor([&] { return engine_->State() == vpn::Connected; }, 20s));

  // The drop takes hold somewhere within the command that sets it: the least time counts
  // from its end, the most from its start.
  auto silencing = SteadyClock::now();
  ServerSilence silence;
  ASSERT_TRUE(silence.Ok());
  auto silent_at = SteadyClock::now();
  ASSERT_TRUE(waitFor([&] { return engine_->State() != vpn::Connected; }, 40s));
  double lost = secondsSince(silent_at);
  double lost_at_most = secondsSince(silencing);
  EXPECT_EQ(engine_->State(), vpn::Connecting);
  EXPECT_EQ(engine_->Health(), vpn::HealthLost);

  silence.Lift();
  auto back_at = SteadyClock::now();
  ASSERT_TRUE(waitFor([&] { return engine_->State() == vpn::Connected; }, 40s));
  double back = secondsSince(back_at);
  std::printf("server silent: lost after %.1f s, connected again %.1f s after it answers\n", lost,
              back);
  // Healthy probes every 6 s, failing ones a 4 s time-out plus 2 s, and the 6 s display
  // debounce: at least the debounce, at most one healthy wait and three failing cycles.
  EXPECT_GE(lost_at_most, 6.0);
  EXPECT_LE(lost, 22.0);
  // One failing cycle plus WireGuard's handshake retry.
  EXPECT_LE(back, 14.0);
  EXPECT_EQ(engine_->Health(), vpn::HealthGood);
}

TEST_F(MonitorE2E, TheInTunnelProbeThroughTheRealTunnel) {
  const Harness& h = Get();
  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes(), false));
  ASSERT_TRUE(waitFor([&] { return engine_->State() == vpn::Connected; }, 20s));
  auto targets = vpn::tunnelProbeTargets(ClientConf());
  ASSERT_EQ(targets.targets, std::vector<std::string>{h.serverTunnel + ":53"});
  ASSERT_EQ(targets.local, h.clientTunnel);
  Context bg = Context::Background();

  EXPECT_EQ(vpn::probeTunnelDNS(bg, targets.targets, targets.local), vpn::ProbeAnswered);
  // Nothing listens on this port: the server's refusal comes back through the tunnel,
  // and the resolver beside it still answers.
  EXPECT_EQ(vpn::dnsAsk(bg, h.serverTunnel + ":54", targets.local), vpn::ProbeAnswered);
  EXPECT_EQ(
      vpn::probeTunnelDNS(bg, {h.serverTunnel + ":54", h.serverTunnel + ":53"}, targets.local),
      vpn::ProbeAnswered);
  // A source other than the tunnel's own address proves nothing.
  EXPECT_EQ(vpn::dnsAsk(bg, h.serverTunnel + ":53", h.clientOutside), vpn::ProbeUnknown);
  {
    ServerSilence silence;
    ASSERT_TRUE(silence.Ok());
    auto start = SteadyClock::now();
    EXPECT_EQ(vpn::probeTunnelDNS(bg, targets.targets, targets.local), vpn::ProbeFailed);
    EXPECT_GE(secondsSince(start), 5.9);  // two tries of 3 s
  }
  ASSERT_TRUE(engine_->Disconnect());
  // Without the tunnel device nothing can go through it, and nothing goes another way.
  EXPECT_EQ(vpn::probeTunnelDNS(bg, targets.targets, targets.local), vpn::ProbeFailed);
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

}  // namespace
}  // namespace quarn::e2e
