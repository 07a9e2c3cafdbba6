/*
 * Checks each decision against a table of named inputs and expected verdicts, one row at a time.
 * Fields a row leaves out keep the defaults of the input struct, so a row spells out mainly what
 * matters to it. The standby check is the exception: it runs against a fake machine.
 */
#include "vpn/decide.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/sandbox.hpp"
#include "vpn/fake_machine.hpp"

namespace quarn::vpn {
namespace {

TEST(Decide, OnTap) {
  struct Case {
    TapInput in;
    TapAction want;
  };
  const std::vector<Case> cases = {
      {{.killSwitch = false, .network = true}, TapConnect},
      {{.killSwitch = true, .network = true}, TapConnect},
      {{.killSwitch = true, .network = false}, TapConnectBlocked},
      {{.killSwitch = false, .network = false}, TapWaitForNetwork},
  };
  // A failing row is identified by its two flags, printed as 0 or 1.
  for (const auto& c : cases) {
    EXPECT_EQ(OnTap(c.in), c.want) << c.in.killSwitch << c.in.network;
  }
}

TEST(Decide, ReplacesRunningTunnel) {
  struct Case {
    const char* name;
    ReplaceInput in;
    bool want;
  };
  // The first two rows pin the order of the checks: an empty id loses even with a switch in
  // flight, and a switch in flight replaces even the same profile. In the row where the connected
  // profile wins, the pick equals the picker's "a" but differs from the connected "c", so it is a
  // switch.
  const std::vector<Case> cases = {
      {"empty id, switch in flight", {.id = "", .inFlight = true, .state = Connected}, false},
      {"in flight, same profile", {.id = "a", .inFlight = true, .current = "a"}, true},
      {"idle", {.id = "b", .state = Disconnected, .current = "a", .selected = "a"}, false},
      {"idle, same", {.id = "a", .state = Disconnected, .selected = "a"}, false},
      {"idle but a start waits", {.id = "b", .busy = true, .selected = "a"}, true},
      {"connecting, picker on a, pick a", {.id = "a", .state = Connecting, .selected = "a"}, false},
      {"connecting, picker on a, pick b", {.id = "b", .state = Connecting, .selected = "a"}, true},
      {"connected profile wins over picker",
       {.id = "a", .state = Connected, .current = "c", .selected = "a"},
       true},
      {"connected, pick it again", {.id = "c", .state = Connected, .current = "c"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReplacesRunningTunnel(c.in), c.want) << c.name;
  }
}

TEST(Decide, KeepBlockAcrossSwitch) {
  struct Case {
    KeepBlockInput in;
    bool want;
  };
  // The first two rows differ in the gateway flag alone; the last two leave it false and drop one
  // kill switch each.
  const std::vector<Case> cases = {
      {{.runningKillSwitch = true, .targetKillSwitch = true, .runningGateway = false}, true},
      {{.runningKillSwitch = true, .targetKillSwitch = true, .runningGateway = true}, false},
      {{.runningKillSwitch = true, .targetKillSwitch = false}, false},
      {{.runningKillSwitch = false, .targetKillSwitch = true}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(KeepBlockAcrossSwitch(c.in), c.want)
        << c.in.runningKillSwitch << c.in.targetKillSwitch << c.in.runningGateway;
  }
}

TEST(Decide, SwitchAfterWait) {
  struct Case {
    SwitchWaitInput in;
    SwitchStep want;
  };
  // The first row has the old tunnel down and the target present, so only the newer generation, 2
  // against 1, can stop it.
  const std::vector<Case> cases = {
      {{.started = 1, .current = 2, .down = true, .found = true}, SwitchSuperseded},
      {{.started = 2, .current = 2, .down = false, .found = true}, SwitchStillUp},
      {{.started = 2, .current = 2, .down = true, .found = true}, SwitchNow},
      {{.started = 2, .current = 2, .down = true, .found = false}, SwitchTargetGone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwitchAfterWait(c.in), c.want) << c.in.started << c.in.current << c.in.down;
  }
}

TEST(Decide, StandbyAvailableFollowsTheHelper) {
  testkit::Sandbox box;
  box.Machine().SetHelper(FakeMachine::Helper::Standby, false);
  // Passes a system built from the fake machine in place of the default argument, which would ask
  // for the current one. It is built again after the helper changes.
  EXPECT_FALSE(StandbyAvailable(box.Machine().MakeSystem()));
  box.Machine().SetHelper(FakeMachine::Helper::Standby, true);
  EXPECT_TRUE(StandbyAvailable(box.Machine().MakeSystem()));
}

}  // namespace
}  // namespace quarn::vpn
