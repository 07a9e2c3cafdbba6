// The monitor as the engine runs it: its own task, in virtual time.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "kit/kit.hpp"
#include "kit/sandbox.hpp"
#include "vpn/errors.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/samples_test.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// Stops one thread at a point until the test lets it go on.
class Gate {
 public:
  // Waits at the gate, once: later calls pass.
  void pause() {
    std::unique_lock lock(mu_);
    if (used_) return;
    used_ = paused_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return released_; });
  }
  bool waitPaused() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [this] { return paused_; });
  }
  void release() {
    std::scoped_lock lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool used_ = false, paused_ = false, released_ = false;
};

class MonitorEngineTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> make() { return make(fm_.MakeSystem()); }
  std::shared_ptr<Manager> make(System sys) {
    return NewManager(
        [this](State s) {
          if (on_state_) on_state_(s);
          std::scoped_lock lock(mu_);
          states_.push_back(s);
        },
        std::make_shared<const System>(std::move(sys)));
  }
  std::vector<State> states() {
    std::scoped_lock lock(mu_);
    return states_;
  }
  void clearStates() {
    std::scoped_lock lock(mu_);
    states_.clear();
  }
  // The commands after the last start.
  std::vector<Argv> afterLastStart() {
    auto cmds = fm_.Commands();
    for (size_t i = cmds.size(); i-- > 0;) {
      if (cmds[i].size() > 2 && cmds[i][1] == "awg-quick" && cmds[i][2] == "up") {
        return {cmds.begin() + static_cast<long>(i) + 1, cmds.end()};
      }
    }
    return cmds;
  }

  int seconds() {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(fm_.Clock().Monotonic() - start_).count());
  }

  testkit::Sandbox box_;
  testkit::TempHome& home_ = box_.Home();
  FakeMachine& fm_ = box_.Machine();
  TimePoint start_;
  std::mutex mu_;  // guards the records below
  std::vector<State> states_;
  std::vector<std::pair<int, bool>> slow_;
  std::atomic<bool> failed_{false};
  std::function<void(State)> on_state_;  // runs in the state callback before the record
};

TEST_F(MonitorEngineTest, AFirstConnectThatNeverAnswersEndsInTheFailure) {
  // Virtual time runs as fast as the monitor sleeps: its probes wait for the start to
  // return, so the start's own clearing, which comes as the start ends, is seen first.
  std::promise<void> returned;
  std::shared_future<void> start_returned = returned.get_future().share();
  fm_.SetTcpReach([start_returned](const Context&, const std::vector<std::string>&) {
    start_returned.wait();
    return Reach{};
  });
  auto m = make();
  m->SetConnectCallbacks(
      [this](bool on) {
        std::scoped_lock lock(mu_);
        slow_.emplace_back(seconds(), on);
      },
      [this] { failed_ = true; });
  start_ = fm_.Clock().Monotonic();
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  returned.set_value();
  ASSERT_TRUE(testkit::Eventually([&] { return failed_.load(); }));
  EXPECT_EQ(m->State(), Disconnected);
  EXPECT_EQ(m->Failure(), FailureServerUnavailable);
  EXPECT_FALSE(fm_.InterfaceUp());
  std::scoped_lock lock(mu_);
  // The connect's own clearing, then slow at 10 s and its end at the give-up.
  EXPECT_EQ(slow_, (std::vector<std::pair<int, bool>>{{0, false}, {10, true}, {20, false}}));
  EXPECT_EQ(states_.back(), Disconnected);
}

// A give-up whose teardown fails says so: the tunnel may still be up.
TEST_F(MonitorEngineTest, AGiveUpWhoseTeardownFailsIsLogged) {
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  fm_.Fail({"pkexec", "awg-quick", "down"}, 1, 1);
  core::LogCapture log;
  auto m = make();
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  EXPECT_TRUE(testkit::Eventually([&] { return log.Contains("[quarn] ending the session: "); }));
  ASSERT_TRUE(m->Disconnect());
  // The monitor may still be on its way out of the give-up; it reads the fixture's clock.
  m->WaitForMonitorTasksForTest();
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
  ASSERT_TRUE(testkit::Eventually([&] { return disconnected.load(); }));
  EXPECT_TRUE(testkit::Eventually([&] { return !m->MonitorRunning(); }));
  EXPECT_EQ(m->State(), Disconnected);
  EXPECT_FALSE(failed_);  // the monitor ended without giving up as well
}

// An engine that ends joins its tasks: its monitor and data watch, asleep between
// cycles, leave no thread behind once the engine is gone.
TEST_F(MonitorEngineTest, AnEngineThatEndsJoinsItsMonitorAndDataWatch) {
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>& targets) {
    return Reach{true, targets.front()};
  });
  fm_.SetHTTPAnswer([](const Context&, const std::vector<std::string>&) { return true; });
  auto asleep = std::make_shared<std::atomic<int>>(0);
  System sys = fm_.MakeSystem();
  // Sleeps in real time until the session ends, so the tasks hold no engine meanwhile.
  sys.sleepCtx = [asleep](const Context& ctx, Duration) {
    ++*asleep;
    ctx.Wait();
    --*asleep;
    return false;
  };
  const int before = testkit::ThreadsInProcess();
  auto m = make(std::move(sys));
  m->SetDataProbe({"http://192.0.2.1/"});
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return asleep->load() == 2; }));
  EXPECT_EQ(testkit::ThreadsInProcess(), before + 2);
  m.reset();
  EXPECT_EQ(asleep->load(), 0);
  // A joined thread may stay listed in /proc for a moment after the join returns.
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ThreadsInProcess() == before; }))
      << testkit::ThreadsInProcess() << " threads, " << before << " before";
}

// Runs `f` on a thread of its own; false when it has not returned within 60 s (a
// deadlock: the thread is left behind).
bool returnsInTime(std::function<void()> f) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> returned = done->get_future();
  std::thread([f = std::move(f), done] {
    f();
    done->set_value();
  }).detach();
  return returned.wait_for(60s) == std::future_status::ready;
}

// Callbacks run with no engine lock held, so they may call back: a Disconnect from the
// start's own Connecting cancels it before its prompt, and one from the give-up's
// Disconnected or from the failure callback finds the session already ended.
TEST_F(MonitorEngineTest, AStateOrFailureCallbackMayDisconnect) {
  fm_.SetTcpReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
  struct Case {
    const char* name;
    State on;          // the state whose callback disconnects
    bool from_failed;  // the failure callback disconnects too
  };
  for (const Case& c : {Case{"Connecting of the start", Connecting, false},
                        Case{"Disconnected of the give-up", Disconnected, false},
                        Case{"the failure callback", Disconnected, true}}) {
    SCOPED_TRACE(c.name);
    fm_.ClearCommands();
    clearStates();
    auto m = make();
    std::weak_ptr<Manager> weak = m;
    auto down = std::make_shared<std::promise<Status>>();
    auto once = std::make_shared<std::atomic<bool>>(false);
    auto disconnect = [weak, down, once] {
      if (once->exchange(true)) return;
      if (auto self = weak.lock()) down->set_value(self->Disconnect());
    };
    if (!c.from_failed) {
      on_state_ = [c, disconnect](State s) {
        if (s == c.on) disconnect();
      };
    }
    m->SetConnectCallbacks(nullptr, [this, c, disconnect] {
      failed_ = true;
      if (c.from_failed) disconnect();
    });
    failed_ = false;
    auto first = std::make_shared<Status>();
    ASSERT_TRUE(returnsInTime([m, first] { *first = m->ConnectWith(kConf, {}, false); }));
    std::future<Status> asked = down->get_future();
    ASSERT_EQ(asked.wait_for(60s), std::future_status::ready) << "the callback never returned";
    EXPECT_TRUE(asked.get().has_value());
    m->WaitForMonitorTasksForTest();
    on_state_ = nullptr;
    EXPECT_EQ(m->State(), Disconnected);
    EXPECT_FALSE(fm_.InterfaceUp());
    EXPECT_EQ(states().back(), Disconnected);
    if (c.on == Connecting) {
      ASSERT_FALSE(first->has_value());
      EXPECT_TRUE(first->error().Is(kConnectCancelled)) << first->error().Text();
      EXPECT_EQ(fm_.Count({"pkexec", "awg-quick", "up"}), 0u);  // cancelled before its prompt
      EXPECT_FALSE(failed_);
    } else {
      EXPECT_TRUE(first->has_value());
      EXPECT_TRUE(failed_);
      EXPECT_EQ(m->Failure(), FailureServerUnavailable);
      EXPECT_EQ(fm_.Count({"pkexec", "awg-quick", "down"}), 1u);  // the give-up's alone
    }
  }
}

TEST_F(MonitorEngineTest, AHealthySessionIsConnectedAndAnEngineDroppedWhileWatchedEnds) {
  // Tells when the last holder of the engine's system (the task, at its very end) let
  // it go, so that the fake machine outlives it.
  struct Released {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto released = std::make_shared<Released>();
  struct Token {
    explicit Token(std::shared_ptr<Released> released) : r(std::move(released)) {}
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    std::shared_ptr<Released> r;
    ~Token() {
      std::scoped_lock lock(r->mu);
      r->done = true;
      r->cv.notify_all();
    }
  };
  System sys = fm_.MakeSystem();
  sys.now = [now = sys.now, token = std::make_shared<Token>(released)] { return now(); };
  auto m = make(std::move(sys));
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return m->State() == Connected; }));
  EXPECT_EQ(m->Health(), HealthGood);
  EXPECT_TRUE(m->EverConnected());
  std::weak_ptr<Manager> weak = m;
  m.reset();  // the monitor keeps cycling in virtual time; it must let the engine go
  std::unique_lock lock(released->mu);
  EXPECT_TRUE(released->cv.wait_for(lock, 10s, [&] { return released->done; }));
  EXPECT_TRUE(weak.expired());
}

TEST_F(MonitorEngineTest, DisconnectStopsTheMonitor) {
  auto m = make();
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return m->State() == Connected; }));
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

namespace quarn::vpn {
namespace {

// A cycle whose probe answered goes on while the session is taken down: what it found
// belongs to the ended session and changes nothing.
TEST_F(MonitorEngineTest, ACycleThatFinishesAfterDisconnectChangesNothing) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    std::atomic<bool> armed{false}, probed{false};
    System sys = fm_.MakeSystem();
    sys.tcpReach = [&, reach = sys.tcpReach](const Context& ctx,
                                             const std::vector<std::string>& targets) {
      Reach r = reach(ctx, targets);
      if (armed) probed = true;
      return r;
    };
    // The counters are read again right after the probe, past the cycle's own check
    // of its context.
    sys.tunnelCounters = [&, counters = sys.tunnelCounters] {
      if (probed.exchange(false)) gate.pause();
      return counters();
    };
    auto m = make(std::move(sys));
    ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
    ASSERT_TRUE(testkit::Eventually([&] { return m->State() == Connected; }));
    armed = true;
    ASSERT_TRUE(gate.waitPaused());
    ASSERT_TRUE(m->Disconnect());
    size_t seen = states().size();
    auto commands = fm_.Commands().size();
    gate.release();
    m->WaitForMonitorTasksForTest();
    EXPECT_EQ(m->State(), Disconnected);
    EXPECT_EQ(m->Health(), HealthUnknown);
    EXPECT_EQ(states().size(), seen);
    EXPECT_EQ(states().back(), Disconnected);
    EXPECT_EQ(fm_.Commands().size(), commands);
    clearStates();
  }
}

// The window paints the state its callback brings: one sent late from the monitor's
// task must not come after the teardown's.
TEST_F(MonitorEngineTest, TheLastStateCallbackCarriesTheStateTheEngineEndedIn) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Gate gate;
    auto test_thread = std::this_thread::get_id();
    on_state_ = [&](State s) {
      if (s == Connected && std::this_thread::get_id() != test_thread) gate.pause();
    };
    auto m = make();
    ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
    ASSERT_TRUE(gate.waitPaused());
    ASSERT_TRUE(m->Disconnect());
    gate.release();
    m->WaitForMonitorTasksForTest();
    on_state_ = nullptr;
    EXPECT_EQ(m->State(), Disconnected);
    EXPECT_EQ(states().back(), Disconnected);
    clearStates();
  }
}

// A first connect gives up while the user starts another: the give-up must neither
// take the new session down nor mark it failed, nor strip its kill switch.
TEST_F(MonitorEngineTest, AGiveUpRacingANewConnectLeavesTheNewSessionAlone) {
  struct Case {
    const char* name;
    bool in_down;  // paused in the give-up's down command, else just before the teardown
    bool kill_switch;
  };
  const Case cases[] = {
      {"before the teardown", false, false},
      {"before the teardown, kill switch", false, true},
      {"in the down command", true, false},
      {"in the down command, kill switch", true, true},
  };
  for (const Case& c : cases) {
    for (int round = 0; round < 10; ++round) {
      SCOPED_TRACE(testing::Message() << c.name << " round " << round);
      Gate gate;
      std::atomic<bool> answering{false};
      auto test_thread = std::this_thread::get_id();
      System sys = fm_.MakeSystem();
      sys.tcpReach = [&](const Context&, const std::vector<std::string>& targets) {
        return answering ? Reach{true, targets.front()} : Reach{};
      };
      sys.runCommand = [&, run = sys.runCommand](const std::string& program, const Argv& args,
                                                 const std::optional<std::string>& input) {
        if (c.in_down && std::this_thread::get_id() != test_thread && args.size() > 1 &&
            args[1] == "down") {
          gate.pause();
        }
        return run(program, args, input);
      };
      auto m = make(std::move(sys));
      failed_ = false;
      m->SetConnectCallbacks(
          [&](bool on) {
            if (!c.in_down && !on && std::this_thread::get_id() != test_thread) gate.pause();
          },
          [this] { failed_ = true; });
      ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
      ASSERT_TRUE(gate.waitPaused());
      // The new session's monitor is only marked, so that the old task's end is seen.
      m->MarkMonitorOnlyForTest();
      answering = true;
      Status connected;
      if (c.in_down) {
        // The give-up holds the interface; the connect waits for it on a thread.
        std::promise<pid_t> connecter;
        std::thread connect([&] {
          connecter.set_value(testkit::ThreadID());
          connected = m->ConnectWith(kConf, {}, c.kill_switch);
        });
        EXPECT_TRUE(testkit::UntilAsleep(connecter.get_future().get()));
        gate.release();
        connect.join();
      } else {
        connected = m->ConnectWith(kConf, {}, c.kill_switch);
        gate.release();
      }
      ASSERT_TRUE(connected);
      m->WaitForMonitorTasksForTest();
      EXPECT_EQ(m->State(), Connecting);
      EXPECT_EQ(m->Failure(), FailureNone);
      EXPECT_TRUE(fm_.InterfaceUp());
      EXPECT_TRUE(core::Exists(fm_.RuntimeDir() + "/quarn.conf"));
      EXPECT_EQ(m->KillSwitchHeld(), c.kill_switch);
      EXPECT_EQ(fm_.BlockInForce(), c.kill_switch);
      EXPECT_EQ(core::Exists(fm_.MarkerPath()), c.kill_switch);
      EXPECT_TRUE(afterLastStart().empty());
      if (!c.in_down) {
        EXPECT_FALSE(failed_);  // that give-up never happened
      }
      ASSERT_TRUE(m->Disconnect());
    }
  }
}

// The real engine's callback rule: a change of health alone calls again with the
// unchanged state; a step that changes nothing calls nothing.
TEST_F(MonitorEngineTest, AHealthChangeAloneCallsAgainWithTheSameState) {
  std::vector<std::pair<State, Health>> seen;
  std::weak_ptr<Manager> weak;
  on_state_ = [&](State s) {
    if (auto m = weak.lock()) seen.emplace_back(s, m->Health());
  };
  auto t0 = fm_.Clock().Monotonic();
  // Answers for the first 30 s; from 60 s on the machine has no default route.
  fm_.SetTcpReach([&](const Context&, const std::vector<std::string>& targets) {
    auto at = fm_.Clock().Monotonic() - t0;
    if (at >= 60s) fm_.SetNetwork("", "");
    return at < 30s ? Reach{true, targets.front()} : Reach{};
  });
  auto m = make();
  weak = m;
  ASSERT_TRUE(m->ConnectWith(kConf, {"198.51.100.1:443"}, false));
  ASSERT_TRUE(testkit::Eventually([&] { return fm_.Clock().Monotonic() - t0 >= 120s; }));
  ASSERT_TRUE(m->Disconnect());
  m->WaitForMonitorTasksForTest();
  on_state_ = nullptr;
  EXPECT_EQ(seen, (std::vector<std::pair<State, Health>>{
                      {Connecting, HealthUnknown},
                      {Connected, HealthGood},
                      {Connecting, HealthLost},       // 6 s into the failure
                      {Connecting, HealthNoNetwork},  // the same state, another health
                      {Disconnected, HealthUnknown},
                  }));
}

}  // namespace
}  // namespace quarn::vpn
