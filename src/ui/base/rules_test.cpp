// The window's decisions, without a display.
#include "ui/base/rules.hpp"
#include "ui/tray/tray_rules.hpp"

#include <gtest/gtest.h>

#include "ui/base/records.hpp"

namespace quarn::ui {
namespace {

using emptystate::EmptyMode;

// Each case pins an edge: U+2066 and U+2069 isolate an address so that it keeps its left-to-right
// order inside right-to-left text.
TEST(Rules, TextHelpers) {
  EXPECT_EQ(ltrIsolate("a@b.c"), "\u2066a@b.c\u2069");
  EXPECT_EQ(fillPlaceholder("Version %s", "1"), "Version 1");
  EXPECT_EQ(fillPlaceholder("no place", "1"), "no place");
  // One call fills the first %s and leaves the second as it stands, so a text with two places
  // needs two calls.
  EXPECT_EQ(fillPlaceholder("%s and %s", "x"), "x and %s");
  EXPECT_EQ(versionNumber("0.3.23", "84"), "0.3.23 (84)");
  // An empty second argument drops the parentheses too, rather than leaving "0.3.23 ()".
  EXPECT_EQ(versionNumber("0.3.23", ""), "0.3.23");
}

TEST(Rules, EmptyText) {
  struct Case {
    const char* name;
    EmptyMode mode;
    std::string email;
    bool fc, signedIn;
    EmptyText want;
  };
  const std::string iso = "\u2066ana@x.org\u2069";
  // An address of blanks counts as none and clears the first of the three flags as well as the
  // text. The first-connect row keeps the key and address of the never-subscribed one, but has all
  // three flags off.
  const Case cases[] = {
      {"signed out",
       EmptyMode::EmptySignedOut,
       "",
       false,
       false,
       {"home.emptyExplain", "", true, false, true}},
      {"never subscribed",
       EmptyMode::EmptyNeverSubscribed,
       " ana@x.org ",
       false,
       true,
       {"home.emptySignedIn", iso, true, true, false}},
      {"never subscribed, no e-mail",
       EmptyMode::EmptyNeverSubscribed,
       "  ",
       false,
       true,
       {"home.emptySignedIn", "", false, true, false}},
      {"subscribed",
       EmptyMode::EmptySignedIn,
       "ana@x.org",
       false,
       true,
       {"home.emptySignedInNeutral", "", true, false, false}},
      {"first connect hides both",
       EmptyMode::EmptyNeverSubscribed,
       "ana@x.org",
       true,
       true,
       {"home.emptySignedIn", iso, false, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(emptyTextFor(c.mode, c.email, c.fc, c.signedIn), c.want);
  }
}

TEST(Rules, RefreshUiView) {
  // The fields go by position: items, hidden, homes, three flags and the e-mail. One item with no
  // home is a single choice, so the view below is connected but has no picker.
  UiInput signedOut{1, false, 0, false, true, false, ""};
  UiView v = refreshUiView(signedOut);
  EXPECT_TRUE(v.connectedShown);
  EXPECT_FALSE(v.pickerVisible);
  EXPECT_TRUE(v.emptySignInVisible);
  EXPECT_TRUE(v.menuSignIn && v.menuSignUp && v.menuRemove && v.menuManage);
  EXPECT_FALSE(v.menuSync || v.menuPasskey || v.menuLogout || v.accountLineVisible);

  UiInput signedIn{0, false, 0, true, false, true, "ana@x.org"};
  v = refreshUiView(signedIn);
  EXPECT_FALSE(v.connectedShown);
  EXPECT_TRUE(v.menuSync && v.menuPasskey && v.menuLogout && v.envLineVisible);
  EXPECT_FALSE(v.menuSignIn || v.menuSignUp || v.menuManage || v.menuRemove);
  EXPECT_TRUE(v.accountLineVisible);
  EXPECT_EQ(v.accountLine, "\u2066ana@x.org\u2069");
  // Just the e-mail changes here, which shows that being signed in is not enough for the account
  // line: it needs an address to print.
  signedIn.email = "";
  EXPECT_FALSE(refreshUiView(signedIn).accountLineVisible);

  struct Picker {
    size_t items, homes;
    bool hidden, connected, picker;
  };
  // The picker needs two choices in all, as 2 + 0 or 1 + 1, and hiding takes it away even then.
  // With no items, the hidden flag alone decides whether the connected part shows.
  for (Picker c : {Picker{0, 0, false, false, false}, Picker{0, 0, true, true, false},
                   Picker{2, 0, false, true, true}, Picker{1, 1, false, true, true},
                   Picker{2, 0, true, true, false}}) {
    UiView pv = refreshUiView({c.items, c.hidden, c.homes, false, false, false, ""});
    // The streamed values name the failing row, printed side by side: items 2 and hidden true read
    // "21".
    EXPECT_EQ(pv.connectedShown, c.connected) << c.items << c.hidden;
    EXPECT_EQ(pv.pickerVisible, c.picker) << c.items << c.homes << c.hidden;
  }
}

TEST(Rules, SelectionAfterReload) {
  std::vector<tunnels::SavedTunnel> items(2);
  items[0].ID = "a";
  items[1].ID = "b";
  // The order of preference: the first id if it is still in the list, then the second, then the
  // first item. An empty list gives an empty id, even when both ids are set.
  EXPECT_EQ(selectionAfterReload(items, "b", "a"), "b");
  EXPECT_EQ(selectionAfterReload(items, "gone", "b"), "b");
  EXPECT_EQ(selectionAfterReload(items, "gone", "gone too"), "a");
  EXPECT_EQ(selectionAfterReload({}, "a", "a"), "");
}

TEST(Rules, PaintConnect) {
  // The screen carries "conn.connect" as its button key, yet the paint below wants
  // "conn.disconnect": for a connected tunnel the button text follows the state and not the
  // screen.
  vpn::Screen secure{2, "conn.connect", "conn.connected", "", false, 0};
  EXPECT_EQ(
      paintConnect(vpn::Connected, secure),
      (ConnectPaint{"conn.disconnect", "quarn-connected", "", "conn.connected", "", false, ""}));
  vpn::Screen busy{1, "conn.cancel", "conn.connecting", "conn.slowHint", false, 0};
  EXPECT_EQ(paintConnect(vpn::Connecting, busy),
            (ConnectPaint{"conn.cancel", "quarn-connecting", "", "conn.connecting", "conn.slowHint",
                          false, ""}));
  busy.Banner = 2;
  EXPECT_EQ(paintConnect(vpn::Connecting, busy).hintKey, "") << "a banner takes the hint's place";
  vpn::Screen idle{0, "conn.connect", "conn.disconnected", "", false, 0};
  EXPECT_EQ(paintConnect(vpn::Disconnected, idle).stateClass, "quarn-disconnected");
  // Connected but not yet secure paints as busy.
  EXPECT_EQ(paintConnect(vpn::Connected, busy).stateClass, "quarn-connecting");
}

TEST(Rules, EscapeChoice) {
  // The answer is an index, or -1 when no choice fits Escape. A choice with just its first flag
  // set does not fit; one with neither flag does, and the second flag makes a choice fit even
  // beside the first.
  EXPECT_EQ(escapeChoice({}), -1);
  EXPECT_EQ(escapeChoice({{true, false}}), -1);
  EXPECT_EQ(escapeChoice({{true, false}, {false, false}}), 1);
  EXPECT_EQ(escapeChoice({{false, false}, {true, false}}), 0);
  EXPECT_EQ(escapeChoice({{true, true}, {true, false}}), 0);
  EXPECT_EQ(escapeChoice({{false, false}, {true, true}}), 1) << "the last one wins";
}

TEST(Rules, VersionTapAndEnvironment) {
  EXPECT_EQ(versionTapStep(0, 1), VersionTapStep::Nothing);
  EXPECT_EQ(versionTapStep(1, 3), VersionTapStep::Unlocked);
  // With 2 as the first argument a count of 1 opens the environment and a count of 2 does nothing,
  // so counting on does not open it twice.
  EXPECT_EQ(versionTapStep(2, 1), VersionTapStep::OpenEnv);
  EXPECT_EQ(versionTapStep(2, 2), VersionTapStep::Nothing);
  EXPECT_EQ(envNameKey("qa"), "env.qa");
  EXPECT_EQ(envNameKey("production"), "env.production");
  // The match is case-sensitive, and a name that is not known falls back to production.
  EXPECT_EQ(envNameKey("QA"), "env.production");
}

TEST(Rules, LanguageChooser) {
  std::vector<LanguageOption> o = languageOptions();
  // ASSERT and not EXPECT, since the lines below index up to o[6] and would read past the end of a
  // shorter list.
  ASSERT_EQ(o.size(), 7u);
  EXPECT_EQ(o[0].tag, "");
  EXPECT_EQ(o[1].tag, "en");
  EXPECT_EQ(o[2].label, "עברית");
  EXPECT_EQ(o[6].tag, "ru");
  // No value means that nothing changes. An empty tag is a real choice, the first option of the
  // list, so it must come back as a value that differs from nullopt.
  EXPECT_EQ(languageToApply("he", "he"), std::nullopt);
  EXPECT_EQ(languageToApply("", "he"), std::optional<std::string>(""));
  EXPECT_EQ(languageToApply("fr", ""), std::optional<std::string>("fr"));
}

TEST(Rules, TrayFollowsTheTunnelState) {
  struct Case {
    vpn::State state;
    bool blocks;
    TrayView want;
  };
  // Every row passes "Office", but the name comes back just for a connected tunnel that is not
  // blocked. The blocked flag changes nothing in the other two states.
  const Case cases[] = {
      {vpn::Disconnected, false, {"conn.connect", false, "conn.disconnected", ""}},
      {vpn::Disconnected, true, {"conn.connect", false, "conn.disconnected", ""}},
      {vpn::Connecting, false, {"conn.connecting", false, "conn.connecting", ""}},
      {vpn::Connecting, true, {"conn.connecting", false, "conn.connecting", ""}},
      {vpn::Connected, false, {"conn.disconnect", true, "conn.connected", "Office"}},
      // A pending verification keeps the disconnected icon and names no profile.
      {vpn::Connected, true, {"conn.disconnect", false, "mfa.waitingStatus", ""}},
  };
  for (const Case& c : cases) {
    // Doubling the state leaves room for the flag, so each pair has its own number: even when not
    // blocked, odd when blocked.
    SCOPED_TRACE(static_cast<int>(c.state) * 2 + c.blocks);
    EXPECT_EQ(trayViewFor(c.state, c.blocks, "Office"), c.want);
  }
  EXPECT_EQ(trayViewFor(vpn::Connected, false, "").label, "");
  // The dash is spelled as its three UTF-8 bytes. The space after \x94 also ends the escape, as
  // the C of "Connected" would be read as a further hex digit.
  EXPECT_EQ(trayTooltip("Connected", "Office"), "Quarn \xE2\x80\x94 Connected: Office");
  EXPECT_EQ(trayTooltip("Connected", ""), "Quarn \xE2\x80\x94 Connected");
  // The profile name is escaped, so a tray that reads the tooltip as markup shows it as typed.
  EXPECT_EQ(trayTooltip("Connected", "R&D <b>lab</b>"),
            "Quarn \xE2\x80\x94 Connected: R&amp;D &lt;b&gt;lab&lt;/b&gt;");
}

// The tray reads as the screen: a start still waiting before the engine's is connecting
// (the item cancels it), and a tunnel without traffic is not the secure one.
TEST(Rules, TrayFollowsWhatTheScreenShows) {
  struct Case {
    vpn::State state;
    bool starting, noTraffic;
    TrayView want;
  };
  // Each flag counts in some states alone: a start turns the disconnected view into the connecting
  // one, and missing traffic alters the connected view, where the name stays but the second field
  // turns false.
  const Case cases[] = {
      {vpn::Disconnected, true, false, {"conn.connecting", false, "conn.connecting", ""}},
      {vpn::Connecting, true, false, {"conn.connecting", false, "conn.connecting", ""}},
      {vpn::Connected, false, true, {"conn.disconnect", false, "conn.noTraffic", "Office"}},
      {vpn::Disconnected, false, true, {"conn.connect", false, "conn.disconnected", ""}},
      // Beside a running tunnel a wait of the road is no start of its own.
      {vpn::Connected, true, false, {"conn.disconnect", true, "conn.connected", "Office"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.state) << c.starting << c.noTraffic);
    EXPECT_EQ(trayViewFor(c.state, false, "Office", c.starting, c.noTraffic), c.want);
  }
  // Both the block and the missing traffic are set here, to fix which of the two status texts
  // wins.
  EXPECT_EQ(trayViewFor(vpn::Connected, true, "Office", false, true).statusKey, "mfa.waitingStatus")
      << "a held gateway tunnel says so first";
}

TEST(Records, GenerationTellsStaleResults) {
  Generation g;
  // Work keeps the number that Begin gave it and asks Current before it uses a result; a later
  // Begin makes the older number stale.
  int first = g.Begin();
  EXPECT_TRUE(g.Current(first));
  int second = g.Begin();
  EXPECT_FALSE(g.Current(first));
  EXPECT_TRUE(g.Current(second));
  // Cancel makes the running number stale without starting a new one, so a late result is dropped
  // even when nothing followed it.
  g.Cancel();
  EXPECT_FALSE(g.Current(second));
}

}  // namespace
}  // namespace quarn::ui
