#include "vpn/xray.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "killswitch/rules.hpp"
#include "kit/sandbox.hpp"
#include "vpn/adopt.hpp"
#include "vpn/dnswire.hpp"
#include "vpn/engine_fixture_test.hpp"
#include "vpn/errors.hpp"
#include "vpn/fake_dns_test.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/samples_test.hpp"
#include "vpn/system.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

xray::Profile sample() { return XraySample(); }

// The whole command line a start should produce. The words come from the normalized profile
// because ConnectXray hands the helper its checked copy, not the caller's.
Argv upWords(bool kill_switch) {
  Argv a{"pkexec", XrayHelperPath()};
  for (const std::string& w : xray::Args(kill_switch, *sample().Normalize())) a.push_back(w);
  return a;
}

// The Xray helper is present from the start; a test that needs the kill-switch or tunnel-down
// helper adds it itself, which changes the commands to expect.
class XrayTest : public EngineOnFakeMachine {
 protected:
  XrayTest() { fm_.SetHelper(FakeMachine::Helper::Xray, true); }
  System Sys() { return fm_.MakeSystem(); }
  std::string MarkerPath() const { return fm_.RuntimeDir() + "/xray.json"; }
  bool XrayMarkerExists() const { return core::Exists(MarkerPath()); }
  bool BlockMarkerExists() const { return core::Exists(fm_.MarkerPath()); }
};

// Each failing row takes away exactly one of the three needs, so none of them can be covered by
// the others.
TEST_F(XrayTest, AvailableNeedsTheHelperItsToolsAndTheProgramTheHelperRuns) {
  core::LogCapture log;
  const std::string refused = "xray: /usr/local/bin/xray is not owned by root";
  struct Case {
    bool helper, tools, program, want;
  } cases[] = {{true, true, true, true},
               {false, true, true, false},
               {true, false, true, false},
               {true, true, false, false}};
  for (const Case& c : cases) {
    fm_.SetHelper(FakeMachine::Helper::Xray, c.helper);
    fm_.SetXrayHelperTools(c.tools);
    System s = Sys();
    // Replaces this one function in the local System. The lambda refers to the current row and is
    // used only within this pass of the loop.
    s.xrayProgram = [&]() -> Result<std::string> {
      if (c.program) return std::string("/usr/local/bin/xray");
      return Fail(Error(refused));
    };
    EXPECT_EQ(XrayAvailable(s), c.want) << c.helper << c.tools << c.program;
  }
  // These two reasons come from the rows without a program and without tools. The row without a
  // helper returns before anything is logged.
  EXPECT_TRUE(log.Contains("[quarn] " + refused));
  EXPECT_TRUE(log.Contains("[quarn] xray: resolvconf is not installed"));
}

TEST_F(XrayTest, ConnectStartsTheHelperRecordsTheSessionAndDisconnectEndsIt) {
  ASSERT_TRUE(engine_->ConnectXray(sample(), "acct-7", {}, false));
  EXPECT_EQ(fm_.Commands(), (std::vector<Argv>{upWords(false)}));
  // The user id reaches the helper on its standard input, never among its words.
  EXPECT_EQ(fm_.Inputs(), (std::vector<std::optional<std::string>>{sample().UUID + "\n"}));
  // On Linux a command's words can by default be read by other users through the process list,
  // while its standard input cannot.
  const std::vector<Argv> commands = fm_.Commands();
  for (const std::string& w : commands.at(0)) {
    EXPECT_EQ(w.find(sample().UUID), std::string::npos) << w;
  }
  EXPECT_EQ(engine_->State(), Connecting);
  EXPECT_TRUE(engine_->XrayActive());
  EXPECT_TRUE(engine_->MonitorRunning());
  // An Xray session is probed through its DNS servers only.
  EXPECT_TRUE(engine_->ProbesForTest().empty());

  // The marker: the checked profile's keys, then the tunnel id, compact, 0600.
  EXPECT_EQ(core::ReadFileOrEmpty(MarkerPath()),
            R"({"address":"198.51.100.7","port":443,"uuid":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",)"
            R"("flow":"xtls-rprx-vision","network":"tcp","security":"reality",)"
            R"("publicKey":"AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE","shortId":"ab12",)"
            R"("serverName":"www.example.com","fingerprint":"chrome","dns":["203.0.113.53"],)"
            R"("mtu":1400,"tunnelId":"acct-7"})");
  struct stat st {};
  ASSERT_EQ(::stat(MarkerPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  System s = Sys();
  // The id is returned only if the interface exists too, so this also shows that the start brought
  // it up.
  EXPECT_EQ(XrayExistingTunnel(s), "acct-7");

  fm_.ClearCommands();
  ASSERT_TRUE(engine_->Disconnect());
  // With no tunnel-down helper here, the stop falls back to the Xray helper's own "down".
  EXPECT_EQ(fm_.Commands(), (std::vector<Argv>{{"pkexec", XrayHelperPath(), "down"}}));
  EXPECT_FALSE(fm_.InterfaceUp());
  EXPECT_FALSE(fm_.XrayUnitActive());
  EXPECT_FALSE(XrayMarkerExists());
  EXPECT_FALSE(engine_->XrayActive());
  EXPECT_EQ(engine_->State(), Disconnected);
  EXPECT_EQ(Seen(), (std::vector<State>{Connecting, Disconnected}));
}

TEST_F(XrayTest, RefusalsComeBeforeAnythingIsTornDown) {
  // An ordinary tunnel is running first, so a refusal that came too late would show as a teardown.
  ASSERT_TRUE(engine_->Connect(kConf));
  fm_.ClearCommands();
  xray::Profile bad = sample();
  // A private address fails the profile check, which ConnectXray makes before it files its
  // request.
  bad.Address = "10.1.2.3";
  auto refused = engine_->ConnectXray(bad, "id", {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "xray: address \"10.1.2.3\" is not a public IPv4 address");

  // The profile is good this time, so the refusal comes from the next check, the helper's
  // presence.
  fm_.SetHelper(FakeMachine::Helper::Xray, false);
  auto missing = engine_->ConnectXray(sample(), "id", {}, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "xray helper not installed");
  EXPECT_TRUE(fm_.Commands().empty());
  EXPECT_EQ(engine_->State(), Connecting);
  EXPECT_TRUE(fm_.InterfaceUp());
}

TEST_F(XrayTest, ConnectReplacesARunningTunnelKeepingItsBlockUnderTheKillSwitch) {
  fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
  ASSERT_TRUE(engine_->ConnectWith(kConf, {}, true));
  ASSERT_TRUE(fm_.BlockInForce());
  fm_.ClearCommands();
  ASSERT_TRUE(engine_->ConnectXray(sample(), "id", {}, true));
  // The old tunnel goes down and the new one comes up with no command in between that lifts the
  // block, so traffic stays held during the change.
  EXPECT_EQ(fm_.Commands(),
            (std::vector<Argv>{{"pkexec", "awg-quick", "down", fm_.RuntimeDir() + "/quarn.conf"},
                               upWords(true)}));
  EXPECT_TRUE(fm_.XrayBlock());
  EXPECT_TRUE(engine_->KillSwitchActive());
  EXPECT_TRUE(engine_->KillSwitchHeld());
}

TEST_F(XrayTest, AFailedStartWithoutTheKillSwitchTakesAKeptBlockAway) {
  fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
  ASSERT_TRUE(engine_->ConnectWith(kConf, {}, true));
  ASSERT_TRUE(fm_.BlockInForce());
  // The helper itself reports failure, after the earlier session has been replaced but with its
  // block still in force.
  fm_.Fail({"pkexec", XrayHelperPath(), "up"}, 1);
  auto failed = engine_->ConnectXray(sample(), "id", {}, false);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(core::kExitStatus));
  // This connect did not ask for the kill switch, so its failure must also remove the block kept
  // from the session before; otherwise the machine would stay cut off with no tunnel.
  EXPECT_FALSE(fm_.BlockInForce());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_FALSE(engine_->KillSwitchHeld());
  EXPECT_FALSE(XrayMarkerExists());
  EXPECT_FALSE(engine_->XrayActive());
  EXPECT_EQ(engine_->State(), Disconnected);
}

// A failed start under the kill switch leaves the marker and the flag as the block in
// force: the helper's own when it put it in before failing, one kept from the session
// before, else none. Where the machine cannot be asked, a helper that ran may have put it
// in; a refused prompt ran nothing, and a helper that refused its words stopped first.
TEST_F(XrayTest, AFailedStartUnderTheKillSwitchMarksTheBlockInForceAndNoOther) {
  enum class How { BeforeItsBlock, AfterItsBlock, PromptRefused, ItsBlockFails, WordsRefused };
  // The column marked is what the engine should believe afterwards. Where the machine can be
  // asked, its answer decides. Where it cannot, the exit status does: status 1 may have left a
  // block and is marked, while a refused prompt is not, unless a block was already there.
  struct Case {
    const char* name;
    bool block_before;
    How how;
    bool queryable;
    bool marked;
  } cases[] = {
      {"the helper fails before its block", false, How::BeforeItsBlock, true, false},
      {"the helper fails after its block", false, How::AfterItsBlock, true, true},
      {"the prompt is refused", false, How::PromptRefused, true, false},
      {"a kept block, the helper fails", true, How::BeforeItsBlock, true, true},
      {"a kept block, the prompt is refused", true, How::PromptRefused, true, true},
      {"unasked, the helper fails", false, How::BeforeItsBlock, false, true},
      {"unasked, the prompt is refused", false, How::PromptRefused, false, false},
      {"unasked, the helper's block does not go in", false, How::ItsBlockFails, false, false},
      {"a kept block, the helper's block does not go in", true, How::ItsBlockFails, false, true},
      {"unasked, the helper refuses its words", false, How::WordsRefused, false, false},
      {"a kept block, the helper refuses its words", true, How::WordsRefused, false, true},
  };
  fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fm_.SetBlockQueryable(c.queryable);
    if (c.block_before) {
      ASSERT_TRUE(engine_->ConnectWith(kConf, {}, true));
      ASSERT_TRUE(fm_.BlockInForce());
    }
    if (c.how == How::AfterItsBlock) {
      // The fake helper puts its block in and then fails, which a plain exit status cannot
      // express.
      fm_.SetXrayUpFailsAfterBlock([] { return true; });
    } else {
      // 126 is what pkexec returns when the user dismisses the password prompt. The two named
      // statuses say that the helper stopped without a block of its own, and 1 says nothing about
      // it.
      const int status = c.how == How::PromptRefused   ? 126
                         : c.how == How::ItsBlockFails ? xray::kHelperBlockNotLoaded
                         : c.how == How::WordsRefused  ? xray::kHelperWordsRefused
                                                       : 1;
      fm_.Fail({"pkexec", XrayHelperPath(), "up"}, status);
    }
    ASSERT_FALSE(engine_->ConnectXray(sample(), "id", {}, true));
    // Both ways of failing are removed before the next row, whose first connect must succeed.
    fm_.ClearFailures();
    fm_.SetXrayUpFailsAfterBlock(nullptr);
    EXPECT_EQ(engine_->KillSwitchActive(), c.marked);
    EXPECT_EQ(engine_->KillSwitchHeld(), c.marked);
    // When the machine cannot be asked the mark is a cautious guess: in "unasked, the helper
    // fails" it is set although the fake helper put no block in, so comparing the two would be
    // wrong.
    if (c.queryable) {
      EXPECT_EQ(fm_.BlockInForce() || fm_.XrayBlock(), c.marked);
    }
    EXPECT_FALSE(XrayMarkerExists());
    EXPECT_EQ(engine_->State(), Disconnected);
    // Disconnecting with the machine answering again drops any block, so the next row starts
    // without one.
    fm_.SetBlockQueryable(true);
    ASSERT_TRUE(engine_->Disconnect());
    EXPECT_FALSE(fm_.BlockInForce() || fm_.XrayBlock());
  }
}

TEST_F(XrayTest, AMarkerThatCannotBeWrittenEndsTheConnect) {
  ASSERT_TRUE(core::EnsurePrivateDir(fm_.RuntimeDir()));
  // A folder at the marker's path makes the write fail. The marker is written in the prepare step,
  // ahead of the helper, so no privileged command may run.
  ASSERT_EQ(::mkdir(MarkerPath().c_str(), 0700), 0);  // the marker's place is taken
  ASSERT_FALSE(engine_->ConnectXray(sample(), "id", {}, false));
  EXPECT_EQ(fm_.Count({"pkexec", XrayHelperPath()}), 0u);
  EXPECT_EQ(engine_->State(), Disconnected);
  EXPECT_EQ(Seen(), (std::vector<State>{Connecting, Disconnected}));
}

TEST_F(XrayTest, StopPrefersTheTunnelDownHelperAndKeepsTheMarkerOnFailure) {
  System s = Sys();
  ASSERT_TRUE(writeXrayMarker("id", *sample().Normalize(), s));
  // A failed stop may leave the tunnel running. The marker has to survive it, or a later start
  // could not recognise the session.
  fm_.Fail({"pkexec", XrayHelperPath(), "down"}, 1);
  EXPECT_FALSE(xrayDown(s));
  EXPECT_TRUE(XrayMarkerExists());
  fm_.ClearFailures();

  fm_.SetHelper(FakeMachine::Helper::TunnelDown, true);
  fm_.ClearCommands();
  EXPECT_TRUE(xrayDown(s));
  // The tunnel-down helper is used although the Xray helper is still installed, and it takes no
  // words.
  EXPECT_EQ(fm_.Commands(), (std::vector<Argv>{{"pkexec", TunnelDownHelperPath()}}));
  EXPECT_FALSE(XrayMarkerExists());

  fm_.SetHelper(FakeMachine::Helper::TunnelDown, false);
  fm_.SetHelper(FakeMachine::Helper::Xray, false);
  auto none = xrayDown(s);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(kXrayHelperMissing));
}

TEST_F(XrayTest, ARecordedSessionCountsOnlyWithItsInterfaceAndAValidProfile) {
  System s = Sys();
  ASSERT_TRUE(writeXrayMarker("acct-1", *sample().Normalize(), s));
  // The marker alone proves nothing about a running tunnel, so no id is given until the interface
  // exists.
  EXPECT_EQ(XrayExistingTunnel(s), "");  // no interface
  fm_.SetInterface(true);
  EXPECT_EQ(XrayExistingTunnel(s), "acct-1");
  ASSERT_TRUE(readXrayMarker(s));

  // A profile that no longer passes, or a damaged file, is no session.
  xray::Profile stale = *sample().Normalize();
  // Changed after normalizing, because writeXrayMarker stores a profile unchecked. The refusal
  // must therefore come from the check made on reading.
  stale.Address = "192.168.1.1";
  ASSERT_TRUE(writeXrayMarker("acct-1", stale, s));
  EXPECT_EQ(XrayExistingTunnel(s), "");
  EXPECT_FALSE(readXrayMarker(s));
  // JSON cut off after a key, as a damaged file might be.
  ASSERT_TRUE(core::WriteExclusive(MarkerPath(), "{\"address\":"));
  EXPECT_FALSE(readXrayMarker(s));
}

TEST_F(XrayTest, AdoptionTakesARunningXraySessionOverWithItsBlock) {
  fm_.SetHelper(FakeMachine::Helper::KillSwitch, true);
  System s = Sys();
  ASSERT_TRUE(writeXrayMarker("acct-1", *sample().Normalize(), s));
  fm_.SetInterface(true);
  // Adoption must not restart the tunnel: the one command expected below installs the block, and
  // neither "up" nor "down" appears.
  engine_->Adopt({}, true);
  EXPECT_TRUE(engine_->XrayActive());
  EXPECT_EQ(engine_->State(), Connecting);
  EXPECT_TRUE(engine_->KillSwitchHeld());
  EXPECT_EQ(
      fm_.Commands(),
      (std::vector<Argv>{{"pkexec", KillSwitchHelperPath(), "on", "198.51.100.7", "443/tcp"}}));
  EXPECT_TRUE(engine_->KillSwitchActive());
}

TEST_F(XrayTest, KillSwitchOnARunningSessionLetsOnlyTheServerThrough) {
  ASSERT_TRUE(engine_->ConnectXray(sample(), "id", {}, false));
  fm_.ClearCommands();
  // Without the kill-switch helper the rules go to nft: one TCP line for the server.
  ASSERT_TRUE(engine_->SetKillSwitch(true));
  auto scripts = fm_.SeenScripts();
  ASSERT_EQ(scripts.size(), 1u);
  // The final true selects TCP, which gives the accept line checked next.
  EXPECT_EQ(scripts[0], killswitch::Rules({{*core::IpAddr::Parse("198.51.100.7"), 443, true}}));
  EXPECT_NE(scripts[0].find("ip daddr 198.51.100.7 tcp dport 443 accept"), std::string::npos);
  EXPECT_TRUE(engine_->KillSwitchHeld());

  // A failing install leaves the flag off and no marker of its own.
  ASSERT_TRUE(engine_->SetKillSwitch(false));
  // Only nft fails here, so the attempt gets as far as writing the block marker, which
  // installXrayBlock does before loading the rules.
  fm_.Fail({"pkexec", "nft"}, 1);
  EXPECT_FALSE(engine_->SetKillSwitch(true));
  EXPECT_FALSE(engine_->KillSwitchHeld());
  // The marker written ahead of the failed install has to be taken back, or it would claim a block
  // that is not there.
  EXPECT_FALSE(BlockMarkerExists());
}

TEST(XrayProbe, TargetsAreTheIPv4DNSServersFromTheTunnelAddress) {
  xray::Profile p;
  p.DNS = {"203.0.113.53", "2001:db8::53", "::ffff:198.51.100.53"};
  // IPv4 in IPv6 form is asked as the IPv4 server it is.
  EXPECT_EQ(xrayTunnelProbe(p),
            (TunnelProbe{{"203.0.113.53:53", "198.51.100.53:53"}, "172.19.0.1"}));
  // With only an IPv6 server there is no target, and the source address stays empty as well, so
  // the result equals a default probe.
  p.DNS = {"2001:db8::53"};
  EXPECT_EQ(xrayTunnelProbe(p), TunnelProbe{});
}

// A question to the fake server and what came back of it.
TEST(XrayDNS, AnyReplyToTheQueryCountsOtherDatagramsAreSkipped) {
  struct Case {
    const char* name;
    FakeDns::Script script;
    bool want;
  } cases[] = {
      {"another id first, then ours",
       [](int, const Bytes& q, const FakeDns::Io& io) {
         io.send(replyTo(q, static_cast<uint16_t>(idOf(q) ^ 1)));
         io.send(replyTo(q, idOf(q)));
       },
       true},
      {"an error response code",
       [](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q), 2)); }, true},
      {"the query echoed without the reply bit",
       [](int, const Bytes& q, const FakeDns::Io& io) { io.send(replyTo(q, idOf(q), 0, false)); },
       false},
      {"silence", [](int, const Bytes&, const FakeDns::Io&) {}, false},
  };
  for (const Case& c : cases) {
    FakeDns dns(c.script);
    // The limit of 300 ms is waited out in the rows that expect false.
    EXPECT_EQ(dnsAnswers(Context::Background(), dns.Target(), "api.example.", 300ms), c.want)
        << c.name;
    auto queries = dns.Queries();
    // Unlike dnsAsk, which tries twice, this asks once even when the server stays silent.
    ASSERT_EQ(queries.size(), 1u) << c.name;
    // An address question for the name, its final "." dropped.
    EXPECT_EQ(queries[0], *dnsAQuery(idOf(queries[0]), "api.example"));
  }
}

TEST(XrayDNS, AReplyAfterTheLimitDoesNotCount) {
  // Holds the reply back until dnsAnswers has returned, so its lateness does not depend on timing.
  std::promise<void> given_up;
  std::shared_future<void> done = given_up.get_future().share();
  FakeDns dns([&](int, const Bytes& q, const FakeDns::Io& io) {
    done.wait();
    io.send(replyTo(q, idOf(q)));
  });
  EXPECT_FALSE(dnsAnswers(Context::Background(), dns.Target(), "api.example", 200ms));
  // Releases the script, which would otherwise wait for ever on the shared future.
  given_up.set_value();
}

TEST(XrayDNS, TheDefaultProbeAsksTheProductionAPIHost) {
  EXPECT_EQ(productionAPIHost(), "api.quarn.app");
  EXPECT_EQ(defaultProbeTarget(), "api.quarn.app:443");
}

// The unit check runs the real "systemctl" found on the search path.
TEST(XrayUnit, ASystemctlThatDoesNotAnswerCountsAsNotActive) {
  testkit::TempHome home;
  std::string bin = home.Root() + "/bin";
  ASSERT_TRUE(core::MkdirAll(bin, 0700));
  // Active, but only after longer than any check may wait.
  ASSERT_TRUE(core::WriteFileMode(bin + "/systemctl", "#!/bin/sh\nexec sleep 60\n", 0700));
  testkit::ScopedEnv path("PATH", bin + ":/usr/bin:/bin");
  // The script would exit with 0 after 60 s, so false can only come from the check's own time
  // limit.
  EXPECT_FALSE(real::xrayUnitActive());

  ASSERT_TRUE(core::WriteFileMode(bin + "/systemctl", "#!/bin/sh\nexit 0\n", 0700));
  EXPECT_TRUE(real::xrayUnitActive());
}

}  // namespace
}  // namespace quarn::vpn
