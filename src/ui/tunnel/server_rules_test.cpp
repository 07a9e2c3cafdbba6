// The server switch, the server line, the configuration refresh and the move offer as
// decisions, without a display.
#include <gtest/gtest.h>

#include "ui/base/cfgrefresh_record.hpp"
#include "ui/base/exitip_record.hpp"
#include "ui/base/rules.hpp"
#include "ui/base/serverswitch_record.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

// Fills only the ID, the text and the source; every other field keeps its default, so a test that
// needs KnownConfs or HomeNodeID sets it on the copy it gets back.
tunnels::SavedTunnel profile(const std::string& id, const std::string& conf,
                             std::string_view source = tunnels::kSourceAccount) {
  tunnels::SavedTunnel t;
  t.ID = id;
  t.Conf = conf;
  t.Source = std::string(source);
  return t;
}

const std::string kFull = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 0.0.0.0/0\n";
const std::string kSplit = "[Interface]\nAddress = 10.0.0.2/32\n[Peer]\nAllowedIPs = 10.0.0.0/8\n";

// A switch is in progress while its generation equals the count of user actions or while its
// teardown is in flight. Generation 3 against a count of 4 is superseded; 0 against a count of 0
// is no match, because 0 means that no switch is active.
TEST(SwitchRules, InProgressNeedsALiveGenerationOrATeardown) {
  struct Case {
    const char* name;
    int actions;  // the road's count of the user's actions
    SwitchState s;
    bool want;
  };
  const Case cases[] = {
      {"never switched", 0, {false, 0, "", false}, false},
      {"waiting, newest", 3, {false, 3, "b", false}, true},
      {"waiting, superseded", 4, {false, 3, "b", false}, false},
      {"tearing down", 4, {false, 0, "", true}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(switchInProgress(c.s, c.actions), c.want) << c.name;
}

// The wait: a pick during the teardown only retargets (the wait reads the target
// afresh), a newer action supersedes, a tunnel still up after 5 s gives up, a vanished
// target starts nothing; the held block goes whenever nothing will start under it.
TEST(SwitchRules, WaitAndItsEnd) {
  // The arguments are the switch's generation, the current count of actions, whether the tunnel is
  // down and whether the time limit has passed.
  EXPECT_TRUE(switchWaitGoesOn(2, 2, false, false)) << "still going down";
  EXPECT_FALSE(switchWaitGoesOn(2, 2, true, false)) << "down";
  EXPECT_FALSE(switchWaitGoesOn(2, 3, false, false)) << "superseded";
  // Equal numbers are not enough here: the generation is set to 0 when a switch ends or fails, so
  // 0 must stop the wait even while the count is 0 too.
  EXPECT_FALSE(switchWaitGoesOn(0, 0, false, false)) << "ended meanwhile";
  EXPECT_FALSE(switchWaitGoesOn(2, 2, false, true)) << "5 s passed";

  struct Case {
    const char* name;
    // In order: the generation, the count of actions, tunnel down, target still stored.
    vpn::SwitchWaitInput wait;
    bool targetKillSwitch;
    vpn::SwitchStep step;
    // Actions a row does not name keep their default, so comparing the whole value also catches an
    // action too many.
    SwitchFinish want;
  };
  const Case cases[] = {
      {"down, kill switch target keeps the block",
       {2, 2, true, true},
       true,
       vpn::SwitchNow,
       {.connect = true}},
      {"down, target without kill switch",
       {2, 2, true, true},
       false,
       vpn::SwitchNow,
       {.release = true, .connect = true}},
      {"superseded wins over everything",
       {2, 3, false, false},
       true,
       vpn::SwitchSuperseded,
       {.release = true, .pickerBack = true}},
      {"still up",
       {2, 2, false, true},
       true,
       vpn::SwitchStillUp,
       {.release = true, .pickerBack = true, .restyle = true, .tell = true}},
      {"target gone",
       {2, 2, true, false},
       true,
       vpn::SwitchTargetGone,
       {.release = true, .reload = true}},
  };
  for (const auto& c : cases) {
    // The finish below is worked out from the row's step, so a wrong step ends the test here
    // instead of leaving a finish checked for a step that the wait never gives.
    ASSERT_EQ(vpn::SwitchAfterWait(c.wait), c.step) << c.name;
    EXPECT_EQ(switchFinishFor(c.step, c.targetKillSwitch), c.want) << c.name;
  }
}

TEST(SwitchRules, HeldBlockWatch) {
  struct Case {
    const char* name;
    bool held;
    vpn::State state;
    // Whether the start the switch began is still the newest one, and whether its connect is still
    // on its way. The block is kept only while both hold; losing either one releases it.
    bool current, pending;
    BlockWatch want;
  };
  // The first row has both flags set and still expects Stop: once the block is gone, nothing else
  // counts. In the second, the starting tunnel takes the block over although no connect is pending
  // any more.
  const Case cases[] = {
      {"released already", false, vpn::Disconnected, true, true, BlockWatch::Stop},
      {"new tunnel started", true, vpn::Connecting, true, false, BlockWatch::Handover},
      {"connect still pending", true, vpn::Disconnected, true, true, BlockWatch::Keep},
      {"pending connect given up", true, vpn::Disconnected, true, false, BlockWatch::Release},
      {"superseded while pending", true, vpn::Disconnected, false, true, BlockWatch::Release},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(blockWatchStep(c.held, c.state, c.current, c.pending), c.want) << c.name;
  }
}

TEST(ServerLine, ExitAddressBelongsToTheRunningConfiguration) {
  tunnels::SavedTunnel running = profile("acct:1", kFull);
  tunnels::SavedTunnel refreshed = running;
  refreshed.Conf = kFull + "# v2\n";
  // The refreshed profile keeps its ID and lists the former text as known, which lets its line
  // show a reading taken while that former text still runs.
  refreshed.KnownConfs = {kFull};
  const ExitIPReading reading{kFull, "203.0.113.9"};
  EXPECT_EQ(exitIPFor(reading, running, true, running), "203.0.113.9");
  EXPECT_EQ(exitIPFor(reading, running, true, refreshed), "203.0.113.9")
      << "an earlier text of the profile still runs";
  EXPECT_EQ(exitIPFor(reading, running, false, running), "") << "not connected";
  EXPECT_EQ(exitIPFor(reading, std::nullopt, true, running), "") << "no running profile";
  // Here the new text itself is running. The reading came through kFull, and being listed in
  // KnownConfs does not make it valid for the tunnel that runs now.
  EXPECT_EQ(exitIPFor(reading, refreshed, true, refreshed), "")
      << "measured through another text than the running one";
  EXPECT_EQ(exitIPFor(reading, running, true, profile("acct:2", kSplit)), "") << "another profile";
  EXPECT_EQ(exitIPFor({kFull, ""}, running, true, running), "") << "no reading";
}

TEST(ServerLine, DisplayHost) {
  // U+2066 and U+2069 are the Unicode marks that isolate a left-to-right run, so an address keeps
  // its order inside right-to-left text. Host names are expected without them.
  const std::string iso = "\u2066203.0.113.9\u2069";
  EXPECT_EQ(displayHostFor(false, "", "203.0.113.9", "vpn.example.net"), iso);
  EXPECT_EQ(displayHostFor(false, "", "", "vpn.example.net"), "vpn.example.net");
  // With the flag set, the second argument wins over the measured exit address, and the host name
  // is no fallback: with both addresses empty the result is empty, which ServerCard::ShowHost
  // turns into a hidden line.
  EXPECT_EQ(displayHostFor(true, "198.51.100.7", "203.0.113.9", "home.example.net"),
            "\u2066198.51.100.7\u2069");
  EXPECT_EQ(displayHostFor(true, "", "203.0.113.9", "home.example.net"), iso);
  EXPECT_EQ(displayHostFor(true, "", "", "home.example.net"), "");
}

TEST(RefreshRules, DataProbes) {
  const std::string api = "https://api.example.net/api/";
  const std::vector<std::string> three = {api + "public/my-ip", "https://www.example.net/",
                                          kTraceURL};
  // The site address is passed without its final slash and expected with one. The vectors compare
  // element by element, so the order of the probes is checked too.
  EXPECT_EQ(dataProbeURLs(false, profile("acct:1", kFull), api, "https://www.example.net"), three);
  EXPECT_TRUE(dataProbeURLs(false, profile("acct:1", kSplit), api, "https://w/").empty());
  EXPECT_TRUE(dataProbeURLs(true, profile("acct:1", kFull), api, "https://w/").empty());
  // The gateway line put before a full-tunnel text is enough to leave the profile without probes,
  // although its routes alone would allow them.
  EXPECT_TRUE(
      dataProbeURLs(false, profile("g", "# quarn-gateway: corp\n" + kFull), api, "https://w/")
          .empty());
  tunnels::SavedTunnel home = profile("home:1", kFull, tunnels::kSourceImport);
  home.HomeNodeID = "node-1";
  EXPECT_TRUE(dataProbeURLs(false, home, api, "https://w/").empty());
}

// The skip rules of the recovery refresh and the budget across a failure chain: two
// automatic reconnects, then straight to the next step until a user connect resets it.
TEST(RefreshRules, RecoverySkipsAndBudget) {
  // The one input that lets the refresh run. Each row below changes a single field of it, so a
  // failing row names the rule that broke; the fifth field is the budget left.
  const RecoverInput go{true, true, false, false, 2, false, false};
  EXPECT_FALSE(recoverSkips(go));
  struct Case {
    const char* name;
    RecoverInput in;
  };
  const Case skips[] = {
      {"not an account profile", {false, true, false, false, 2, false, false}},
      {"signed out", {true, false, false, false, 2, false, false}},
      {"a refresh runs", {true, true, true, false, 2, false, false}},
      {"a move runs", {true, true, false, true, 2, false, false}},
      {"budget spent", {true, true, false, false, 0, false, false}},
      {"over Xray", {true, true, false, false, 2, true, false}},
      {"an Xray attempt is on", {true, true, false, false, 2, false, true}},
  };
  for (const auto& c : skips) EXPECT_TRUE(recoverSkips(c.in)) << c.name;

  cfgrefresh::Budget b;
  // The budget is passed along the whole chain, so the order of these calls matters: it starts at
  // 2 and only a Reconnect takes from it.
  EXPECT_EQ(recoverResultStep(false, true, false, "a", "b", b), RecoverStep::Drop);
  EXPECT_EQ(recoverResultStep(true, false, false, "a", "b", b), RecoverStep::Stop);
  // The new text "" differs from "a", so the failure has to be checked before the texts are
  // compared, or this would become a reconnect.
  EXPECT_EQ(recoverResultStep(true, true, true, "a", "", b), RecoverStep::Next) << "failed";
  EXPECT_EQ(recoverResultStep(true, true, false, "a", "a", b), RecoverStep::Next) << "same";
  EXPECT_EQ(b.Left(), 2) << "nothing taken without a reconnect";
  EXPECT_EQ(recoverResultStep(true, true, false, "a", "b", b), RecoverStep::Reconnect);
  EXPECT_EQ(recoverResultStep(true, true, false, "b", "c", b), RecoverStep::Reconnect);
  EXPECT_EQ(b.Left(), 0);
  EXPECT_TRUE(recoverSkips({true, true, false, false, b.Left(), false, false}))
      << "the third failure goes past the refresh";
  // The text changed from "c" to "d", but with nothing left the result still goes on to the next
  // step: the budget also holds for a refresh that was already running when it ran out.
  EXPECT_EQ(recoverResultStep(true, true, false, "c", "d", b), RecoverStep::Next);
  b.Reset();
  EXPECT_FALSE(recoverSkips({true, true, false, false, b.Left(), false, false}));
}

TEST(RefreshRules, ForegroundSyncAfterThirtyMinutes) {
  // The clock is read once as a base and the later times are added to it, so the test never
  // sleeps. The limit is inclusive: 29 minutes is too early, exactly 30 is due, and no earlier
  // sync at all is due at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(foregroundSyncDue(true, t0, t0 + 29min));
  EXPECT_TRUE(foregroundSyncDue(true, t0, t0 + 30min));
  EXPECT_FALSE(foregroundSyncDue(false, t0, t0 + 31min));
  EXPECT_TRUE(foregroundSyncDue(true, std::nullopt, t0));
}

TEST(MoveRules, Relevance) {
  struct Case {
    const char* name;
    // In order: the state, the selected profile, the last failure, the running profile and whether
    // traffic is missing. A disconnected tunnel is judged by the selected profile and its failure,
    // a connected one by the running profile and its traffic; the connecting row meets both sets
    // of conditions and is still not relevant.
    MoveRelevance in;
    bool want;
  };
  const Case cases[] = {
      {"failed, server unavailable",
       {vpn::Disconnected, "acct:1", vpn::FailureServerUnavailable, "", false},
       true},
      {"failed otherwise", {vpn::Disconnected, "acct:1", vpn::FailureGeneric, "", false}, false},
      {"another one selected",
       {vpn::Disconnected, "acct:2", vpn::FailureServerUnavailable, "", false},
       false},
      {"connected, no traffic", {vpn::Connected, "", vpn::FailureNone, "acct:1", true}, true},
      {"connected with traffic", {vpn::Connected, "", vpn::FailureNone, "acct:1", false}, false},
      {"connecting",
       {vpn::Connecting, "acct:1", vpn::FailureServerUnavailable, "acct:1", true},
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(moveRelevant(c.in, "acct:1"), c.want) << c.name;
}

TEST(MoveRules, CardView) {
  MoveOffer offered;
  offered.forID = "acct:1";
  offered.orderID = "o1";
  MoveOffer busy = offered;
  busy.busy = true;
  MoveOffer limited = offered;
  limited.result = "move.rateLimited";
  limited.buttonGone = true;
  struct Case {
    const char* name;
    // A reference, so the offers above must outlive the table. The temporary of the first row
    // lives as long as the table because the array is initialized with braces.
    const MoveOffer& m;
    bool reconnecting, relevant;
    // An empty value is the hidden card. An order under way and a result are shown even when the
    // offer is no longer relevant.
    MoveCardView want;
  };
  const Case cases[] = {
      {"no offer", MoveOffer{}, false, true, {}},
      {"offered and relevant", offered, false, true, {true, "move.explain", "", true, true}},
      {"offered, no longer relevant", offered, false, false, {}},
      {"hidden during a reconnect", offered, true, true, {}},
      {"ordering", busy, false, false, {true, "move.working", "", false, false}},
      {"result without a button",
       limited,
       false,
       false,
       {true, "move.rateLimited", "", false, true}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(moveCardView(c.m, c.reconnecting, c.relevant), c.want) << c.name;
  }
}

TEST(MoveRules, OrderOutcomes) {
  using K = api::MoveErrorKind;
  // The parentheses around each expected value keep the macro from splitting it at the commas
  // inside the braces.
  EXPECT_EQ(moveOutcomeFor(K::MoveNotOffered), (MoveOutcome{true, "", false, false}));
  EXPECT_EQ(moveOutcomeFor(K::MoveRateLimited), (MoveOutcome{false, "move.rateLimited", true}));
  EXPECT_EQ(moveOutcomeFor(K::MoveNoTarget), (MoveOutcome{false, "move.none", true}));
  EXPECT_EQ(moveOutcomeFor(K::MoveFailed), (MoveOutcome{false, "move.failed", false, true}))
      << "the button stays for another try";

  // The name is kept when both codes agree regardless of case, as "de" and "DE" do. With "nl"
  // against an answered "de" the name no longer fits, and the answered code is shown in capitals.
  EXPECT_EQ(moveCountryLabel("Germany", "de", "DE"), "Germany");
  EXPECT_EQ(moveCountryLabel("Netherlands", "nl", "de"), "DE");
  EXPECT_EQ(moveCountryLabel("", "de", "de"), "DE");
  EXPECT_EQ(moveCountryLabel("Netherlands", "nl", ""), "Netherlands") << "no country answered";
}

}  // namespace
}  // namespace quarn::ui
