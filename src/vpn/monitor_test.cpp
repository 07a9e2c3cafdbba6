/*
 * Steps the connection monitor through virtual time, one cycle per loop turn on the test's own
 * thread, and compares the times of its probes, state changes, restarts and endings with exact
 * lists. The fixture owns the fields an engine would own and lends them through a view, so what
 * the monitor writes stays readable after it is gone. Replaced system calls ask small functions of
 * the elapsed seconds for their answers and note what happened. Whole timelines go through
 * `runFor`, while the confirmation tests call single decision methods on a session already due for
 * a restart.
 */
#include "vpn/monitor.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/log.hpp"
#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;
using Events = std::vector<std::pair<int, std::string>>;  // seconds since start, what

// The fields of an engine, lent to a monitor that the test drives one cycle at a time
// over a fake machine in virtual time.
class MonitorTest : public ::testing::Test {
 protected:
  MonitorTest() {
    // The system is a copy from the fake machine with some calls replaced. The lambdas read `t0_`
    // and the script functions when they are called, so a test may change either between runs
    // without building the system again.
    sys_ = fm_.MakeSystem();
    // Copied before the member is replaced: the new function notes the command and then passes it
    // on, and calling the member itself would recurse without end.
    auto run = sys_.runCommand;
    sys_.runCommand = [this, run](const std::string& program, const Argv& args,
                                  const std::optional<std::string>& input) {
      if (args.size() >= 2 && args[0] == "awg-quick") note("awg-quick " + args[1]);
      return run(program, args, input);
    };
    sys_.tcpReach = [this](const Context&, const std::vector<std::string>& targets) {
      // A probe sent while the interface is gone leaves an extra event, which breaks a test that
      // compares the full list.
      if (!present_(elapsed())) note("tcp probe without the interface");
      return answers_(elapsed()) ? Reach{true, targets.at(0)} : Reach{};
    };
    sys_.interfaceExists = [this] { return present_(elapsed()); };
    sys_.hasNetwork = [this] { return network_(elapsed()); };
    sys_.probeTunnelDNS = [this](const Context&, const std::vector<std::string>&,
                                 const std::string& local) {
      EXPECT_EQ(local, "10.8.0.2");
      note("dns probe");
      return dns_(elapsed());
    };
    t0_ = fm_.Clock().Monotonic();
    // A first connect is timed from the same instant as the events, so a budget of 20 s ends at
    // event time 20.
    connectStart = t0_;
  }

  // Seconds since `t0_`, cut to whole ones. Moving `t0_` to the present starts the script
  // functions and the event times at 0 again, although the fake clock itself runs on.
  int elapsed() {
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::seconds>(fm_.Clock().Monotonic() - t0_).count());
  }
  void note(std::string what) {
    std::scoped_lock lock(events_mu_);
    events_.emplace_back(elapsed(), std::move(what));
  }
  // Events whose text begins with `prefix`.
  Events events(std::string_view prefix = "") {
    std::scoped_lock lock(events_mu_);
    Events out;
    for (const auto& e : events_) {
      if (e.second.starts_with(prefix)) out.push_back(e);
    }
    return out;
  }

  // Lends the fixture's fields to a monitor. Flags and times that the monitor sets, such as
  // `staleFired` or `failingSince`, land in the fixture, where they outlast the monitor and must
  // be reset before another case.
  EngineView view() {
    return EngineView{
        .sys = sys_,
        .mu = mu_,
        .ifaceOp = iface_,
        .session = session,
        .generation = 0,
        .state = state,
        .everConnected = everConnected,
        .failingSince = failingSince,
        .lastReconnect = lastReconnect,
        .connectStart = connectStart,
        .connectBudget = connectBudget,
        .slowFired = slowFired,
        .stuckFired = stuckFired,
        .killSwitch = killSwitch,
        .probes = probes,
        .staleWindow = staleWindow,
        .onStale = onStale,
        .staleFired = staleFired,
        .consumerWatch = consumerWatch,
        .standby = standby,
        .standbyArmed = standbyArmed,
        .held = held,
        .standbyNet = standbyNet,
        .probeAddrs = probeAddrs,
        .xray = xray,
        .confPath = confPath,
        .onSlow = onSlow,
        .onFailed = onFailed,
        .onStuck = onStuck,
        .mon = mon,
        .setHealth =
            [this](State s, Health h) {
              // A repeated pair is not noted, so the expected lists hold transitions only. In them
              // 1/1 is Connecting without a network, 1/2 Connecting with the tunnel lost, and 2/3
              // Connected in good health.
              if (s == state && h == health) return true;
              state = s;
              health = h;
              note(fmt::format("state {}/{}", static_cast<int>(s), static_cast<int>(h)));
              return true;
            },
        .endSession =
            [this](std::optional<ConnectFailure> f) {
              // Notes the ending before its cause, so a give-up reads "disconnect" and then
              // "failure". An ending without a cause leaves the first event alone.
              note("disconnect");
              state = Disconnected;
              if (f) note(fmt::format("failure {}", static_cast<int>(*f)));
              return true;
            },
        .steps = steps,
    };
  }

  // Runs cycles until the monitor ends (false) or `seconds` of virtual time passed.
  bool runFor(int seconds) {
    // Each call builds a new monitor over the same fields, so progress kept in them carries over
    // from an earlier run.
    Monitor m(view());
    Context ctx = Context::Background();
    while (true) {
      auto wait = m.cycle(ctx);
      if (!wait) return false;
      // Checked after the cycle, so the first cycle at or past `seconds` still runs and its events
      // count. With cycles at 12 and 18, `runFor(13)` includes the one at 18.
      if (elapsed() >= seconds) return true;
      // Only this sleep moves the timeline between cycles: the wait the monitor asked for is added
      // to the fake clock.
      sys_.sleepCtx(ctx, *wait);
    }
  }

  // Declared before the two references below, which bind to parts of it and are initialized in
  // this order.
  testkit::Sandbox box_;
  testkit::TempHome& home_ = box_.Home();
  FakeMachine& fm_ = box_.Machine();
  System sys_;
  std::mutex mu_;
  std::mutex iface_;
  TimePoint t0_;
  std::mutex events_mu_;  // guards events_
  Events events_;
  // The scripts take seconds since `t0_`. By default the machine has a network and the interface,
  // but no probe is answered.
  std::function<bool(int)> answers_ = [](int) { return false; };
  std::function<bool(int)> network_ = [](int) { return true; };
  std::function<ProbeResult(int)> dns_ = [](int) { return ProbeUnknown; };
  std::function<bool(int)> present_ = [](int) { return true; };  // the tunnel interface

 public:
  uint64_t session = 0;  // the monitor's own: it stays current
  State state = Connecting;
  Health health = HealthUnknown;
  bool everConnected = false;
  std::optional<TimePoint> failingSince, lastReconnect, connectStart;
  // Zero leaves the monitor its default budget, which is 20 s in the tests below.
  Duration connectBudget{};
  bool slowFired = false, stuckFired = false, killSwitch = false;
  std::vector<std::string> probes{"198.51.100.1:443"};
  std::function<Duration()> staleWindow;
  std::function<void()> onStale;
  bool staleFired = false, consumerWatch = false, standby = false, standbyArmed = false;
  bool held = false;
  std::string standbyNet;
  std::vector<std::string> probeAddrs;
  std::optional<xray::Profile> xray;
  std::string confPath = "/run/quarn/quarn.conf";
  std::function<void(bool)> onSlow = [this](bool on) { note(on ? "slow on" : "slow off"); };
  std::function<void()> onFailed = [this] { note("failed"); };
  std::function<void()> onStuck = [this] { note("stuck"); };
  // Holds what the monitor remembers between cycles, such as the display debounce and the
  // unanswered traffic. It survives a new `Monitor`, so a test that starts a session over resets
  // `mon.green`.
  MonitorState mon;
  StandbySteps steps;
};

// The expected order is part of the rule: the slow display ends first, then the session, and the
// failure callback comes last, when the session is already down.
TEST_F(MonitorTest, AFirstConnectThatNeverAnswersIsGivenUpAtTheBudget) {
  struct Case {
    const char* name;
    bool network;
    bool xray;
    int budget;
    Events want;
  } cases[] = {
      {"with a default route",
       true,
       false,
       20,
       {{10, "slow on"}, {20, "slow off"}, {20, "disconnect"}, {20, "failure 2"}, {20, "failed"}}},
      {"without one",
       false,
       false,
       20,
       {{0, "state 1/1"},
        {10, "slow on"},
        {20, "slow off"},
        {20, "disconnect"},
        {20, "failure 1"},
        {20, "failed"}}},
      // Failing cycles come every 2 s: the first one at or past 15 s.
      {"Xray at its shorter budget",
       true,
       true,
       15,
       {{10, "slow on"}, {16, "slow off"}, {16, "disconnect"}, {16, "failure 2"}, {16, "failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    t0_ = fm_.Clock().Monotonic();
    // Armed again for each case, since the give-up of the case before cleared it.
    connectStart = t0_;
    state = Connecting;
    health = HealthUnknown;
    // The slow display fires once per connect; left set, this flag would keep "slow on" out of the
    // next case.
    slowFired = false;
    network_ = [n = c.network](int) { return n; };
    connectBudget = c.xray ? Duration(15s) : Duration{};
    if (c.xray) xray = xray::Profile{};
    // An Xray session is probed through its DNS servers instead of the plain TCP targets, so this
    // path has to stay silent too.
    fm_.SetXrayDNSReach([](const Context&, const std::vector<std::string>&) { return Reach{}; });
    EXPECT_FALSE(runFor(100));  // the monitor ends
    EXPECT_EQ(events(), c.want);
    EXPECT_FALSE(connectStart.has_value());
    xray.reset();
  }
}

// At 20 s the stuck callback takes the place of the give-up: no disconnect, and the slow display
// stays on. Both callbacks come once although the failing cycles go on to 120 s.
TEST_F(MonitorTest, UnderTheKillSwitchAFirstConnectIsStuckNeverGivenUp) {
  killSwitch = true;
  EXPECT_TRUE(runFor(120));
  EXPECT_EQ(events(), (Events{{10, "slow on"}, {20, "stuck"}}));
}

// The first answer is shown at once, without a debounce, and the state changes before the slow
// display is cleared.
TEST_F(MonitorTest, TheFirstAnswerClearsTheSlowDisplay) {
  answers_ = [](int t) { return t >= 12; };
  EXPECT_TRUE(runFor(13));
  EXPECT_EQ(events(), (Events{{10, "slow on"}, {12, "state 2/3"}, {12, "slow off"}}));
}

// Healthy cycles are 6 s apart and failing ones 2 s. The probe at 6 fails first, those at 8 and 10
// are still covered by the debounce, and the one at 12 completes six seconds.
TEST_F(MonitorTest, AConnectedSessionShowsConnectedThroughSixSecondsOfFailure) {
  struct Case {
    bool network;
    std::string lost;
  } cases[] = {{true, "state 1/2"}, {false, "state 1/1"}};
  for (const auto& c : cases) {
    events_.clear();
    t0_ = fm_.Clock().Monotonic();
    state = Connecting;
    health = HealthUnknown;
    // The debounce still holds the failing stretch of the case before.
    mon.green = Debounce{};
    // Answers at 0; the probes fail from 6 s on.
    answers_ = [](int t) { return t < 6; };
    // In the second case the default route goes at 6 s as well, yet the display waits until 12 all
    // the same: a missing network does not shorten the debounce.
    network_ = [n = c.network](int t) { return t < 6 || n; };
    EXPECT_TRUE(runFor(14));
    EXPECT_EQ(events(), (Events{{0, "state 2/3"}, {12, c.lost}}));
  }
}

// An interface that another program deleted: whatever still answers by the outside
// route, the session leaves Connected at the next cycle, sends no probe, and goes on as
// a tunnel that stopped answering.
TEST_F(MonitorTest, AVanishedInterfaceFailsTheNextCycleAndTakesTheFailureRoad) {
  struct Case {
    const char* name;
    bool xray;
    bool kill_switch;
    Events want;
  } cases[] = {
      {"AmneziaWG is restarted",
       false,
       false,
       {{0, "state 2/3"}, {6, "state 1/2"}, {32, "awg-quick down"}, {32, "awg-quick up"}}},
      {"Xray is given up at the stale window",
       true,
       false,
       {{0, "state 2/3"}, {6, "state 1/2"}, {36, "stale"}}},
      {"Xray is held under the kill switch", true, true, {{0, "state 2/3"}, {6, "state 1/2"}}},
  };
  // The probes would succeed if they were sent, so the loss at 6 s can come only from the
  // interface check. That loss skips the display debounce, and the failure counts from 6: the
  // restart is due at 31 and runs in the cycle at 32, the stale window of 30 s ends at 36.
  answers_ = [](int) { return true; };
  present_ = [](int t) { return t < 6; };
  fm_.SetXrayDNSReach([](const Context&, const std::vector<std::string>& servers) {
    return Reach{true, servers.at(0) + ":53"};
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    t0_ = fm_.Clock().Monotonic();
    state = Connecting;
    health = HealthUnknown;
    everConnected = false;
    // A failure time left from the case before would make a restart or the stale window due too
    // early.
    failingSince.reset();
    lastReconnect.reset();
    mon.green = Debounce{};
    staleFired = false;
    killSwitch = c.kill_switch;
    // The window arms the stale guard for the Xray session.
    staleWindow = c.xray ? std::function<Duration()>([] { return Duration(30s); }) : nullptr;
    onStale = [this] { note("stale"); };
    if (c.xray) {
      xray = xray::Profile{};
      xray->DNS = {"203.0.113.53"};
    }
    (void)runFor(60);
    EXPECT_EQ(events(), c.want);
    xray.reset();
  }
}

// Counted from 12, the first restart is due at 37 and runs in the 2 s cycle at 38. Later ones are
// spaced from the restart before: 38 + 90 = 128, then 218.
TEST_F(MonitorTest, RestartsAt25SecondsThenEvery90Or300WhileHeld) {
  answers_ = [](int t) { return t == 0; };
  EXPECT_TRUE(runFor(230));
  // The failure counts from 12 s, past the display debounce.
  EXPECT_EQ(events("awg-quick"), (Events{{38, "awg-quick down"},
                                         {38, "awg-quick up"},
                                         {128, "awg-quick down"},
                                         {128, "awg-quick up"},
                                         {218, "awg-quick down"},
                                         {218, "awg-quick up"}}));
  // The restart brings the tunnel up from the same configuration file, with raised rights.
  EXPECT_EQ(fm_.Commands().back(), (Argv{"pkexec", "awg-quick", "up", confPath}));
}

TEST_F(MonitorTest, HeldSessionsRestartEvery300Seconds) {
  answers_ = [](int t) { return t == 0; };
  // The hold changes only the spacing: the first restart still comes at 38, the next at 38 + 300 =
  // 338.
  held = true;
  steps.endHoldLocked = [] {};  // the hold stays for this test
  EXPECT_TRUE(runFor(400));
  EXPECT_EQ(events("awg-quick up"), (Events{{38, "awg-quick up"}, {338, "awg-quick up"}}));
}

// The 8 s of failure before the network went are dropped, not resumed. The count starts again at
// 80, is due at 105, and the restart runs at 106; with the 8 s kept it would have run at 98.
TEST_F(MonitorTest, TimeWithoutANetworkDoesNotCountTowardARestart) {
  answers_ = [](int t) { return t == 0; };
  network_ = [](int t) { return t < 20 || t >= 80; };
  EXPECT_TRUE(runFor(120));
  EXPECT_EQ(events("awg-quick up"), (Events{{106, "awg-quick up"}}));
  EXPECT_EQ(events("state"),
            (Events{{0, "state 2/3"}, {12, "state 1/2"}, {20, "state 1/1"}, {80, "state 1/2"}}));
}

TEST_F(MonitorTest, AnXraySessionIsNotRestarted) {
  // The plain TCP probe never answers here, so the Connected state at 0 proves that the session
  // was judged by its DNS servers. An AmneziaWG session failing like this would have been
  // restarted at 38.
  answers_ = [](int) { return false; };
  xray = xray::Profile{};
  xray->DNS = {"10.0.0.53"};
  fm_.SetXrayDNSReach([this](const Context&, const std::vector<std::string>& servers) {
    EXPECT_EQ(servers, std::vector<std::string>{"10.0.0.53"});
    return elapsed() == 0 ? Reach{true, "10.0.0.53:53"} : Reach{};
  });
  EXPECT_TRUE(runFor(200));
  EXPECT_TRUE(events("awg-quick").empty());
  EXPECT_EQ(events("state").front(), (std::pair<int, std::string>{0, "state 2/3"}));
}

// The window counts from 12, so 60 s end at 72. The restart at 38 in between does not start the
// count again.
TEST_F(MonitorTest, TheGatewayStaleGuardFiresOnceWithoutTheKillSwitch) {
  answers_ = [](int t) { return t == 0; };
  staleWindow = [] { return Duration(60s); };
  onStale = [this] { note("stale"); };
  EXPECT_FALSE(runFor(400));  // the give-up ends the monitor
  EXPECT_EQ(events("stale"), (Events{{72, "stale"}}));
  EXPECT_TRUE(staleFired);
  // With a stale callback set, ending the session is left to it; the monitor only stops.
  EXPECT_TRUE(events("disconnect").empty());

  // Without a stale callback the engine disconnects itself.
  events_.clear();
  t0_ = fm_.Clock().Monotonic();
  state = Connecting;
  everConnected = false;
  staleFired = false;
  failingSince.reset();
  lastReconnect.reset();
  mon.green = Debounce{};
  onStale = nullptr;
  EXPECT_FALSE(runFor(400));
  EXPECT_EQ(events("disconnect"), (Events{{72, "disconnect"}}));
}

// Passing the window at 72 changes nothing here: the restarts keep their 90 s spacing to the end
// of the run.
TEST_F(MonitorTest, UnderTheKillSwitchTheStaleGuardNeverFires) {
  answers_ = [](int t) { return t == 0; };
  killSwitch = true;
  staleWindow = [] { return Duration(60s); };
  onStale = [this] { note("stale"); };
  EXPECT_TRUE(runFor(320));
  EXPECT_TRUE(events("stale").empty());
  EXPECT_EQ(events("awg-quick up"), (Events{{38, "awg-quick up"},
                                            {128, "awg-quick up"},
                                            {218, "awg-quick up"},
                                            {308, "awg-quick up"}}));
}

// The window ends at 12 + 240 = 252, where the confirmation and the window fall together and ask
// only once. The restart's own question at 38 does not shift the 30 s rhythm, which goes on at 42.
TEST_F(MonitorTest, AConsumerWatchConfirmsEvery30SecondsAndAtTheWindow) {
  answers_ = [](int t) { return t == 0; };
  consumerWatch = true;
  staleWindow = [] { return Duration(240s); };
  onStale = [this] { note("stale"); };
  mon.probe = TunnelProbe{{"10.8.0.1:53"}, "10.8.0.2"};
  EXPECT_FALSE(runFor(600));
  // Restarts ask the tunnel first (38, 128, 218); confirmations come at most every 30 s;
  // at the window an unknown result counts as failed.
  EXPECT_EQ(events("dns"), (Events{{38, "dns probe"},
                                   {42, "dns probe"},
                                   {72, "dns probe"},
                                   {102, "dns probe"},
                                   {128, "dns probe"},
                                   {132, "dns probe"},
                                   {162, "dns probe"},
                                   {192, "dns probe"},
                                   {218, "dns probe"},
                                   {222, "dns probe"},
                                   {252, "dns probe"}}));
  EXPECT_EQ(events("stale"), (Events{{252, "stale"}}));
}

// Drives the decision directly with chosen times. Traffic unanswered since `t0_` has waited 30 s
// at the first call, so confirmation is asked for although the failure has only begun to count.
TEST_F(MonitorTest, AnUnansweredStretchAsksForConfirmationBeforeThirtySecondsOfFailure) {
  answers_ = [](int t) { return t == 0; };
  consumerWatch = true;
  staleWindow = [] { return Duration(240s); };
  mon.probe = TunnelProbe{{"10.8.0.1:53"}, "10.8.0.2"};
  // 500 bytes went out unanswered 30 s before the failure was counted.
  mon.unanswered.sentSinceAnswer = 500;
  mon.unanswered.firstUnanswered = t0_;
  everConnected = true;
  Monitor m(view());
  EXPECT_EQ(m.noteConnectivity(false, t0_ + 30s), ActConfirm);
  EXPECT_EQ(m.noteConnectivity(false, t0_ + 32s), ActNone);  // spacing of 30 s
  EXPECT_EQ(m.noteConnectivity(false, t0_ + 60s), ActConfirm);
}

// The cycle stops at the failed step: it asks for a 2 s wait and shows no new state, even though
// the probes would answer.
TEST_F(MonitorTest, LeavingStandbyThatFailsIsRetriedInTwoSeconds) {
  answers_ = [](int) { return true; };
  standby = true;
  probeAddrs = {"198.51.100.1:443"};
  int leaves = 0;
  steps.leaveStandbyIn = [&](const Context&) {
    ++leaves;
    return false;
  };
  Monitor m(view());
  EXPECT_EQ(m.cycle(Context::Background()), Duration(2s));
  EXPECT_EQ(leaves, 1);
  EXPECT_TRUE(events("state").empty());
}

// A restart is due: connected before, failing for 26 s, no restart yet.
class ConfirmTest : public MonitorTest {
 protected:
  ConfirmTest() {
    everConnected = true;
    // One second past the 25 s limit; with no earlier restart to keep a distance from, one is due
    // at `t0_`.
    failingSince = t0_ - 26s;
    mon.probe = TunnelProbe{{"10.8.0.1:53"}, "10.8.0.2"};
  }
};

// An answer counts as recent for less than 60 s: at 59 s it settles the matter without asking, at
// exactly 60 s it no longer does.
TEST_F(ConfirmTest, ARecentInTunnelAnswerStopsARestartWithoutAProbe) {
  core::LogCapture log;
  mon.lastTunnelAnswer = t0_ - 59s;
  Monitor m(view());
  EXPECT_EQ(m.afterFailure(Context::Background(), t0_), ActNone);
  EXPECT_TRUE(events("dns").empty());
  EXPECT_TRUE(log.Contains("[quarn] the tunnel's DNS answers: no bounce"));

  // At 60 s the answer is too old: the tunnel is asked again.
  mon.lastTunnelAnswer = t0_ - 60s;
  // Cleared so that the restart is due again, whatever the first call recorded here.
  lastReconnect.reset();
  dns_ = [](int) { return ProbeAnswered; };
  EXPECT_EQ(m.afterFailure(Context::Background(), t0_), ActNone);
  EXPECT_EQ(events("dns").size(), 1u);
  // The new answer is stored with its time, so it can spare the next question, and it raises the
  // proof count from 0 to 1.
  EXPECT_EQ(mon.lastTunnelAnswer, t0_);
  EXPECT_EQ(mon.unanswered.proofEpoch, 1u);
}

// The rows follow the order of the decision. Only a definite failure of the in-tunnel probe leads
// on to the fresh port, and only with a consumer watch and a stale window; otherwise the tunnel is
// restarted. If the fresh port fails too, the kill switch chooses between hold and standby.
TEST_F(ConfirmTest, WhatFollowsADueRestart) {
  struct Case {
    const char* name;
    bool targets;
    ProbeResult dns;
    bool watch;
    bool armed;  // standby armed with a stale window
    bool kill_switch;
    // What the tunnel says once it is retried from a fresh port; rows that end in a restart do not
    // depend on it.
    ProbeResult fresh_port;
    MonitorAction want;
  } cases[] = {
      {"no in-tunnel targets", false, ProbeUnknown, true, true, false, ProbeUnknown, ActReconnect},
      {"the probe proves nothing", true, ProbeUnknown, true, true, false, ProbeUnknown,
       ActReconnect},
      {"a fresh port answers", true, ProbeFailed, true, true, false, ProbeAnswered, ActNone},
      {"nothing answers: standby", true, ProbeFailed, true, true, false, ProbeFailed, ActStandBy},
      {"nothing answers under the kill switch: hold", true, ProbeFailed, true, true, true,
       ProbeFailed, ActHold},
      {"no consumer watch: restart", true, ProbeFailed, false, true, false, ProbeFailed,
       ActReconnect},
      {"no stale window: restart", true, ProbeFailed, true, false, false, ProbeFailed,
       ActReconnect},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.targets) mon.probe = TunnelProbe{};
    dns_ = [r = c.dns](int) { return r; };
    consumerWatch = c.watch;
    standbyArmed = c.armed;
    staleWindow = c.armed ? std::function<Duration()>([] { return Duration(240s); }) : nullptr;
    staleFired = false;
    killSwitch = c.kill_switch;
    held = false;
    lastReconnect.reset();
    steps.retryFromFreshPort = [this, r = c.fresh_port](const Context&) {
      note("fresh port");
      return TunnelAnswer{r, sys_.now()};
    };
    Monitor m(view());
    EXPECT_EQ(m.afterFailure(Context::Background(), t0_), c.want);
    EXPECT_EQ(held, c.want == ActHold);
    // Entering standby marks the stale guard as fired, while a hold leaves it unset and sets
    // `held` instead.
    EXPECT_EQ(staleFired, c.want == ActStandBy);
    if (c.want == ActHold) {
      EXPECT_EQ(standbyNet, "eth0@0101A8C0");
    }
    // Restores the targets that the first row emptied, or the later rows would end in a restart as
    // well.
    mon.probe = TunnelProbe{{"10.8.0.1:53"}, "10.8.0.2"};
  }
}

// The second argument of `confirm` tells whether the stale window has been reached. Before it, an
// answer leaves the failure count alone; at the window it clears the count and sets the last
// restart to now, so the restart spacing runs from here too.
TEST_F(ConfirmTest, AnAnswerAtTheWindowKeepsTheTunnelAndStartsTheCountAgain) {
  core::LogCapture log;
  consumerWatch = true;
  staleWindow = [] { return Duration(240s); };
  dns_ = [](int) { return ProbeAnswered; };
  Monitor m(view());
  EXPECT_EQ(m.confirm(Context::Background(), false), ActNone);
  EXPECT_EQ(failingSince, t0_ - 26s);  // left as it was
  EXPECT_FALSE(log.Contains("window reached"));

  EXPECT_EQ(m.confirm(Context::Background(), true), ActNone);
  EXPECT_TRUE(log.Contains("[quarn] window reached but the tunnel's DNS answers: staying up"));
  EXPECT_FALSE(failingSince.has_value());
  EXPECT_EQ(lastReconnect, t0_);
}

// Before the window an unknown result is no ground to act. At the window it ends the session, by a
// give-up and not by standby, because `standbyArmed` is false here.
TEST_F(ConfirmTest, UnknownCountsAsFailedOnlyAtTheWindow) {
  core::LogCapture log;
  consumerWatch = true;
  staleWindow = [] { return Duration(240s); };
  dns_ = [](int) { return ProbeUnknown; };
  Monitor m(view());
  EXPECT_EQ(m.confirm(Context::Background(), false), ActNone);
  EXPECT_FALSE(staleFired);
  EXPECT_EQ(m.confirm(Context::Background(), true), ActGiveUp);
  EXPECT_TRUE(staleFired);
  EXPECT_TRUE(log.Contains("[quarn] the in-tunnel probe unknown: standby"));
}

TEST_F(ConfirmTest, AProofDuringTheConfirmationCancelsStandbyAndHold) {
  consumerWatch = true;
  standbyArmed = true;
  staleWindow = [] { return Duration(240s); };
  // The TCP probe's success lands while the in-tunnel probe runs.
  dns_ = [this](int) {
    // Taking the engine's lock here works only because `confirm` does not hold it while it probes;
    // otherwise this test would deadlock. The proof recorded meanwhile outweighs the failed result
    // returned below.
    std::scoped_lock lock(mu_);
    mon.unanswered.answered();
    return ProbeFailed;
  };
  Monitor m(view());
  EXPECT_EQ(m.confirm(Context::Background(), true), ActNone);
  EXPECT_FALSE(staleFired);
  EXPECT_TRUE(events("fresh").empty());
}

TEST_F(ConfirmTest, NoNewStandbyOrHoldOnceFiredStandingOrHeld) {
  consumerWatch = true;
  standbyArmed = true;
  staleWindow = [] { return Duration(240s); };
  dns_ = [](int) { return ProbeFailed; };
  // One flag is set per round, so each is shown to be enough by itself to stop a second standby or
  // hold, even at the window with a failed probe.
  for (int which = 0; which < 3; ++which) {
    staleFired = which == 0;
    standby = which == 1;
    held = which == 2;
    steps.endHoldLocked = [] {};
    Monitor m(view());
    EXPECT_EQ(m.confirm(Context::Background(), true), ActNone) << which;
  }
}

TEST_F(ConfirmTest, AnEndedContextNeverActs) {
  consumerWatch = true;
  standbyArmed = true;
  staleWindow = [] { return Duration(240s); };
  dns_ = [](int) { return ProbeFailed; };
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the calls, with everything else ready for standby, so the ended context alone
  // accounts for the missing action and the unset flag.
  ctx.Cancel();
  Monitor m(view());
  EXPECT_EQ(m.confirm(ctx, true), ActNone);
  EXPECT_EQ(m.afterFailure(ctx, t0_), ActNone);
  EXPECT_FALSE(staleFired);
}

// The sent counter stands at 700, then 1000, then 1060 after the probe. Only the first 300 bytes
// count as unanswered; counting the probe's 60 would give 360 and let the monitor's own questions
// look like user traffic.
TEST_F(ConfirmTest, TheProbesOwnBytesAreNotUnansweredTraffic) {
  fm_.SetCounters(Counters{1000, 1000, true});
  dns_ = [this](int) {
    fm_.SetCounters(Counters{1000, 1060, true});  // the probe's two queries
    return ProbeFailed;
  };
  {
    std::scoped_lock lock(mu_);
    mon.unanswered.observe(1000, 700, true, t0_);  // 300 bytes went out before
  }
  Monitor m(view());
  m.askTunnel(Context::Background());
  EXPECT_EQ(mon.unanswered.sentSinceAnswer, 300u);
  // The last reading still moves to 1060, or the probe's 60 bytes would be counted at the next
  // observation.
  EXPECT_EQ(mon.unanswered.lastTx, 1060u);
}

// A missing network outranks everything else. With a network, the second argument separates a
// tunnel that was lost from one that has not answered yet, which is why a first connect with a
// route notes no state change.
TEST(DeriveHealth, Table) {
  EXPECT_EQ(deriveHealth(false, true), HealthNoNetwork);
  EXPECT_EQ(deriveHealth(false, false), HealthNoNetwork);
  EXPECT_EQ(deriveHealth(true, true), HealthLost);
  EXPECT_EQ(deriveHealth(true, false), HealthUnknown);
}

}  // namespace
}  // namespace quarn::vpn
