// The connect button's decisions, the offline wait, the refresh before a connect, the
// probes, the picker rows and the import notice, without a display.
#include <gtest/gtest.h>

#include "configsig/errors.hpp"
#include "tunnels/errors.hpp"
#include "ui/base/records.hpp"
#include "ui/base/rules.hpp"
#include "ui/profiles/profiles_rules.hpp"

namespace quarn::ui {
namespace {

// The rows with two conditions set fix the order. A teardown in progress beats a pending wait, and
// the wait beats a state of Connecting, so that press cancels the wait instead of disconnecting. A
// live tunnel is taken down even when the engine is missing, and a missing engine is told before a
// missing profile.
TEST(ConnectFlow, StepsInOrderOfPrecedence) {
  struct Case {
    const char* name;
    FlowInput in;
    ConnectStep want;
  };
  // Fields a row leaves out take FlowInput's defaults. The first row reaches Start without naming
  // engineAvailable, so that default has to be true.
  const Case cases[] = {
      {"idle with a profile", {.hasSelected = true}, ConnectStep::Start},
      {"nothing selected", {}, ConnectStep::NoProfile},
      {"engine missing before the selection",
       {.engineAvailable = false, .hasSelected = false},
       ConnectStep::EngineMissing},
      {"connected", {.state = vpn::Connected, .hasSelected = true}, ConnectStep::Disconnect},
      {"connecting", {.state = vpn::Connecting, .hasSelected = true}, ConnectStep::Disconnect},
      {"reclaiming", {.reclaiming = true, .hasSelected = true}, ConnectStep::Disconnect},
      {"connect call still running",
       {.connectRunning = true, .hasSelected = true},
       ConnectStep::Disconnect},
      {"connected without the engine",
       {.state = vpn::Connected, .engineAvailable = false},
       ConnectStep::Disconnect},
      {"waiting for a network",
       {.pendingStart = true, .state = vpn::Connecting},
       ConnectStep::CancelWait},
      {"ending wins over everything",
       {.ending = true, .pendingStart = true, .state = vpn::Connected},
       ConnectStep::Nothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(connectFlowStep(c.in), c.want) << c.name;
  }
}

// The arguments are whether the wait still counts, whether there is a network, and whether the
// deadline has passed. A stale wait stops whatever the other two say, and a network found on the
// deadline tick still starts.
TEST(ConnectFlow, OfflineWaitTicks) {
  EXPECT_EQ(offlineWaitStep(false, true, false), WaitStep::Stop);
  EXPECT_EQ(offlineWaitStep(false, false, true), WaitStep::Stop);
  EXPECT_EQ(offlineWaitStep(true, true, true), WaitStep::Start);
  // Without a network the deadline decides. The flow ticks every 250 ms for 6 s, so roughly 24
  // ticks answer Again before one answers Fail.
  EXPECT_EQ(offlineWaitStep(true, false, false), WaitStep::Again);
  EXPECT_EQ(offlineWaitStep(true, false, true), WaitStep::Fail);
}

TEST(ConnectFlow, CancelledWaitStaysStaleAfterANewOne) {
  // A cancel and a new press within one tick: the old timer's generation is stale, so
  // only the new wait may start the tunnel.
  Generation waits;
  const int first = waits.Begin();
  waits.Cancel();
  // Begin has to hand out a number that differs from the cancelled one, or the old timer would
  // count as current again.
  const int second = waits.Begin();
  // Both calls pass a network and no deadline, so the generation alone makes the difference.
  EXPECT_EQ(offlineWaitStep(waits.Current(first), true, false), WaitStep::Stop);
  EXPECT_EQ(offlineWaitStep(waits.Current(second), true, false), WaitStep::Start);
}

// A false second flag outranks a false third: (true, false, false) is a plain Drop, while (true,
// true, false) also clears.
TEST(ConnectFlow, RefreshResultBeforeAConnect) {
  EXPECT_EQ(preConnectResultStep(true, true, true), PrepStep::Apply);
  EXPECT_EQ(preConnectResultStep(false, true, true), PrepStep::Drop);
  EXPECT_EQ(preConnectResultStep(true, false, true), PrepStep::Drop);
  EXPECT_EQ(preConnectResultStep(true, false, false), PrepStep::Drop);
  // The selection moved on: the pending start ends with the dropped result.
  EXPECT_EQ(preConnectResultStep(true, true, false), PrepStep::DropAndClear);
}

// The comments land above [Interface] and the iface lines inside it. Both need their own closing
// newline, since the text after them is joined on directly.
std::string gatewayProfile(const std::string& comments, const std::string& iface) {
  return "# quarn-gateway: acme\n" + comments + "[Interface]\nPrivateKey = k\n" + iface +
         "[Peer]\nPublicKey = p\nAllowedIPs = 10.8.0.0/24\n";
}

TEST(ConnectFlow, ProbesFollowThePortal) {
  const std::string addr = "Address = 10.8.0.2/24\n";
  struct Case {
    const char* name;
    std::string conf;
    ProbePlan want;
  };
  const Case cases[] = {
      {"no portal", "[Interface]\nPrivateKey = k\n" + addr + "[Peer]\nPublicKey = p\n", {}},
      {"declared portal",
       gatewayProfile("# quarn-portal: http://10.8.0.1:8080/\n", addr),
       {{"10.8.0.1:8080"}, gateway::Portal{"10.8.0.1", 8080, true}}},
      {"portal from the DNS setting",
       gatewayProfile("", addr + "DNS = 10.8.0.1\n"),
       {{"10.8.0.1:8090", "api.example.test:443"}, gateway::Portal{"10.8.0.1", 8090, false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(probePlanFor(c.conf, "api.example.test"), c.want) << c.name;
  }
}

// Profiles come first and homes follow in one run of rows. With 2 profiles and 1 home, row 2 is
// home 2 - 2 = 0 and row 3 is past the end.
TEST(ConnectFlow, PickerRows) {
  EXPECT_EQ(pickFor(std::nullopt, 2, 1), RowPick{});
  EXPECT_EQ(pickFor(0, 2, 1), (RowPick{RowPick::Profile, 0}));
  EXPECT_EQ(pickFor(1, 2, 1), (RowPick{RowPick::Profile, 1}));
  EXPECT_EQ(pickFor(2, 2, 1), (RowPick{RowPick::Home, 0}));
  EXPECT_EQ(pickFor(3, 2, 1), RowPick{}) << "past the homes";
  EXPECT_EQ(pickFor(0, 0, 0), RowPick{});
}

// The notice goes by the sentinel an error carries, also through a wrap, and not by its text: the
// last row has the words alone and counts as a read failure.
TEST(ConnectFlow, ImportNoticeByFirstFailure) {
  struct Case {
    const char* name;
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {"unsigned", Error("configsig: rejected: no signature", configsig::kNotValidSigned),
       "home.importRejected"},
      {"not a tunnel", Error(tunnels::kSignedNotConfig), "home.importRejected"},
      {"script hook, wrapped", Error::Wrap("import", Error(tunnels::kSignedScriptHook)),
       "home.importRejected"},
      {"unreadable", Error("configsig: /x is not a regular file"), "home.importReadFailed"},
      {"same words, no sentinel", Error("tunnels: signed file carries a script hook"),
       "home.importReadFailed"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(importNoticeKey(c.err), c.want) << c.name;
  }
}

}  // namespace
}  // namespace quarn::ui
