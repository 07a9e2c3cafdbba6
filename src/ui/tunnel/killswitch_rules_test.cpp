// The kill-switch row, banner and change, the stuck connect and the stale report, as
// decisions without a display.
#include <gtest/gtest.h>

#include "ui/base/rules.hpp"

namespace quarn::ui {
namespace {

using vpn::Connected;
using vpn::Connecting;
using vpn::Disconnected;

// The two cases after the first each change one input of it, the id or the setting. The last has
// the setting on and is still refused, so being a gateway outweighs the setting.
TEST(KillSwitchRules, AppliesOnlyToASavedNonGatewayProfileWithTheSettingOn) {
  EXPECT_TRUE(killSwitchApplies("acct:1", true, false));
  EXPECT_FALSE(killSwitchApplies("", true, false));
  EXPECT_FALSE(killSwitchApplies("acct:1", false, false));
  EXPECT_FALSE(killSwitchApplies("gw:1", true, true)) << "a gateway never uses it";
}

TEST(KillSwitchRules, RowView) {
  struct Case {
    const char* name;
    bool selected, gateway, setting;
    KsRowView want;
  };
  // With nothing selected the default view is expected, although the setting is on. The gateway
  // row stays visible but shows off against a setting of true, cannot be moved and hides its
  // hints.
  const Case cases[] = {
      {"nothing selected", false, false, true, {}},
      {"off", true, false, false, {true, false, true, true, "ks.summary.off"}},
      {"on", true, false, true, {true, true, true, true, "ks.summary.on"}},
      {"gateway with the setting on",
       true,
       true,
       true,
       {true, false, false, false, "ks.gateway.na"}},
  };
  // The whole view is compared, so one differing field fails the case, and the name tells which.
  for (const Case& c : cases)
    EXPECT_EQ(ksRowView(c.selected, c.gateway, c.setting), c.want) << c.name;
}

TEST(KillSwitchRules, BannerView) {
  struct Case {
    const char* name;
    vpn::State state;
    int banner;
    bool block, ending;
    KsBannerView want;
  };
  // The text is compared for hidden banners too. Rows two and three differ only in the block:
  // Disconnected with it shows the banner, without it hides it. In the last row the running end
  // hides the banner even though a block stands.
  const Case cases[] = {
      {"connected, nothing to say", Connected, 0, true, false, {false, "ks.blocked.banner"}},
      {"down with the block standing", Disconnected, 0, true, false, {true, "ks.blocked.banner"}},
      {"down without a block", Disconnected, 0, false, false, {false, "ks.blocked.banner"}},
      {"no internet", Connecting, 1, false, false, {true, "ks.noInternet.banner"}},
      {"blocked while reconnecting", Connecting, 2, true, false, {true, "ks.blocked.banner"}},
      {"a gateway end runs", Disconnected, 2, true, true, {false, "ks.blocked.banner"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ksBannerView(c.state, c.banner, c.block, c.ending), c.want) << c.name;
  }
}

TEST(KillSwitchRules, ChangeOfTheSetting) {
  struct Case {
    const char* name;
    bool on, live, gateway;
    vpn::State state;
    bool ending;
    KsChange want;
  };
  // The expected flags are install, remove and disconnect, in this order. Turning off a live
  // tunnel removes the block in either state, but only Connecting adds the disconnect, and a
  // running end drops it again. The last two rows differ only in the engine's state: Disconnected
  // clears a leftover block, while Connected belongs to another profile and is left alone.
  const Case cases[] = {
      {"on for the live tunnel", true, true, false, Connected, false, {true, false, false}},
      {"on for a live gateway", true, true, true, Connected, false, {}},
      {"on while nothing runs", true, false, false, Disconnected, false, {}},
      {"off while connected keeps it up",
       false,
       true,
       false,
       Connected,
       false,
       {false, true, false}},
      {"off while reconnecting takes it down",
       false,
       true,
       false,
       Connecting,
       false,
       {false, true, true}},
      {"off while a gateway end runs", false, true, false, Connecting, true, {false, true, false}},
      {"off, not live, engine down: a marked block goes",
       false,
       false,
       false,
       Disconnected,
       false,
       {false, true, false}},
      {"off, another profile runs", false, false, false, Connected, false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ksChangeFor(c.on, c.live, c.gateway, c.state, c.ending), c.want) << c.name;
  }
}

TEST(XrayRules, StuckConnect) {
  // Meets every condition for the switch to Xray. Each case after the first breaks exactly one, so
  // a failure points at the condition concerned.
  const StuckInput ready{true, Connecting, false, false, true, false, true, true};
  struct Case {
    const char* name;
    void (*change)(StuckInput&);
    StuckStep want;
  };
  // A single broken condition gives Nothing, except where Xray is already active: there is nothing
  // left to switch to, so the failure is recorded.
  const Case cases[] = {
      {"switches", [](StuckInput&) {}, StuckStep::SwitchToXray},
      {"no live profile", [](StuckInput& i) { i.live = false; }, StuckStep::Nothing},
      {"not connecting", [](StuckInput& i) { i.state = Connected; }, StuckStep::Nothing},
      {"was answered once", [](StuckInput& i) { i.everConnected = true; }, StuckStep::Nothing},
      {"Xray already", [](StuckInput& i) { i.xrayActive = true; }, StuckStep::RecordFailure},
      {"imported profile", [](StuckInput& i) { i.account = false; }, StuckStep::Nothing},
      {"tried in this attempt", [](StuckInput& i) { i.tried = true; }, StuckStep::Nothing},
      {"Xray off", [](StuckInput& i) { i.xrayEnabled = false; }, StuckStep::Nothing},
      {"no saved profile", [](StuckInput& i) { i.savedProfile = false; }, StuckStep::Nothing},
  };
  for (const Case& c : cases) {
    // Each case changes a fresh copy, so no change carries over into the next one.
    StuckInput in = ready;
    c.change(in);
    EXPECT_EQ(stuckStepFor(in), c.want) << c.name;
  }
}

TEST(StaleRules, ReportAndItsDisconnect) {
  struct Case {
    const char* name;
    bool ending, gateway;
    vpn::State state;
    bool held, live;
    StaleStep want;
  };
  // The first two rows differ only in the last flag: with a live profile the answer is to recover,
  // without one to disconnect. The remaining rows keep it live and each give one reason to do
  // nothing, the held one while Connecting.
  const Case cases[] = {
      {"refresh first", false, false, Connected, false, true, StaleStep::Recover},
      {"nothing to refresh", false, false, Connected, false, false, StaleStep::Disconnect},
      {"a gateway end runs", true, false, Connected, false, true, StaleStep::Nothing},
      {"a gateway tunnel", false, true, Connected, false, true, StaleStep::Nothing},
      {"already down", false, false, Disconnected, false, true, StaleStep::Nothing},
      {"behind the kill switch", false, false, Connecting, true, true, StaleStep::Nothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(staleStepFor(c.ending, c.gateway, c.state, c.held, c.live), c.want) << c.name;
  }
  // The disconnect has its own decision, taken on the values of that moment. It goes when
  // Connected with both flags false; the three lines after it each change one input, and each
  // change stops it.
  EXPECT_TRUE(staleDisconnectGoes(false, Connected, false));
  EXPECT_FALSE(staleDisconnectGoes(false, Connected, true)) << "kill switch turned on meanwhile";
  EXPECT_FALSE(staleDisconnectGoes(false, Disconnected, false));
  EXPECT_FALSE(staleDisconnectGoes(true, Connected, false));
}

}  // namespace
}  // namespace quarn::ui
