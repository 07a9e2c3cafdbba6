// The overrides of the connect screen: a card activation and a gateway session that holds
// the traffic are never painted as a secure connection, and the tray says what the screen
// says in every phase of the session.
#include <gtest/gtest.h>

#include "ui/base/rules.hpp"
#include "ui/tray/tray_rules.hpp"

namespace quarn::ui {
namespace {

using gateway::Phase;

const vpn::Screen kSecure{2, "conn.connect", "conn.connected", "", false, 0};

TEST(ScreenOverrides, ActivationAndHoldingSessionsPaintOverTheSecureScreen) {
  struct Case {
    const char* name;
    ConnectOverride over;
    ConnectPaint want;
  };
  const Case cases[] = {
      {"activation",
       {true, std::nullopt, false},
       {"conn.disconnect", "quarn-connecting", "act.title", "act.title", "", true, ""}},
      {"activation wins over a holding session",
       {true, Phase::PhaseVerify, false},
       {"conn.disconnect", "quarn-connecting", "act.title", "act.title", "", true, ""}},
      {"checking",
       {false, Phase::PhaseChecking, false},
       {"conn.disconnect", "quarn-connecting", "mfa.checkingStatus", "mfa.waitingStatus", "", true,
        ""}},
      {"verification needed",
       {false, Phase::PhaseVerify, false},
       {"conn.disconnect", "quarn-connecting", "mfa.waitingStatus", "mfa.waitingStatus",
        "mfa.waitingSub", true, "mfa.verifyNow"}},
      {"verification dialog open",
       {false, Phase::PhaseVerify, true},
       {"conn.disconnect", "quarn-connecting", "mfa.waitingStatus", "mfa.waitingStatus",
        "mfa.waitingSub", true, ""}},
      {"portal unreachable",
       {false, Phase::PhaseUnreachable, false},
       {"conn.disconnect", "quarn-connecting", "mfa.waitingStatus", "mfa.waitingStatus",
        "mfa.waitingSub", true, "mfa.verifyNow"}},
      {"stay asked",
       {false, Phase::PhaseStay, false},
       {"conn.disconnect", "quarn-connecting", "mfa.waitingStatus", "mfa.waitingStatus",
        "mfa.waitingSub", true, "mfa.verifyNow"}},
      {"nothing holds",
       {},
       {"conn.disconnect", "quarn-connected", "", "conn.connected", "", false, ""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paintConnect(vpn::Connected, kSecure, c.over), c.want) << c.name;
  }
}

// Both sides decide from the same snapshot; in every phase the connect item, the icon and
// the tooltip's status match the button, its colour and the card's status line.
TEST(ScreenOverrides, TrayAndScreenAgreeInEveryGatewayPhase) {
  for (int ph = 0; ph <= static_cast<int>(Phase::PhaseStay); ++ph) {
    for (bool stayAuthorized : {false, true}) {
      gateway::Snapshot snap;
      snap.Phase = static_cast<Phase>(ph);
      snap.StayAuthorized = stayAuthorized;
      SCOPED_TRACE(testing::Message() << "phase " << ph << " stay granted " << stayAuthorized);
      ConnectOverride over;
      if (snap.BlocksConnected()) over.holding = snap.Phase;
      const ConnectPaint p = paintConnect(vpn::Connected, kSecure, over);
      const TrayView t = trayViewFor(vpn::Connected, snap.BlocksConnected(), "Office");
      EXPECT_EQ(t.connectKey, p.buttonKey);
      EXPECT_EQ(t.connectedIcon, p.stateClass == "quarn-connected");
      EXPECT_EQ(t.statusKey, p.cardStatusKey);
      const bool holds = ph == 0 || ph == 2 || ph == 4 || (ph == 6 && !stayAuthorized);
      EXPECT_EQ(p.waiting, holds);
    }
  }
}

}  // namespace
}  // namespace quarn::ui
