// Tunnel operations that overlap: the real engine on a fake machine whose privileged
// commands take a while, and a second request at a random moment of a start. However
// the two meet, the state agrees with the interface and the second request wins, whether
// the engine can ask for the block table (as root) or must go by what its commands said
// (as a user).
//
// QUARN_OVERLAP_RUNS raises the number of runs (by hand: 1000).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/hooks.hpp"
#include "killswitch/hooks.hpp"
#include "kit/kit.hpp"
#include "kit/sandbox.hpp"
#include "vpn/errors.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/samples_test.hpp"
#include "vpn/tunnel.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

int OverlapRuns(int fallback) {
  const char* v = std::getenv("QUARN_OVERLAP_RUNS");
  int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

namespace {

using namespace std::chrono_literals;

// What overtakes the start.
enum class Second { Disconnect, KeepBlock, Connect, ConnectXray, KillSwitchOn, KillSwitchOff };
constexpr int kSeconds = 6;

const char* nameOf(Second s) {
  static const char* names[] = {"Disconnect",  "DisconnectKeepingBlock", "ConnectWith",
                                "ConnectXray", "SetKillSwitch(true)",    "SetKillSwitch(false)"};
  return names[static_cast<int>(s)];
}

// The second profile: another endpoint, so the running one can be told apart.
std::string otherConf() {
  std::string c = kConf;
  c.replace(c.find("198.51.100.1"), 12, "203.0.113.77");
  return c;
}

// How the first start's Xray helper fails.
enum class XrayFail { BeforeItsBlock, AfterItsBlock, PromptRefused, BlockNotLoaded };
constexpr int kXrayFails = 4;

const char* xrayFailName(XrayFail f) {
  static const char* names[] = {" before its block", " after its block", " in its prompt",
                                " with its block not in"};
  return names[static_cast<int>(f)];
}

// One per mode: the block table answers, or not.
struct Tally {
  int runs = 0;
  int cancelled = 0;  // the start returned kConnectCancelled
  int finished = 0;   // the start was done before the second request reached it
  int failed = 0;     // the start's own command failed
  // The first start's Xray helper lines that failed (the start then failed or was
  // overtaken), by how, without and with the kill switch.
  int xrayFailed[2][kXrayFails] = {};
  int markerBreaks = 0;  // runs whose marker and block disagreed
};

class OverlapTest : public ::testing::Test {
 protected:
  // One run: a start, and `second` at a random moment of it.
  void runOnce(unsigned seed, Tally (&tallies)[2]) {
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    const bool helper = pick(2) == 1;
    const bool ks = pick(2) == 1;
    const bool second_ks = pick(2) == 1;
    // Every other run cannot ask for the block table, as the engine run by a user.
    const bool asked = seed % 2 == 0;
    Tally& tally = tallies[asked ? 1 : 0];
    ++tally.runs;
    // A third of the starts go through Xray, whose helper fails in half of them, in one
    // of four ways; a sixth of the others fail.
    const bool first_xray = pick(3) == 0;
    const bool fail_up = pick(first_xray ? 2 : 6) == 0;
    auto xray_fail = static_cast<XrayFail>(pick(kXrayFails));
    // Unasked, the engine goes by the helper's status; under the kill switch the helper
    // fails with 1 only once its block is in.
    if (!asked && ks && xray_fail == XrayFail::BeforeItsBlock) {
      xray_fail = XrayFail::AfterItsBlock;
    }
    const Second second = static_cast<Second>(pick(kSeconds));
    const auto delay = std::chrono::microseconds(pick(2000));
    const unsigned slow_seed = rng();
    // Half the runs hold the start in a privileged line until the second request is
    // under way, so a loaded machine's late wake-ups cannot make every start end first.
    const bool hold = pick(2) == 1;
    // A fifth of the kill-switch installs asked second fail.
    const bool fail_install = second == Second::KillSwitchOn && pick(5) == 0;
    SCOPED_TRACE(::testing::Message()
                 << "seed " << seed << (asked ? "" : ", table unasked") << ": start "
                 << (first_xray ? "xray" : "awg") << " ks=" << ks << " helper=" << helper
                 << " fail=" << fail_up << (first_xray && fail_up ? xrayFailName(xray_fail) : "")
                 << ", then " << nameOf(second) << " ks=" << second_ks
                 << (fail_install ? " failing" : "")
                 << (hold ? " while the start is held, then " : " after ") << delay.count()
                 << " us");

    fm_.ClearFailures();
    fm_.SetXrayUpFailsAfterBlock(nullptr);
    fm_.SetHelper(FakeMachine::Helper::KillSwitch, helper);
    fm_.SetHelper(FakeMachine::Helper::Xray, true);
    fm_.SetBlockQueryable(asked);
    // Every privileged line takes up to 1.5 ms, the prompt included.
    auto slow_rng = std::make_shared<std::mt19937>(slow_seed);
    auto slow_mu = std::make_shared<std::mutex>();
    fm_.FailWhen([slow_rng, slow_mu](const Argv& line) -> std::optional<int> {
      if (line.empty() || line[0] != "pkexec") return std::nullopt;
      int us = 0;
      {
        std::scoped_lock lock(*slow_mu);
        us = std::uniform_int_distribution<int>(0, 1500)(*slow_rng);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(us));
      return std::nullopt;
    });
    auto connecting = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::promise<void>>();
    auto release = std::make_shared<std::promise<void>>();
    if (hold) {
      // The first privileged line after Connecting waits for the release.
      auto taken = std::make_shared<std::atomic<bool>>(false);
      std::shared_future<void> released = release->get_future().share();
      fm_.FailWhen([connecting, taken, held, released](const Argv& line) -> std::optional<int> {
        if (line.empty() || line[0] != "pkexec" || !*connecting || taken->exchange(true)) {
          return std::nullopt;
        }
        held->set_value();
        released.wait();
        return std::nullopt;
      });
    }
    // The first start's own thread, whose Xray helper line fails; the second's never does.
    auto first_thread = std::make_shared<std::atomic<std::thread::id>>();
    auto xray_failed = std::make_shared<std::atomic<bool>>(false);
    if (fail_up && first_xray) {
      if (xray_fail == XrayFail::AfterItsBlock) {
        fm_.SetXrayUpFailsAfterBlock([first_thread, xray_failed] {
          if (std::this_thread::get_id() != first_thread->load()) return false;
          *xray_failed = true;
          return true;
        });
      } else {
        const int status = xray_fail == XrayFail::PromptRefused    ? 126
                           : xray_fail == XrayFail::BlockNotLoaded ? xray::kHelperBlockNotLoaded
                                                                   : 1;
        fm_.FailWhen([first_thread, xray_failed, status](const Argv& line) -> std::optional<int> {
          if (line.size() < 3 || line[1] != XrayHelperPath() || line[2] != "up" ||
              std::this_thread::get_id() != first_thread->load()) {
            return std::nullopt;
          }
          *xray_failed = true;
          return status;
        });
      }
    }
    if (fail_up && !first_xray) {
      // The first profile's start fails; the second's never does.
      fm_.FailWhen([](const Argv& line) -> std::optional<int> {
        if (line.size() != 4 || line[1] != "awg-quick" || line[2] != "up") return std::nullopt;
        auto text = core::ReadFile(line[3]);
        if (!text || text->find("198.51.100.1") == std::string::npos) return std::nullopt;
        return 1;
      });
    }

    // The install lines of the second request's own thread fail.
    auto installer = std::make_shared<std::atomic<std::thread::id>>();
    if (fail_install) {
      fm_.FailWhen([installer](const Argv& line) -> std::optional<int> {
        if (std::this_thread::get_id() != installer->load() || line.size() < 2) {
          return std::nullopt;
        }
        const bool helper_on =
            line[1] == KillSwitchHelperPath() && line.size() > 2 && line[2] == "on";
        return helper_on || line[1] == "nft" ? std::optional<int>(1) : std::nullopt;
      });
    }
    auto engine = NewManager(
        [connecting](State s) {
          if (s == Connecting) *connecting = true;
        },
        std::make_shared<const System>(fm_.MakeSystem()));
    engine->MarkMonitorOnlyForTest();

    Status first;
    std::thread start([&] {
      *first_thread = std::this_thread::get_id();
      first = first_xray ? engine->ConnectXray(XraySample(), "t-first", {}, ks)
                         : engine->ConnectWith(kConf, {}, ks);
    });
    // The second request is asked once the start has begun.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!*connecting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (!*connecting) {
      start.join();
      FAIL() << "the start never reported Connecting";
    }
    if (hold && held->get_future().wait_for(10s) != std::future_status::ready) {
      release->set_value();
      start.join();
      FAIL() << "the start ran no privileged line after Connecting";
    }
    if (!hold) std::this_thread::sleep_for(delay);
    auto ask = [&]() -> Status {
      switch (second) {
        case Second::Disconnect:
          return engine->Disconnect();
        case Second::KeepBlock:
          return engine->DisconnectKeepingBlock();
        case Second::Connect:
          return engine->ConnectWith(otherConf(), {}, second_ks);
        case Second::ConnectXray:
          return engine->ConnectXray(XraySample(), "t-x", {}, second_ks);
        case Second::KillSwitchOn: {
          if (fail_install) *installer = std::this_thread::get_id();
          Status st = engine->SetKillSwitch(true);
          *installer = std::thread::id();
          return st;
        }
        case Second::KillSwitchOff:
          return engine->SetKillSwitch(false);
      }
      return {};
    };
    Status other;
    if (hold) {
      // The request is counted at once and then waits for the start, so it is asked
      // on its own thread; the start goes on a moment after it waits (or is through).
      std::promise<pid_t> asker;
      auto asked = std::async(std::launch::async, [&] {
        asker.set_value(testkit::ThreadID());
        return ask();
      });
      (void)testkit::UntilAsleep(asker.get_future().get());
      std::this_thread::sleep_for(delay);
      release->set_value();
      other = asked.get();
    } else {
      other = ask();
    }
    start.join();

    if (!first && first.error().Is(kConnectCancelled)) {
      ++tally.cancelled;
    } else if (first) {
      ++tally.finished;
    } else {
      ++tally.failed;
      EXPECT_TRUE(fail_up) << first.error().Text();
    }
    if (*xray_failed) ++tally.xrayFailed[ks ? 1 : 0][static_cast<int>(xray_fail)];
    if (!fail_install) {
      ASSERT_TRUE(other.has_value()) << other.error().Text();
    }

    const bool up = fm_.InterfaceUp();
    const std::string runtime = fm_.RuntimeDir() + "/quarn.conf";
    // The state agrees with the machine.
    EXPECT_EQ(engine->State() == Disconnected, !up);
    EXPECT_EQ(engine->XrayActive(), fm_.XrayUnitActive());
    if (!engine->XrayActive()) {
      EXPECT_EQ(core::Exists(runtime), up);
    }
    // A block in force is always marked, and a marker claims no block that is not there.
    const bool block = fm_.BlockInForce() || fm_.XrayBlock();
    const bool marked = BlockMarked(*CurrentSystem());
    EXPECT_EQ(marked, block);
    tally.markerBreaks += marked != block ? 1 : 0;
    // The flag tells the block in force.
    if (engine->State() != Disconnected) {
      EXPECT_EQ(engine->KillSwitchHeld(), block);
    } else if (engine->KillSwitchHeld()) {
      EXPECT_TRUE(block);
    }

    // The second request won.
    switch (second) {
      case Second::Disconnect:
        EXPECT_FALSE(up);
        EXPECT_FALSE(fm_.BlockInForce());
        EXPECT_FALSE(BlockMarked(*CurrentSystem()));
        EXPECT_FALSE(engine->KillSwitchHeld());
        break;
      case Second::KeepBlock:
        EXPECT_FALSE(up);
        break;
      case Second::Connect: {
        ASSERT_TRUE(up);
        EXPECT_FALSE(engine->XrayActive());
        auto text = core::ReadFile(runtime);
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find("203.0.113.77"), std::string::npos);
        EXPECT_EQ(engine->KillSwitchHeld(), second_ks);
        EXPECT_EQ(fm_.BlockInForce(), second_ks);
        break;
      }
      case Second::ConnectXray:
        ASSERT_TRUE(up);
        EXPECT_TRUE(engine->XrayActive());
        EXPECT_FALSE(core::Exists(runtime));
        EXPECT_EQ(fm_.XrayBlock(), second_ks);
        EXPECT_EQ(engine->KillSwitchHeld(), second_ks);
        break;
      case Second::KillSwitchOn:
        // A failed install leaves what held before, which the checks above cover. With
        // nothing running nothing changes: a block that a failed start left stays, with
        // its flag.
        if (!fail_install) {
          EXPECT_EQ(engine->KillSwitchHeld(), up || block);
          EXPECT_EQ(block, up || engine->KillSwitchHeld());
        }
        break;
      case Second::KillSwitchOff:
        EXPECT_FALSE(engine->KillSwitchHeld());
        EXPECT_FALSE(fm_.BlockInForce());
        break;
    }

    // The next run starts from a bare machine.
    fm_.ClearFailures();
    ASSERT_TRUE(engine->Disconnect().has_value());
    ASSERT_FALSE(fm_.InterfaceUp());
  }

  testkit::Sandbox box_;
  FakeMachine& fm_ = box_.Machine();
};

// The start waits in its privilege prompt while a disconnect, or the end of its
// context, comes; then the prompt is answered. The start takes down what came up and
// says it was cancelled; the disconnect returns after it, with the block removed.
TEST_F(OverlapTest, AStartOvertakenInItsPromptTakesItsTunnelDownAndSaysSo) {
  struct Case {
    const char* name;
    bool by_context;  // the start's context ends, no disconnect is asked
    int prompt;       // the prompt's exit status
  };
  for (const Case& c : {Case{"disconnect, prompt accepted", false, 0},
                        Case{"disconnect, prompt dismissed", false, 126},
                        Case{"context ends, prompt accepted", true, 0}}) {
    SCOPED_TRACE(c.name);
    fm_.ClearFailures();
    fm_.ClearCommands();
    std::promise<void> in_prompt;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    fm_.FailWhen([&, answered](const Argv& line) -> std::optional<int> {
      if (line.size() < 3 || line[1] != "awg-quick" || line[2] != "up") return std::nullopt;
      in_prompt.set_value();
      answered.wait();
      return c.prompt == 0 ? std::nullopt : std::optional<int>(c.prompt);
    });
    std::vector<State> seen;
    std::mutex seen_mu;
    auto engine = NewManager(
        [&](State st) {
          std::scoped_lock lock(seen_mu);
          seen.push_back(st);
        },
        std::make_shared<const System>(fm_.MakeSystem()));
    engine->MarkMonitorOnlyForTest();
    Context ctx = Context::Background().WithCancel();

    Status first;
    std::thread start([&] { first = engine->ConnectWithin(ctx, kConf, {}, true); });
    in_prompt.get_future().wait();
    EXPECT_EQ(engine->State(), Connecting);
    std::optional<std::future<Status>> down;
    if (c.by_context) {
      ctx.Cancel();
    } else {
      down = std::async(std::launch::async, [&] { return engine->Disconnect(); });
      // The disconnect waits for the start.
      EXPECT_EQ(down->wait_for(50ms), std::future_status::timeout);
    }
    answer.set_value();
    start.join();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().Is(kConnectCancelled)) << first.error().Text();
    if (down) {
      EXPECT_TRUE(down->get().has_value());
    }

    EXPECT_FALSE(fm_.InterfaceUp());
    EXPECT_EQ(engine->State(), Disconnected);
    EXPECT_EQ(fm_.Count({"pkexec", "awg-quick", "down"}), c.prompt == 0 ? 1u : 0u);
    EXPECT_EQ(seen, (std::vector<State>{Connecting, Disconnected}));
    // A disconnect removes the block; a start cancelled alone leaves it as it was.
    EXPECT_EQ(fm_.BlockInForce(), c.by_context);
    if (c.by_context) {
      ASSERT_TRUE(engine->Disconnect().has_value());
    }
  }
}

// Holds the first command line that `match` picks until `Release`.
class HeldLine {
 public:
  HeldLine(FakeMachine& fm, std::function<bool(const Argv&)> match) {
    std::shared_future<void> released = s_->release.get_future().share();
    fm.FailWhen([s = s_, match, released](const Argv& line) -> std::optional<int> {
      if (!match(line) || s->taken.exchange(true)) return std::nullopt;
      s->reached.set_value();
      released.wait();
      return std::nullopt;
    });
  }
  ~HeldLine() { Release(); }
  bool Reached() { return s_->reached.get_future().wait_for(30s) == std::future_status::ready; }
  void Release() {
    if (!s_->released.exchange(true)) s_->release.set_value();
  }

 private:
  struct Shared {
    std::atomic<bool> taken{false};
    std::atomic<bool> released{false};
    std::promise<void> reached;
    std::promise<void> release;
  };
  std::shared_ptr<Shared> s_ = std::make_shared<Shared>();
};

bool isUp(const Argv& line) { return line.size() > 2 && line[1] == "awg-quick" && line[2] == "up"; }

// A connect refused before anything runs is no request: the start held in its prompt
// is not cancelled, and the refusal does not wait for it.
TEST_F(OverlapTest, AConnectRefusedOutrightLeavesAHeldStartAlone) {
  xray::Profile invalid = XraySample();
  invalid.Address = "10.1.2.3";
  struct Case {
    const char* name;
    std::function<void(FakeMachine&)> arrange;
    std::function<Status(Manager&)> refused;
    const Sentinel* error;  // none: the profile's own error
  };
  const Case cases[] = {
      {"no awg-quick", [](FakeMachine& fm) { fm.SetEngineOnPath(false); },
       [](Manager& m) { return m.ConnectWith(kConf, {}, true); }, &kEngineMissing},
      {"a hook line", nullptr,
       [](Manager& m) { return m.ConnectWith(std::string(kConf) + "PostUp = id\n", {}, false); },
       &kScriptHook},
      {"an invalid Xray profile", nullptr,
       [&](Manager& m) { return m.ConnectXray(invalid, "t-x", {}, false); }, nullptr},
      {"no Xray helper", [](FakeMachine& fm) { fm.SetHelper(FakeMachine::Helper::Xray, false); },
       [](Manager& m) { return m.ConnectXray(XraySample(), "t-x", {}, false); },
       &kXrayHelperMissing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fm_.ClearFailures();
    fm_.SetEngineOnPath(true);
    fm_.SetHelper(FakeMachine::Helper::Xray, true);
    auto engine = NewManager(nullptr, std::make_shared<const System>(fm_.MakeSystem()));
    engine->MarkMonitorOnlyForTest();
    HeldLine prompt(fm_, isUp);
    Status first;
    std::thread start([&] { first = engine->ConnectWith(kConf, {}, false); });
    ASSERT_TRUE(prompt.Reached());
    if (c.arrange) c.arrange(fm_);
    auto refused = std::async(std::launch::async, [&] { return c.refused(*engine); });
    const bool at_once = refused.wait_for(30s) == std::future_status::ready;
    prompt.Release();
    start.join();
    EXPECT_TRUE(at_once) << "the refusal waited for the start";
    Status r = refused.get();
    ASSERT_FALSE(r.has_value());
    if (c.error != nullptr) {
      EXPECT_TRUE(r.error().Is(*c.error)) << r.error().Text();
    }
    EXPECT_TRUE(first.has_value()) << first.error().Text();
    EXPECT_EQ(engine->State(), Connecting);
    EXPECT_TRUE(fm_.InterfaceUp());
    fm_.SetEngineOnPath(true);
    fm_.SetHelper(FakeMachine::Helper::Xray, true);
    ASSERT_TRUE(engine->Disconnect().has_value());
  }
}

// A start overtaken while it looks its endpoint up, before the up command: the hook line
// it prepared never ran, so it leaves no marker of a block nothing installed; a block
// loaded by nft, or one kept from the session before, stays marked.
TEST_F(OverlapTest, AStartOvertakenInItsKillSwitchPreparationLeavesNoMarkerWithoutABlock) {
  std::string named = kConf;
  named.replace(named.find("198.51.100.1:51820"), 18, "vpn.example:51820");
  struct Case {
    const char* name;
    bool helper;
    bool block_before;  // a kill-switch session ran before and its block was kept
    bool block_after;
  };
  for (const Case& c :
       {Case{"helper, hook line only", true, false, false}, Case{"nft, loaded", false, false, true},
        Case{"helper, block kept from before", true, true, true}}) {
    SCOPED_TRACE(c.name);
    fm_.SetHelper(FakeMachine::Helper::KillSwitch, c.helper);
    auto engine = NewManager(nullptr, std::make_shared<const System>(fm_.MakeSystem()));
    engine->MarkMonitorOnlyForTest();
    if (c.block_before) {
      ASSERT_TRUE(engine->ConnectWith(kConf, {}, true).has_value());
    }
    std::promise<void> asked;
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    Override<decltype(killswitch::Hooks::lookupIP)> dns{
        killswitch::hooks().lookupIP,
        [&](const Context&, const std::string&) -> Result<std::vector<core::IpAddr>> {
          asked.set_value();
          answered.wait();
          return std::vector<core::IpAddr>{*core::IpAddr::Parse("198.51.100.1")};
        }};
    Context ctx = Context::Background().WithCancel();
    Status first;
    std::thread start([&] { first = engine->ConnectWithin(ctx, named, {}, true); });
    const bool looking = asked.get_future().wait_for(30s) == std::future_status::ready;
    ctx.Cancel();
    answer.set_value();
    start.join();
    ASSERT_TRUE(looking);
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().Is(kConnectCancelled)) << first.error().Text();
    // A switch between kill-switch profiles keeps whatever block there is.
    ASSERT_TRUE(engine->DisconnectKeepingBlock().has_value());
    EXPECT_FALSE(fm_.InterfaceUp());
    EXPECT_EQ(fm_.BlockInForce(), c.block_after);
    EXPECT_EQ(engine->KillSwitchActive(), c.block_after);
    ASSERT_TRUE(engine->Disconnect().has_value());
  }
}

// A kill-switch start whose up fails while a switch's disconnect overtakes it. Where the
// block table cannot be asked, the block that only its hook may have put in goes as after
// any failed start, so the disconnect keeps no marker of a block that may not be there; a
// block kept from before stays, marked.
TEST_F(OverlapTest, AFailedStartOvertakenByASwitchLeavesNoMarkerItCannotVouchFor) {
  struct Case {
    const char* name;
    bool asked;
    bool block_before;
  };
  for (const Case& c : {Case{"table asked", true, false}, Case{"table unasked", false, false},
                        Case{"table unasked, a block kept from before", false, true}}) {
    SCOPED_TRACE(c.name);
    fm_.ClearFailures();
    fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
    fm_.SetBlockQueryable(c.asked);
    auto engine = NewManager(nullptr, std::make_shared<const System>(fm_.MakeSystem()));
    engine->MarkMonitorOnlyForTest();
    if (c.block_before) {
      ASSERT_TRUE(engine->ConnectWith(kConf, {}, true).has_value());
    }
    HeldLine up(fm_, isUp);
    fm_.Fail({"pkexec", "awg-quick", "up"}, 1);
    Status first;
    std::thread start([&] { first = engine->ConnectWith(kConf, {}, true); });
    ASSERT_TRUE(up.Reached());
    std::promise<pid_t> asker;
    auto kept = std::async(std::launch::async, [&] {
      asker.set_value(testkit::ThreadID());
      return engine->DisconnectKeepingBlock();
    });
    EXPECT_TRUE(testkit::UntilAsleep(asker.get_future().get()));
    up.Release();
    start.join();
    ASSERT_FALSE(first.has_value());
    EXPECT_TRUE(first.error().Is(kConnectCancelled)) << first.error().Text();
    EXPECT_TRUE(kept.get().has_value());
    EXPECT_FALSE(fm_.InterfaceUp());
    EXPECT_EQ(fm_.BlockInForce(), c.block_before);
    EXPECT_EQ(BlockMarked(*CurrentSystem()), c.block_before);
    EXPECT_EQ(engine->KillSwitchActive(), c.block_before);
    fm_.ClearFailures();
    ASSERT_TRUE(engine->Disconnect().has_value());
  }
}

TEST_F(OverlapTest, TheLastRequestWinsAndTheStateAgreesWithTheInterface) {
  const int runs = OverlapRuns(50);
  Tally tallies[2];
  for (int i = 0; i < runs; ++i) {
    runOnce(static_cast<unsigned>(i), tallies);
    if (HasFatalFailure()) break;
  }
  for (int asked : {1, 0}) {
    const Tally& t = tallies[asked];
    const auto& x = t.xrayFailed;
    std::printf(
        "overlap runs %d (table %s): cancelled %d, finished first %d, failed %d; xray helper "
        "failed before its block/after/prompt/block not in: %d/%d/%d/%d, under the kill "
        "switch %d/%d/%d/%d; marker breaks %d\n",
        t.runs, asked ? "asked" : "unasked", t.cancelled, t.finished, t.failed, x[0][0], x[0][1],
        x[0][2], x[0][3], x[1][0], x[1][1], x[1][2], x[1][3], t.markerBreaks);
  }
  // The moments spread over the start: some starts are overtaken, some end first.
  EXPECT_GT(tallies[0].cancelled + tallies[1].cancelled, 0);
  EXPECT_GT(tallies[0].finished + tallies[1].finished, 0);
  // Both modes ran.
  EXPECT_GT(tallies[0].runs, 0);
  EXPECT_GT(tallies[1].runs, 0);
}

}  // namespace
}  // namespace quarn::vpn
