// The gateway session's decisions in the window, without a display.
#include <gtest/gtest.h>

#include "ui/gateway/gateway_rules.hpp"

namespace quarn::ui {
namespace {

using gateway::Phase;

// A row names just the actions it expects, and members left out keep their defaults. The structs
// are compared as a whole, and the phase's number is printed because the rows share one assertion.
TEST(MfaRules, PhaseActions) {
  struct Case {
    Phase phase;
    MfaPhaseActions want;
  };
  const Case cases[] = {
      {Phase::PhaseChecking, {}},
      {Phase::PhaseOpen, {.closeStay = true, .authorized = true, .armStale = true}},
      {Phase::PhaseAuthorized, {.closeStay = true, .authorized = true, .armStale = true}},
      {Phase::PhaseVerify, {.closeStay = true, .showDialog = true}},
      {Phase::PhaseUnreachable, {.closeStay = true, .showDialog = true}},
      {Phase::PhaseEnded, {}},
      {Phase::PhaseStay, {.armStale = true, .showStay = true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mfaPhaseActions(c.phase), c.want) << static_cast<int>(c.phase);
  }
}

// The first call has each condition met; each false case then changes one argument of it, so a
// failure points at that condition. Connecting counts like Connected, since a grant may exist
// before the tunnel is up.
TEST(MfaRules, OnlyAUserDisconnectOfAPerConnectionGrantCallsThePortal) {
  EXPECT_TRUE(endsGrantAtPortal(true, true, true, vpn::Connected));
  EXPECT_TRUE(endsGrantAtPortal(true, true, true, vpn::Connecting));
  EXPECT_FALSE(endsGrantAtPortal(false, true, true, vpn::Connected));
  EXPECT_FALSE(endsGrantAtPortal(true, false, true, vpn::Connected));
  EXPECT_FALSE(endsGrantAtPortal(true, true, false, vpn::Connected));
  EXPECT_FALSE(endsGrantAtPortal(true, true, true, vpn::Disconnected));
}

// Compares whole messages, so a reason without a text of its own still gives the user one.
TEST(MfaRules, UnlistedEndReasonReadsAsFailures) {
  EXPECT_EQ(mfaEndMessage(gateway::EndReason::EndNone),
            mfaEndMessage(gateway::EndReason::EndFailures));
  EXPECT_TRUE(mfaEndMessage(gateway::EndReason::EndCancelled).silent);
}

}  // namespace
}  // namespace quarn::ui
