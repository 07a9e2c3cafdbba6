// The monitor as the engine runs it: its own task, in virtual time.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/kit.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

constexpr const char* kConf =
    "[Interface]\n"
    "PrivateKey = cGxhY2Vob2xkZXIgcHJpdmF0ZSBrZXkgZm9yIHRlc3Q=\n"
    "Address = 192.0.2.2/32\n"
    "DNS = 192.0.2.1\n"
    "[Peer]\n"
    "PublicKey = cGxhY2Vob2xkZXIgcHVibGljIGtleSBmb3IgdGVzdHM=\n"
    "Endpoint = 198.51.100.1:51820\n"
    "AllowedIPs = 0.0.0.0/0\n";

// Waits (in real time) until `done` holds.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class MonitorEngineTest : public ::testing::Test {
 protected:
  MonitorEngineTest() : fm_(home_.Root()) {}
  std::shared_ptr<Manager> make() {
    return NewManager(
        [this](State s) {
          std::scoped_lock lock(mu_);
          states_.push_back(s);
        },
        std::make_shared<const System>(fm_.MakeSystem()));
  }
  int seconds() {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(fm_.Clock().Monotonic() - start_).count());
  }

  testkit::TempHome home_;
  FakeMachine fm_;
  TimePoint start_;
  std::mutex mu_;  // guards the records below
  std::vector<State> states_;
  std::vector<std::pair<int, bool>> slow_;
  std::atomic<bool> failed_{false};
};

TEST_F(MonitorEngineTest, AFirstConnectThatNeverAnswersEndsInTheFailure) {
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  auto m = make();
  m->SetConnectCallbacks(
      [this](bool on) {
        std::scoped_lock lock(mu_);
        slow_.emplace_back(seconds(), on);
      },
      [this] { failed_ = true; });
  start_ = fm_.Clock().Monotonic();
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(eventually([&] { return failed_.load(); }));
  EXPECT_EQ(m->State(), Disconnected);
  EXPECT_EQ(m->Failure(), FailureServerUnavailable);
  EXPECT_FALSE(fm_.InterfaceUp());
  std::scoped_lock lock(mu_);
  // The connect's own clearing, then slow at 10 s and its end at the give-up.
  EXPECT_EQ(slow_, (std::vector<std::pair<int, bool>>{{0, false}, {10, true}, {20, false}}));
  EXPECT_EQ(states_.back(), Disconnected);
}

TEST_F(MonitorEngineTest, ACallbackMayDisconnectFromTheMonitorsOwnTask) {
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  auto m = make();
  std::weak_ptr<Manager> weak = m;
  std::atomic<bool> disconnected{false};
  m->SetConnectCallbacks(
      [&](bool on) {
        if (!on) return;
        if (auto self = weak.lock()) disconnected = static_cast<bool>(self->Disconnect());
      },
      [this] { failed_ = true; });
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(eventually([&] { return disconnected.load(); }));
  EXPECT_TRUE(eventually([&] { return !m->MonitorRunning(); }));
  EXPECT_EQ(m->State(), Disconnected);
  EXPECT_FALSE(failed_);  // the monitor ended without giving up as well
}

TEST_F(MonitorEngineTest, AHealthySessionIsConnectedAndAnEngineDroppedWhileWatchedEnds) {
  auto m = make();
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(eventually([&] { return m->State() == Connected; }));
  EXPECT_EQ(m->Health(), HealthGood);
  EXPECT_TRUE(m->EverConnected());
  std::weak_ptr<Manager> weak = m;
  m.reset();  // the monitor keeps cycling in virtual time; it must let the engine go
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

TEST_F(MonitorEngineTest, DisconnectStopsTheMonitor) {
  auto m = make();
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(eventually([&] { return m->State() == Connected; }));
  ASSERT_TRUE(m->Disconnect());
  EXPECT_FALSE(m->MonitorRunning());
  EXPECT_EQ(m->State(), Disconnected);
  auto commands = fm_.Commands().size();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fm_.Commands().size(), commands);  // nothing runs after the teardown
  EXPECT_EQ(m->State(), Disconnected);
}

}  // namespace
}  // namespace quarn::vpn
