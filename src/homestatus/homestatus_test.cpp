/*
 * Checks the status line, the cache entry around it, the decoding of the answer and the
 * re-enrolment, largely through tables of inputs and expected results. Small builders fill in only
 * the fields a case needs, and most cases compare a whole Line, so a change in tone, sentence,
 * argument or action is caught alike. The re-enrolment cases use scripted callbacks that log their
 * calls, which checks the order of the steps as well as the outcome. Failure messages carry the
 * row's name or its input.
 */
#include "homestatus/homestatus.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/timefmt.hpp"

namespace quarn::homestatus {
namespace {

using enum Tone;
using enum Action;

// Since and HomeIP stay empty and SelfCheck absent, so a "firewall_blocked" diagnosis built here
// alone is the case without findings.
Diagnosis Diag(std::string state, std::string reason, std::string action_id = "") {
  Diagnosis d;
  d.State = std::move(state);
  d.ReasonCode = std::move(reason);
  d.ActionID = std::move(action_id);
  return d;
}

// Takes the diagnosis by value so that it can wrap a Diag(...) call inside a table row. Passing
// nullopt stores an absent finding, which the line rules read like false.
Diagnosis WithFirewall(Diagnosis d, std::optional<bool> block_all, std::optional<bool> fixed) {
  d.SelfCheck = SelfCheck{Firewall{block_all, fixed}};
  return d;
}

// The "at " prefix shows that the argument came from the formatter and is not the raw Since text:
// "2026-03-01T10:20:30.5Z" must arrive as "at 2026-03-01T10:20:30Z".
std::string Stamp(Time t) { return "at " + core::FormatRfc3339Utc(t); }

TEST(HomeStatus, LineTable) {
  // These two differ only in Since. The second holds text that is no time, so the line must drop
  // to the sentence without a time and not pass "yesterday" on.
  Diagnosis offline_since = Diag("offline", "offline");
  offline_since.Since = "2026-03-01T10:20:30.5Z";
  Diagnosis offline_bad_since = offline_since;
  offline_bad_since.Since = "yesterday";

  // Several rows pair a state and a reason that disagree, to show which one decides what:
  // "checking" with "ok" keeps the working tone but says ready. Others pin precedence: with both
  // firewall findings true the block-all sentence wins, and with "unknown" plus "recheck" the
  // given action stays instead of turning into support.
  struct Case {
    const char* name;
    std::string role;
    Diagnosis d;
    bool with_format;
    Line want;
  } cases[] = {
      {"ready",
       "owner",
       Diag("ready", "ok"),
       true,
       {ToneGood, "home.status.ready", "", ActionNone}},
      {"tone by state, sentence by reason",
       "owner",
       Diag("checking", "ok"),
       true,
       {ToneWorking, "home.status.ready", "", ActionNone}},
      {"offline with a time",
       "owner",
       offline_since,
       true,
       {ToneBad, "home.status.offline", "at 2026-03-01T10:20:30Z", ActionNone}},
      {"offline, no formatter",
       "owner",
       offline_since,
       false,
       {ToneBad, "home.status.offlineNoTime", "", ActionNone}},
      {"offline, unreadable since",
       "owner",
       offline_bad_since,
       true,
       {ToneBad, "home.status.offlineNoTime", "", ActionNone}},
      {"cgnat with router guide",
       "owner",
       Diag("attention", "cgnat", "router_guide"),
       true,
       {ToneAttention, "home.status.notReachableYet", "", ActionRecheck}},
      {"port closed, recheck",
       "",
       Diag("attention", "port_closed", "recheck"),
       true,
       {ToneAttention, "home.status.notReachableYet", "", ActionRecheck}},
      {"client network blocks",
       "owner",
       Diag("attention", "client_network_blocks", "recheck"),
       true,
       {ToneAttention, "home.status.clientNetworkBlocks", "", ActionTryAgain}},
      {"approve network",
       "owner",
       Diag("paused", "network_changed", "approve_network"),
       true,
       {ToneAttention, "home.status.networkChanged", "", ActionApprove}},
      {"member cannot approve",
       "member",
       Diag("paused", "network_changed", "approve_network"),
       true,
       {ToneAttention, "home.status.networkChanged.member", "", ActionNone}},
      {"member of a revoked home",
       "member",
       Diag("removed", "revoked"),
       true,
       {ToneBad, "home.status.revoked", "", ActionRemove}},
      {"device removed",
       "owner",
       Diag("removed", "device_removed", "remove_profile"),
       true,
       {ToneBad, "home.status.deviceRemoved", "", ActionRemove}},
      {"device removed, member",
       "member",
       Diag("removed", "device_removed", "remove_profile"),
       true,
       {ToneBad, "home.status.deviceRemoved.member", "", ActionNone}},
      {"stale config",
       "owner",
       Diag("attention", "stale_config", "reconnect_device"),
       true,
       {ToneAttention, "home.status.reconnectNeeded", "", ActionReconnect}},
      {"peer pending",
       "owner",
       Diag("checking", "peer_pending"),
       true,
       {ToneWorking, "home.status.preparing", "", ActionNone}},
      {"relay",
       "owner",
       Diag("ready_relay", "relay_unreachable", "contact_support"),
       true,
       {ToneGood, "home.status.relayUnreachable", "", ActionSupport}},
      {"subscription",
       "owner",
       Diag("paused", "subscription_inactive"),
       true,
       {ToneAttention, "home.status.subscriptionInactive", "", ActionNone}},
      {"datacenter",
       "owner",
       Diag("attention", "datacenter_ip"),
       true,
       {ToneAttention, "home.status.homeNetworkOnly", "", ActionNone}},
      {"box behind vpn",
       "owner",
       Diag("attention", "box_behind_vpn"),
       true,
       {ToneAttention, "home.status.boxBehindVpn", "", ActionNone}},
      {"same network",
       "owner",
       Diag("ready", "same_network"),
       true,
       {ToneGood, "home.status.sameNetwork", "", ActionNone}},
      {"firewall, block all wins",
       "owner",
       WithFirewall(Diag("attention", "firewall_blocked", "recheck"), true, true),
       true,
       {ToneAttention, "home.status.firewallBlockAll", "", ActionRecheck}},
      {"firewall fixed",
       "owner",
       WithFirewall(Diag("attention", "firewall_blocked", "recheck"), false, true),
       true,
       {ToneAttention, "home.status.firewallFixed", "", ActionTryAgain}},
      {"firewall fixed, member",
       "member",
       WithFirewall(Diag("attention", "firewall_blocked"), std::nullopt, true),
       true,
       {ToneAttention, "home.status.firewallFixed", "", ActionNone}},
      {"firewall, no findings",
       "owner",
       Diag("attention", "firewall_blocked"),
       true,
       {ToneAttention, "home.status.firewall", "", ActionNone}},
      {"unknown reason gets support",
       "owner",
       Diag("attention", "mystery"),
       true,
       {ToneAttention, "home.status.unknown", "", ActionSupport}},
      {"unknown reason, member",
       "member",
       Diag("attention", "mystery"),
       true,
       {ToneAttention, "home.status.unknown", "", ActionNone}},
      {"unknown keeps a given action",
       "owner",
       Diag("attention", "unknown", "recheck"),
       true,
       {ToneAttention, "home.status.unknown", "", ActionRecheck}},
      {"no reason, offline",
       "owner",
       Diag("offline", ""),
       true,
       {ToneBad, "home.status.offlineNoTime", "", ActionNone}},
      {"no reason, checking",
       "owner",
       Diag("checking", ""),
       true,
       {ToneWorking, "home.status.checking", "", ActionNone}},
      {"no reason, relay ready",
       "owner",
       Diag("ready_relay", "later_word"),
       true,
       {ToneGood, "home.status.ready", "", ActionNone}},
      {"empty state",
       "owner",
       Diag("", ""),
       true,
       {ToneAttention, "home.status.unknown", "", ActionSupport}},
  };
  for (const auto& c : cases) {
    // A default FormatTime is empty and tests as false, which drives the row without a formatter.
    // Stamp is wrapped explicitly so that both sides of the conditional have the same type.
    FormatTime format = c.with_format ? FormatTime(Stamp) : FormatTime();
    EXPECT_EQ(LineFrom(c.role, format, c.d), c.want) << c.name;
  }
}

TEST(HomeStatus, LabelKeys) {
  EXPECT_EQ(LabelKey(ActionNone), "");
  EXPECT_EQ(LabelKey(ActionApprove), "home.action.approve");
  EXPECT_EQ(LabelKey(ActionRecheck), "home.action.recheck");
  EXPECT_EQ(LabelKey(ActionTryAgain), "home.action.tryAgain");
  EXPECT_EQ(LabelKey(ActionRemove), "home.action.remove");
  EXPECT_EQ(LabelKey(ActionReconnect), "home.action.reconnect");
  EXPECT_EQ(LabelKey(ActionSupport), "home.action.support");
  // One past the last listed action, ActionSupport = 6. The enum has a fixed int base, so the cast
  // is well defined and the value simply matches no case.
  EXPECT_EQ(LabelKey(static_cast<Action>(7)), "");
}

// The node id is fixed because Entry::Line never reads it; whether a reconnect is possible comes
// in through may_reconnect.
Entry WithResult(std::string role, std::optional<Diagnosis> d) {
  Entry e;
  e.Result = Result{"node-1", std::move(role), std::move(d)};
  return e;
}

TEST(HomeStatus, EntryLines) {
  const Time now = Time{} + std::chrono::hours(1000);
  // The one code that means this device is no longer a peer. The entry has no Result, so the lines
  // below come from the flag alone.
  Entry unknown = NotFoundEntry(kNotAvailableCode, now);
  EXPECT_TRUE(unknown.DeviceUnknown);
  EXPECT_FALSE(unknown.Unsupported);
  EXPECT_EQ(unknown.FetchedAt, now);
  // Same entry, two buttons: with a known node id the user can join again, without one only
  // removing the profile is left. The nullptr becomes an empty formatter, which these lines do not
  // need.
  EXPECT_EQ(unknown.Line(true, nullptr),
            (Line{ToneBad, "home.status.deviceRemoved", "", ActionReconnect}));
  EXPECT_EQ(unknown.Line(false, nullptr),
            (Line{ToneBad, "home.status.deviceRemoved", "", ActionRemove}));
  // With no diagnosis to silence it, the failure line is the same as the ordinary one.
  EXPECT_EQ(unknown.FailureLine(false, nullptr), unknown.Line(false, nullptr));

  Entry unsupported = NotFoundEntry("", now);
  EXPECT_TRUE(unsupported.Unsupported);
  EXPECT_FALSE(unsupported.DeviceUnknown);
  EXPECT_EQ(unsupported.Line(true, nullptr), std::nullopt);
  // An empty code and an unrelated code are treated alike; only an exact match marks the device as
  // unknown.
  EXPECT_TRUE(NotFoundEntry("error.other", now).Unsupported);

  // An entry that was never filled, and next an answer without a diagnosis: neither has anything
  // to show.
  EXPECT_EQ(Entry{}.Line(true, nullptr), std::nullopt);
  EXPECT_EQ(WithResult("owner", std::nullopt).Line(true, nullptr), std::nullopt);
  // "paused" is a known state, so it passes the check that stops "rebooting" below.
  EXPECT_EQ(WithResult("owner", Diag("paused", "subscription_inactive")).Line(true, nullptr),
            (Line{ToneAttention, "home.status.subscriptionInactive", "", ActionNone}));
  // A state outside the known words shows nothing, whatever the reason.
  EXPECT_EQ(WithResult("owner", Diag("rebooting", "ok")).Line(true, nullptr), std::nullopt);
  // The role of the answer decides.
  EXPECT_EQ(WithResult("member", Diag("removed", "revoked")).Line(true, nullptr)->Action,
            ActionRemove);
}

TEST(HomeStatus, FailureLines) {
  // Either half is enough for silence. Here the reason "ok" does it although the state is
  // "offline"; in the next check the state "ready" does it although the reason is "cgnat".
  EXPECT_EQ(WithResult("owner", Diag("offline", "ok")).FailureLine(true, nullptr), std::nullopt);
  EXPECT_EQ(WithResult("owner", Diag("ready", "cgnat")).FailureLine(true, nullptr), std::nullopt);
  // "ready_relay" is not "ready" for this rule: its tone is good, yet a failed connect still gets
  // the relay sentence.
  auto relay =
      WithResult("owner", Diag("ready_relay", "relay_unreachable")).FailureLine(true, nullptr);
  // Stops the test here if there is no line, since the next check dereferences it.
  ASSERT_TRUE(relay);
  EXPECT_EQ(relay->SentenceKey, "home.status.relayUnreachable");
  // A device the node lost says something even with a "ready" answer cached.
  Entry lost = WithResult("owner", Diag("ready", "ok"));
  // Set by hand, because NotFoundEntry leaves Result empty and could not produce a lost device
  // together with an old answer.
  lost.DeviceUnknown = true;
  EXPECT_EQ(lost.FailureLine(false, nullptr)->SentenceKey, "home.status.deviceRemoved");

  // The same sentence for both roles, but a member gets no button.
  EXPECT_EQ(FallbackFailure("owner"),
            (Line{ToneAttention, "home.status.unknown", "", ActionRecheck}));
  EXPECT_EQ(FallbackFailure("member"),
            (Line{ToneAttention, "home.status.unknown", "", ActionNone}));
}

TEST(HomeStatus, AfterRecheck) {
  // The old line in most checks below has the unknown sentence and a button, the only combination
  // that AfterRecheck keeps and turns to support.
  const Line unknown{ToneAttention, "home.status.unknown", "", ActionRecheck};
  const Line good{ToneGood, "home.status.ready", "", ActionNone};
  const Line bad{ToneBad, "home.status.offlineNoTime", "", ActionNone};
  const Line other{ToneAttention, "home.status.firewall", "", ActionRecheck};

  EXPECT_EQ(AfterRecheck(unknown, bad), bad);
  // The good line does not replace the old one. Tone and sentence stay as they were and only the
  // action moves from recheck to support.
  EXPECT_EQ(AfterRecheck(unknown, good),
            (Line{ToneAttention, "home.status.unknown", "", ActionSupport}));
  // A recheck that brought no line at all is handled like a good one.
  EXPECT_EQ(AfterRecheck(unknown, std::nullopt)->Action, ActionSupport);
  // A line that named a concrete cause is dropped once the recheck comes back good, because that
  // cause no longer holds.
  EXPECT_EQ(AfterRecheck(other, good), std::nullopt);
  // Without a button, as in a member's fallback line, the unknown sentence is dropped too, so a
  // member is not led to support this way.
  EXPECT_EQ(AfterRecheck(Line{ToneAttention, "home.status.unknown", "", ActionNone}, good),
            std::nullopt);
}

TEST(HomeStatus, DiagnosisQuestions) {
  // The three questions are independent, and one diagnosis can answer yes to more than one:
  // "ready" with "peer_pending" is still preparing and also says nothing, while "offline" with
  // "ok" blocks the connect and says nothing.
  struct {
    std::string state, reason;
    bool blocks, preparing, says_nothing;
  } cases[] = {
      {"paused", "", true, false, false},
      {"offline", "ok", true, false, true},
      {"removed", "revoked", true, false, false},
      {"checking", "", false, true, false},
      {"ready", "peer_pending", false, true, true},
      {"ready_relay", "relay_unreachable", false, false, false},
      {"attention", "cgnat", false, false, false},
  };
  for (const auto& c : cases) {
    Diagnosis d = Diag(c.state, c.reason);
    EXPECT_EQ(d.BlocksConnect(), c.blocks) << c.state << "/" << c.reason;
    EXPECT_EQ(d.IsPreparing(), c.preparing) << c.state << "/" << c.reason;
    EXPECT_EQ(d.SaysNothing(), c.says_nothing) << c.state << "/" << c.reason;
    // The overload for an optional must agree with the method when a value is present; the checks
    // after the loop cover the absent one.
    EXPECT_EQ(BlocksConnect(std::optional<Diagnosis>(d)), c.blocks);
  }
  EXPECT_FALSE(BlocksConnect(std::nullopt));
  EXPECT_FALSE(IsPreparing(std::nullopt));
  EXPECT_FALSE(SaysNothing(std::nullopt));
  EXPECT_EQ(DisplayHomeIP(std::nullopt), "");

  // Padding is trimmed, but the address itself must parse strictly: a leading zero as in "113.07"
  // and a zone such as "%eth0" are refused. The last text is exactly 45 characters long, so it
  // passes the length limit and is turned down by the parser for its leading zeros.
  struct {
    std::string ip, want;
  } ips[] = {
      {" 203.0.113.7 ", "203.0.113.7"},
      {"2001:db8::1", "2001:db8::1"},
      {"router", ""},
      {"203.0.113.07", ""},
      {"", ""},
      {"fe80::1%eth0", ""},
      {"0000:0000:0000:0000:0000:ffff:203.000.113.007", ""},
  };
  for (const auto& c : ips) {
    Diagnosis d;
    d.HomeIP = c.ip;
    EXPECT_EQ(d.DisplayHomeIP(), c.want) << c.ip;
  }
}

TEST(HomeStatus, ParseISO) {
  EXPECT_FALSE(ParseISO(""));
  // A date alone is not enough; the text needs a time and an offset.
  EXPECT_FALSE(ParseISO("2026-03-01"));
  // The offset is applied, not dropped: 10:20:30 at +02:00 is 08:20:30 in UTC.
  auto whole = ParseISO("2026-03-01T10:20:30+02:00");
  ASSERT_TRUE(whole);
  EXPECT_EQ(core::FormatRfc3339Utc(*whole), "2026-03-01T08:20:30Z");
  // All nine digits must survive the round trip, which needs a system clock type with nanosecond
  // ticks, as in libstdc++.
  auto frac = ParseISO("2026-03-01T10:20:30.123456789Z");
  ASSERT_TRUE(frac);
  EXPECT_EQ(core::FormatRfc3339NanoUtc(*frac), "2026-03-01T10:20:30.123456789Z");
}

TEST(HomeStatus, DecodesTheAnswer) {
  // The answer carries a key that no record names ("extra") and leaves out "blockAll". The first
  // must be ignored and the second must not fail the decoding.
  auto full = core::DecodeText<Result>(
      R"({"nodeId":"n1","role":"owner","diagnosis":{"state":"attention","reasonCode":
          "firewall_blocked","since":"2026-03-01T10:00:00Z","actionId":"recheck",
          "selfCheck":{"firewall":{"fixed":true}},"homeIp":"203.0.113.7","extra":1}})",
      core::JsonText::kWhole);
  ASSERT_TRUE(full) << full.error().Text();
  EXPECT_EQ(full->NodeID, "n1");
  ASSERT_TRUE(full->Diagnosis);
  EXPECT_EQ(full->Diagnosis->ReasonCode, "firewall_blocked");
  // A missing key stays nullopt and is not turned into false, and the comparison tells the two
  // apart.
  EXPECT_EQ(full->Diagnosis->SelfCheck, (SelfCheck{Firewall{std::nullopt, true}}));
  // Carries the decoded answer on into the line rules: "recheck" was suggested, but the finding
  // "fixed" turns it into ActionTryAgain.
  EXPECT_EQ(LineFrom(full->Role, nullptr, *full->Diagnosis).Action, ActionTryAgain);

  // An explicit null counts like a missing key, so the result equals a default one.
  auto empty = core::DecodeText<Result>(R"({"diagnosis":null})", core::JsonText::kWhole);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Result{});
  // A wrong type fails the decoding at every depth tried here: the diagnosis itself, a top-level
  // field, a finding three levels down, and a list in place of the whole record.
  for (const char* bad : {R"({"diagnosis":"ready"})", R"({"role":1})",
                          R"({"diagnosis":{"selfCheck":{"firewall":{"fixed":"yes"}}}})", "[]"}) {
    EXPECT_FALSE(core::DecodeText<Result>(bad, core::JsonText::kWhole)) << bad;
  }
}

// Stands in for the window's side of a re-enrolment: the first fields script what each callback
// answers, and calls records what was asked, in order. The defaults describe a run in which every
// step succeeds, so a case changes only what it is about. An object serves one run, because calls
// is not cleared.
struct ReenrollRun {
  // Script.
  quarn::Result<std::string> enrolled = std::string("[Interface]\nPrivateKey = new\n");
  bool saved = true;
  std::string new_key = "NEWKEY";
  // The default value counts as a successful removal.
  Status removal;
  bool with_not_found = true;
  // Record.
  std::vector<std::string> calls;

  ReenrollOutcome Run(std::string_view old_key, bool drop_old) {
    // Logs that it was asked, so a case can also show that it is not consulted when the removal
    // succeeds. Only the exact 404 text counts as gone; the same error with 500 does not.
    auto not_found = [this](const quarn::Error& e) {
      calls.push_back("not_found");
      return e.Text() == "api DELETE x: 404";
    };
    // The callbacks capture this, which is fine because Reenroll calls them before it returns and
    // keeps none of them. The key lookup is not logged, so it does not appear in the expected
    // calls.
    return Reenroll(
        old_key, drop_old,
        [this] {
          calls.push_back("enroll");
          return enrolled;
        },
        [this](const std::string& conf) {
          // Logs the three characters that follow the last "= ". For "PrivateKey = new" the entry
          // is "save new", which shows that the enrolled text reached the save step.
          calls.push_back("save " + conf.substr(conf.rfind('=') + 2, 3));
          return saved;
        },
        [this](const std::string&) { return new_key; },
        [this](const std::string& key) {
          calls.push_back("remove " + key);
          return removal;
        },
        with_not_found ? std::function<bool(const quarn::Error&)>(not_found) : nullptr);
  }
};

TEST(HomeStatus, Reenroll) {
  using enum ReenrollOutcome;
  using Calls = std::vector<std::string>;
  // The outcome alone is not enough, since different paths share one: a member, an unchanged key
  // and a successful removal all end in ReenrollDone, and only the calls show whether the old key
  // was removed. A missing old key gives ReenrollOldKeyKept with no removal tried.
  struct Case {
    const char* name;
    std::function<void(ReenrollRun&)> setup;
    std::string old_key;
    bool drop_old;
    ReenrollOutcome want;
    Calls calls;
  } cases[] = {
      {"owner drops the old key", [](ReenrollRun&) {}, "OLDKEY", true, ReenrollDone,
       Calls{"enroll", "save new", "remove OLDKEY"}},
      {"enrol fails", [](ReenrollRun& r) { r.enrolled = Fail(quarn::Error("api POST: 500")); },
       "OLDKEY", true, ReenrollEnrollFailed, Calls{"enroll"}},
      {"empty configuration", [](ReenrollRun& r) { r.enrolled = std::string(); }, "OLDKEY", true,
       ReenrollEnrollFailed, Calls{"enroll"}},
      {"save fails", [](ReenrollRun& r) { r.saved = false; }, "OLDKEY", true, ReenrollSaveFailed,
       Calls{"enroll", "save new"}},
      {"member keeps the old key", [](ReenrollRun&) {}, "OLDKEY", false, ReenrollDone,
       Calls{"enroll", "save new"}},
      {"no old key", [](ReenrollRun&) {}, "", true, ReenrollOldKeyKept,
       Calls{"enroll", "save new"}},
      {"same key again", [](ReenrollRun& r) { r.new_key = "OLDKEY"; }, "OLDKEY", true, ReenrollDone,
       Calls{"enroll", "save new"}},
      {"removal 404", [](ReenrollRun& r) { r.removal = Fail(quarn::Error("api DELETE x: 404")); },
       "OLDKEY", true, ReenrollDone, Calls{"enroll", "save new", "remove OLDKEY", "not_found"}},
      {"removal fails", [](ReenrollRun& r) { r.removal = Fail(quarn::Error("api DELETE x: 500")); },
       "OLDKEY", true, ReenrollOldKeyKept,
       Calls{"enroll", "save new", "remove OLDKEY", "not_found"}},
      {"removal fails, no not-found test",
       [](ReenrollRun& r) {
         // The same error as in the "removal 404" row. With no function to recognise it, the old
         // key must be reported as kept.
         r.removal = Fail(quarn::Error("api DELETE x: 404"));
         r.with_not_found = false;
       },
       "OLDKEY", true, ReenrollOldKeyKept, Calls{"enroll", "save new", "remove OLDKEY"}},
  };
  for (const auto& c : cases) {
    // A new object for each row, so that neither the script nor the log carries over.
    ReenrollRun run;
    c.setup(run);
    EXPECT_EQ(run.Run(c.old_key, c.drop_old), c.want) << c.name;
    // Compares the full list, so an extra step, a missing one or a changed order fails even when
    // the outcome is right.
    EXPECT_EQ(run.calls, c.calls) << c.name;
  }
}

}  // namespace
}  // namespace quarn::homestatus
