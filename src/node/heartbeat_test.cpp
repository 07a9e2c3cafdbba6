/*
 * Checks the heartbeat agent at three levels: the pacer alone with made-up times, single calls of
 * `heartbeatOnce`, and whole runs of `cmdRun`. A fake service answers over HTTP, while hooks stand
 * in for the system's commands and waits. Tests set the service's answer first, run the code
 * inside `capture`, and then compare output, recorded commands, request bodies and state files. In
 * whole runs `term_after_` sets the wait at which the stop signal comes, and `waits_` holds the
 * pauses asked for. Revocation moves the state file aside, so tests that go on afterwards must
 * save it again.
 */
#include "node/heartbeat.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/error.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "fakes/service/fake_service.hpp"
#include "kit/http.hpp"
#include "node/fake_system_test.hpp"
#include "node/hooks.hpp"
#include "node/node_fixture_test.hpp"
#include "node/selfcheck.hpp"
#include "node/server.hpp"
#include "node/upnp.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;
using testing::capture;
using testing::Captured;

// Each case feeds one pacer a series of answers, since what it returns depends on when the fast
// stretch began as well as on the current interval.
TEST(NodePacer, TableInVirtualTime) {
  using Mono = HeartbeatPacer::Mono;
  // An hour past the clock's zero, so a pacer that measured from an unset start time would already
  // be beyond 180 s and fail the first short step.
  const Mono t0 = Mono{} + 1h;
  struct Step {
    int64_t at;  // seconds after t0
    int64_t interval;
    int64_t pause;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the fast stretch from 0, the step at 180 is still within the limit (180 - 0 <= 180) and 181
  // is not. Asking for 10 at 241 does not restart it; an answer of 0 or 60 must come first, as in
  // the next cases, where 320 is fast again. In the last case 470 is 170 s after the restart at
  // 300, so 5 holds.
  const Case cases[] = {
      {"short wish raised to 5", {{0, 3, 5}}},
      {"over 60 lowered", {{0, 90, 60}}},
      {"none", {{0, 0, 60}, {60, -4, 60}}},
      {"fast stretch holds 180 s, then 60",
       {{0, 30, 30}, {30, 30, 30}, {180, 30, 30}, {181, 30, 60}, {241, 10, 60}}},
      {"ends until asked for 0 or 60", {{0, 5, 5}, {200, 10, 60}, {260, 0, 60}, {320, 10, 10}}},
      {"60 or more also ends it", {{0, 5, 5}, {200, 10, 60}, {260, 60, 60}, {320, 7, 7}}},
      {"a failed heartbeat (0) ends it", {{0, 5, 5}, {100, 0, 60}, {300, 5, 5}, {470, 5, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pacer for each case, so no fast stretch carries over from the one before.
    HeartbeatPacer pacer;
    for (const Step& s : c.steps) {
      EXPECT_EQ(pacer.next(s.interval, t0 + std::chrono::seconds(s.at)).count(), s.pause)
          << "at " << s.at;
    }
  }
}

TEST_F(Node, HeartbeatBodyLeavesOutWhatIsUnknown) {
  State st = pairedState();
  auto client = newClient(st, settings_);
  auto srv = newServer(st);

  // No public address: no endpoint and no fingerprint, but the self-check.
  Beat beat = heartbeatOnce(client, *srv, st);
  EXPECT_FALSE(beat.stop);
  auto body = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body);
  ASSERT_TRUE(body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  // Comparing the whole list shows that the endpoint, the fingerprint, the applied hash and the
  // relay key are absent, not merely empty.
  EXPECT_EQ(keys, std::vector<std::string>{"selfCheck"});
  const core::Json& check = (*body)["selfCheck"];
  EXPECT_EQ(check["at"], core::FormatRfc3339Utc(clock_->Now()));
  EXPECT_EQ(check["platform"], "linux");
  EXPECT_EQ(check["listenPort"], 51820);
  EXPECT_FALSE(check.contains("publicIp"));
  EXPECT_FALSE(check.contains("clockSkewSec"));  // no Date seen before the first answer

  // With an address, a relay key and an applied hash.
  testkit::FakeHttpServer echo;
  // The line feed at the end must not reach the endpoint or the fingerprint checked below.
  echo.Reply("GET", "/", 200, "203.0.113.7\n", "text/plain");
  SetEchoURL(echo.BaseUrl() + "/");
  srv->relayPub = "cmVsYXk=";
  srv->appliedHash = "abc";
  heartbeatOnce(client, *srv, st);
  body = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body);
  ASSERT_TRUE(body);
  keys.clear();
  for (const auto& [k, v] : body->items()) keys.push_back(k);
  // The order is compared too: these names are not alphabetical, so the fields must stay in the
  // order they were written.
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoint", "fingerprint", "selfCheck",
                                            "appliedPeersHash", "relayKey"}));
  // No router mapping gives a port here, so `reportBeat` falls back to the state's `ListenPort`.
  EXPECT_EQ((*body)["endpoint"], "203.0.113.7:51820");
  // The gateway's hardware address is unknown here and is left out of the record.
  EXPECT_EQ(core::DumpJson((*body)["fingerprint"], false), R"({"publicIp":"203.0.113.7"})");
  EXPECT_EQ((*body)["selfCheck"]["publicIp"], "203.0.113.7");
  // The secret went only into its header.
  EXPECT_EQ(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body.find("s3cret"),
            std::string::npos);
}

TEST_F(Node, HeartbeatAnswerIsApplied) {
  State st = pairedState();
  auto client = newClient(st, settings_);
  auto srv = newServer(st);
  // A value that must be gone after the first beat, which shows that applying the peers sets the
  // hash even when the service sends none.
  srv->appliedHash = "local";
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"status":"active",
      "diagnosis":{"state":"degraded","reasonCode":"no_handshake"},"wantSelfTest":true})"));
  // `capture` hands back an int as `code`, so the beat's interval travels in it here and in the
  // calls below.
  Captured first = capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
  EXPECT_EQ(first.code, 5);  // a self-test wish without an interval
  EXPECT_EQ(first.out,
            "tunnel up: 0 peer(s), LAN access false, IPv6 reject false, probe peer false\n"
            "firewall: none off, exception ok\n"
            "diagnosis: degraded / no_handshake\n");
  // No peersHash: the node's own hash of what it applied.
  EXPECT_EQ(srv->appliedHash, appliedPeersHash({}));
  Captured same = capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
  // The diagnosis equals the one kept in `diagNote`, and applying the same peers again reports
  // nothing.
  EXPECT_EQ(same.out, "");  // printed only when it changes

  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"status":"active","peersHash":"svc",
      "nextHeartbeatSec":12,"diagnosis":{"state":"ok","reason":"reachable"}})"));
  Captured next = capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
  EXPECT_EQ(next.code, 12);
  // The first answer named its cause in `reasonCode`, this one in `reason`; both end up after the
  // slash.
  EXPECT_EQ(next.out, "diagnosis: ok / reachable\n");
  EXPECT_EQ(srv->appliedHash, "svc");

  svc_.Reply("POST", "vpn/home-nodes/node-7/heartbeat", 500, "{}");
  Beat failed;
  Captured fail = capture([&] {
    failed = heartbeatOnce(client, *srv, st);
    return 0;
  });
  EXPECT_FALSE(failed.stop);
  // 0 makes the pacer fall back to 60 s, so failures do not keep up a fast pace.
  EXPECT_EQ(failed.interval, 0);
  EXPECT_EQ(fail.err,
            "heartbeat failed (keeping current state): api POST vpn/home-nodes/node-7/heartbeat: "
            "500\n");
  // The kept error has the "heartbeat: " prefix that `heartbeatOnce` wraps around it; the printed
  // line uses the bare error.
  EXPECT_EQ(srv->lastErr, "heartbeat: api POST vpn/home-nodes/node-7/heartbeat: 500");
  // A failed call returns before anything is applied, so the hash from the last good answer is
  // what the next report carries.
  EXPECT_EQ(srv->appliedHash, "svc");
}

TEST_F(Node, ClockSkewOnlyFromADateTheClockHolds) {
  State st = pairedState();
  auto client = newClient(st, settings_);
  auto srv = newServer(st);
  // Captured by reference in the handler, so each case changes the header of the answers that
  // follow.
  std::string date;
  svc_.Handle("POST", "vpn/home-nodes/node-7/heartbeat",
              [&](const httplib::Request&, httplib::Response& res) {
                res.set_header("Date", date);
                fakes::SendData(res, core::Json::parse(R"({"status":"active"})"));
              });
  // Each beat reports the skew against the date of the answer before it.
  struct Case {
    const char* date;
    int64_t skew_after;
  } cases[] = {
      {"Wed, 17 Dec 2025 23:58:30 GMT", 90},
      // Years the clock cannot hold: the date before stays, and so does its skew.
      {"Fri, 31 Dec 9999 23:59:59 GMT", 90},
      {"Mon, 01 Jan 2300 00:00:00 GMT", 90},
      // Far back, but a date: its skew is more than nanoseconds can count.
      {"Fri, 01 Jan 1700 00:00:00 GMT", 10286352000},
  };
  for (const Case& c : cases) {
    date = c.date;
    // The first beat receives the new date and the second one reports the skew against it.
    for (int beat = 0; beat < 2; ++beat) {
      capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
    }
    auto body = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body);
    ASSERT_TRUE(body);
    // A missing field reads as -1, which matches no case, so leaving the skew out fails the check.
    EXPECT_EQ((*body)["selfCheck"].value("clockSkewSec", int64_t{-1}), c.skew_after) << c.date;
  }
}

// A stop signal that cuts the tunnel's start short is the shutdown, not a failure of the
// tunnel; a start that fails on its own still says so.
TEST_F(Node, ApplyCutShortByAStopSignalIsNoError) {
  auto failingUp = [this](bool stop) {
    // `stop` is captured by value because the outer call has returned by the time the hook runs.
    return [this, stop](const std::vector<std::string>& argv) -> Status {
      commands_.push_back(argv);
      // Every other command succeeds, so bringing the tunnel up is the one step that can fail.
      if (argv.size() < 2 || argv[0] != "wg-quick" || argv[1] != "up") return {};
      if (!stop) return Fail(Error("wg-quick: exit status 1"));
      ::kill(::getpid(), SIGTERM);
      (void)testkit::Eventually([] { return StopContext().Done(); }, 30s);
      // Returned after the stop context is done. `heartbeatOnce` looks at that context when
      // applying fails, so an earlier return could still be printed as a tunnel error.
      return Fail(Error("wg-quick: context canceled"));
    };
  };
  {
    State st = pairedState();
    auto client = newClient(st, settings_);
    Override<std::function<Status(const std::vector<std::string>&)>> up(h_.run_cmd,
                                                                        failingUp(false));
    auto srv = newServer(st);
    Captured failed = capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
    EXPECT_NE(failed.err.find("apply tunnel: wg-quick: exit status 1\n"), std::string::npos)
        << failed.err;
  }
  // A child with this thread alone: every thread it starts from here on leaves the stop
  // signals to the node's watch, the service's too.
  GTEST_FLAG_SET(death_test_style, "fast");
  // The child needs a fake service of its own, as a fork copies just the calling thread and not
  // those serving in the parent. It exits with 0 when the stop was seen and no tunnel error was
  // printed, 1 when either is untrue, and 2 when standard error could not be redirected.
  EXPECT_EXIT(
      {
        BlockStopSignals();
        WatchStopSignals();
        fakes::FakeService svc;
        svc.AddNode("node-7", "s3cret-7");
        State st;
        st.NodeID = "node-7";
        st.NodeSecret = core::Secret("s3cret-7");
        st.PrivateKey = core::Secret(kPriv);
        st.PublicKey = kPub;
        st.APIBaseURL = svc.BaseUrl();
        config::Config settings;
        settings.APIBaseURL = svc.BaseUrl();
        Override<std::function<Status(const std::vector<std::string>&)>> up(h_.run_cmd,
                                                                            failingUp(true));
        auto srv = newServer(st);
        // The death test reads this child's standard error itself: the node's goes to a file.
        const std::string errFile = root("heartbeat.err");
        const int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) std::_Exit(2);
        (void)heartbeatOnce(newClient(st, settings), *srv, st);
        std::fflush(stderr);
        const std::string err = core::ReadFileOrEmpty(errFile);
        std::fprintf(stdout, "%s", err.c_str());
        std::_Exit(StopContext().Done() && err.find("apply tunnel") == std::string::npos ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(Node, RunPacesHeartbeatsAndStopsOnSignal) {
  pairedState();
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"status":"active","nextHeartbeatSec":5})"));
  // Enough to pass the end of the fast stretch, with three pauses beyond it.
  term_after_ = 40;
  Captured o = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(o.code, 0) << o.err;
  // There is no self-test line, because `cmdRun` waits for a report that shows the interface
  // listening.
  EXPECT_EQ(o.out,
            "Quarn Home node node-7 running (heartbeat every 1m0s)\n"
            "tunnel up: 0 peer(s), LAN access false, IPv6 reject false, probe peer false\n"
            "firewall: none off, exception ok\n"
            "shutting down home node\n");
  EXPECT_EQ(o.err, "");
  // 5 s apart for 180 s from the first short answer (37 pauses), then 60 s.
  ASSERT_EQ(waits_.size(), 40u);
  // Heartbeat i comes i * 5 s after the first. Number 36 is at 180 s and still gets 5 s; number 37
  // is at 185 s and gets 60 s.
  for (size_t i = 0; i < waits_.size(); ++i) {
    EXPECT_EQ(waits_[i], i < 37 ? 5s : 60s) << "pause " << i;
  }
  // A heartbeat precedes each wait and the signal ends the 40th, so no further one is sent.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-7/heartbeat"), 40u);
  // The relay key was made once and stays.
  EXPECT_EQ(modeOf(root("etc/quarn/home-relay.key")), 0600u);
  auto hb = core::ParseJson(svc_.Last("POST", "vpn/home-nodes/node-7/heartbeat")->body);
  ASSERT_TRUE(hb);
  // A 32-byte public key takes 44 characters in base64, padding included.
  EXPECT_EQ((*hb)["relayKey"].get<std::string>().size(), 44u);
}

// Both ways of being told are covered: the service refusing the call, and a normal answer whose
// status is "revoked". They must end the run with the same code and the same message.
TEST_F(Node, RunEndsWhenRevoked) {
  pairedState();
  svc_.RevokeNode("node-7");
  // A status the boot service does not restart on.
  constexpr const char* kRevoked =
      "node revoked by owner — tearing down; the service stays stopped until paired again\n";
  Captured refused = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(refused.code, 3);
  EXPECT_EQ(refused.err, kRevoked);
  // The run ends straight after the heartbeat, without pausing first.
  EXPECT_TRUE(waits_.empty());

  svc_.AddNode("node-7", "s3cret-7");
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"status":"revoked"})"));
  // The first run set the pairing aside; without putting it back, `cmdRun` would stop at "not
  // paired yet" and send no heartbeat.
  ASSERT_TRUE(saveState(*loadStateAside()));
  Captured told = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(told.code, 3);
  EXPECT_EQ(told.err, kRevoked);
  // The state is kept aside, owner-only: the machine reads as not paired.
  EXPECT_FALSE(core::Exists(root("etc/quarn/home-node.json")));
  EXPECT_EQ(modeOf(root("etc/quarn/home-node.json.revoked")), 0600u);
  ASSERT_TRUE(saveState(*loadStateAside()));

  // The service's 403 is revocation; any other refusal keeps the node running.
  svc_.Reply("POST", "vpn/home-nodes/node-7/heartbeat", 401,
             R"({"code":"x","message":"api POST x: 403"})");
  // The body's message contains "403" on purpose: a check that searched the error text instead of
  // the status would end this run as revoked.
  term_after_ = 2;
  Captured other = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(other.code, 0);
  // A refused heartbeat leaves the interval at 0, hence the default pause.
  EXPECT_EQ(waits_.back(), 60s);
}

// An answer that cannot be parsed must cost the run its self-test and nothing else.
TEST_F(Node, RunOutlivesADeeplyNestedSelfTestAnswer) {
  pairedState();
  svc_.SetHeartbeatData("node-7", core::Json::parse(R"({"status":"active"})"));
  svc_.Reply(
      "POST", "vpn/home-nodes/node-7/self-test", 200,
      R"({"success":true,"data":)" + std::string(50000, '[') + std::string(50000, ']') + "}");
  // The interface listens, so the run self-tests after its first beat.
  Override<std::function<Result<std::string>(const std::vector<std::string>&,
                                             const std::optional<std::string>&)>>
      dump(GetHooks().run_output,
           [&](const std::vector<std::string>& argv,
               const std::optional<std::string>&) -> Result<std::string> {
             commands_.push_back(argv);
             // The third field is the listening port. It equals the state's `ListenPort`, so the
             // first report already says the interface listens and the self-test follows that
             // beat.
             if (argv.size() > 2 && argv[1] == "show")
               return std::string("priv\tpub\t51820\toff\n");
             return Fail(Error("unexpected"));
           });
  term_after_ = 3;
  Captured run = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_NE(run.err.find("self-test failed: json: nested too deep\n"), std::string::npos)
      << run.err;
  // `cmdRun` marks the self-test as done whether or not it worked, so the two later beats do not
  // try again.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-7/self-test"), 1u);
  // The beats after it go on as before, and the run ends as asked.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-7/heartbeat"), 3u);
  EXPECT_NE(run.out.find("shutting down home node\n"), std::string::npos) << run.out;
}

// Only a 403 whose JSON has a non-empty text `code` may end the node. The other cases differ from
// that in one respect or more, and each must leave the pairing in place.
TEST_F(Node, OnlyTheServicesOwnRefusalIsRevocation) {
  const State st = pairedState();
  const std::string path = "vpn/home-nodes/node-7/heartbeat";
  const struct {
    const char* name;
    int status;
    std::string body, type;
    bool revoked;
  } cases[] = {
      {"the service's record", 403, R"({"code":"error.home_node.revoked","message":"x"})",
       "application/json", true},
      {"a proxy's page", 403, "<html><body><h1>403 Forbidden</h1></body></html>", "text/html",
       false},
      {"a gateway's record without a code", 403, R"({"message":"Forbidden"})", "application/json",
       false},
      {"a number for a code", 403, R"({"code":403})", "application/json", false},
      {"no body", 403, "", "text/plain", false},
      {"another refusal", 401, R"({"code":"error.home_node.bad_secret"})", "application/json",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc_.Reply("POST", path, c.status, c.body, c.type);
    // A new server for each case, since a revoked one has been taken down and a failed one
    // remembers its error.
    auto srv = newServer(st);
    Beat beat;
    Captured o = capture([&] {
      beat = heartbeatOnce(newClient(st, settings_), *srv, st);
      return 0;
    });
    EXPECT_EQ(beat.stop, c.revoked);
    // The state file is gone exactly when the refusal counted as revocation.
    EXPECT_EQ(core::Exists(root("etc/quarn/home-node.json")), !c.revoked);
    if (!c.revoked) {
      EXPECT_EQ(beat.interval, 0);
      EXPECT_EQ(o.err, fmt::format("heartbeat failed (keeping current state): api POST {}: {}\n",
                                   path, c.status));
      continue;
    }
    EXPECT_EQ(beat.code, kRevokedExit);
    // Set aside, not deleted: pairing again works and the old record is still there.
    EXPECT_FALSE(loadState());
    svc_.AddPairingCode("AGAIN");
    ASSERT_EQ(capture([&] { return cmdPair(settings_, {"AGAIN"}); }).code, 0);
    // Pairing again writes a new state and leaves the record set aside as it was.
    EXPECT_EQ(loadState()->NodeID, "node-1");
    EXPECT_EQ(loadStateAside()->NodeID, "node-7");
    // Puts node-7 back for the next case, which expects its state file to exist.
    ASSERT_TRUE(saveState(st));
  }
  // Text that mentions 403 is not enough. An API error wrapped in another message is still found,
  // and that is the form a caller may pass on.
  EXPECT_FALSE(IsRevocation(Error("api POST x: 403")));
  EXPECT_TRUE(IsRevocation(Error::Wrap(
      "heartbeat", api::ToError(api::Error{"POST", path, 403, "error.home_node.revoked", ""}))));
}

TEST_F(Node, TheTunnelsCommandsHaveALimitOfTheirOwn) {
  const State st = pairedState();
  // The service answers late: the tunnel's commands still get their whole limit.
  svc_.HoldHeartbeats("node-7", 3s);
  std::optional<std::chrono::nanoseconds> left;
  Override<std::function<Status(const std::vector<std::string>&)>> run(
      GetHooks().run_cmd, [&](const std::vector<std::string>& argv) -> Status {
        // Read inside the command hook, where the deadline in force is the one the real command
        // would get.
        if (argv.at(1) == "up") left = CommandContext().Remaining();
        return {};
      });
  auto srv = newServer(st);
  capture([&] { return int(heartbeatOnce(newClient(st, settings_), *srv, st).interval); });
  ASSERT_TRUE(left) << "no tunnel up";
  EXPECT_GT(*left, 29s);
  EXPECT_LE(*left, 30s);
}

TEST_F(Node, RunTakesALeftoverDownFirstAndTheTunnelDownLast) {
  pairedState();
  // An unclean exit left its configuration, with the rules its PostDown lines remove.
  ASSERT_TRUE(core::MkdirAll(root("run/quarn"), 0700));
  const std::string conf = root("run/quarn/quarnhome.conf");
  ASSERT_TRUE(core::WriteFileMode(conf, "[Interface]\n", 0600));
  // Two heartbeats, yet a single "up" is expected below: the second answer changes nothing, so the
  // tunnel is not restarted.
  term_after_ = 2;
  Captured o = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(o.code, 0) << o.err;
  std::vector<std::vector<std::string>> quick;
  for (const auto& argv : commands_) {
    // Other commands are left out here; their place after the final "down" is checked separately.
    if (argv.front() == "wg-quick") quick.push_back(argv);
  }
  EXPECT_EQ(quick,
            (std::vector<std::vector<std::string>>{
                {"wg-quick", "down", conf}, {"wg-quick", "up", conf}, {"wg-quick", "down", conf}}));
  // The tunnel went down after the last heartbeat, and the IPv6 cleanup came last.
  auto down = std::find(commands_.rbegin(), commands_.rend(),
                        std::vector<std::string>{"wg-quick", "down", conf});
  // Walks back from the last command to the last "down", so it sees just what ran after the tunnel
  // was gone.
  for (auto it = commands_.rbegin(); it != down; ++it) EXPECT_EQ(it->front(), "ip") << (*it)[1];
  EXPECT_FALSE(core::Exists(conf));
}

TEST_F(Node, OneRunAtATime) {
  pairedState();
  // Stays in scope to the end, so the lock is held throughout. A second run is refused even within
  // the same process.
  auto held = lockRunDir();
  ASSERT_TRUE(held) << held.error().Text();
  Captured second = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err,
            "another quarn node run is already serving this machine; stop it first (sudo "
            "systemctl stop quarn-home-node)\n");
  // `cmdRun` takes the lock before it loads the state or removes a leftover tunnel, so a refused
  // run cannot take down the interface of the one already serving.
  EXPECT_EQ(second.out, "");
  // Nothing was touched: no command, no heartbeat.
  EXPECT_TRUE(commands_.empty());
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-7/heartbeat"), 0u);
  EXPECT_EQ(modeOf(root("run/quarn")), 0700u);
}

TEST_F(Node, ProbePeerIsInstalledAndTheRunSelfTestsOnce) {
  State st = pairedState();
  // 42 characters and the two added make 44, the length of a WireGuard key in base64.
  const std::string probe = std::string(42, 'P') + "A=";
  svc_.SetHeartbeatData(
      "node-7",
      core::Json::parse(R"({"status":"active","nextHeartbeatSec":5,"probePeer":{"publicKey":")" +
                        probe + R"("}})"));
  svc_.ReplyData("POST", "vpn/home-nodes/node-7/self-test",
                 core::Json::parse(R"({"result":"direct","diagnosis":{"state":"ready"}})"));
  // The interface listens, and the probe peer appears in its dump once written.
  Override<std::function<Result<std::string>(const std::vector<std::string>&,
                                             const std::optional<std::string>&)>>
      dump(GetHooks().run_output,
           [&](const std::vector<std::string>& argv,
               const std::optional<std::string>&) -> Result<std::string> {
             commands_.push_back(argv);
             if (argv.size() > 2 && argv[1] == "show") {
               // The dump follows the written configuration. A beat reports before it applies, so
               // the first report lacks the probe peer and the second shows it.
               std::string conf = core::ReadFileOrEmpty(root("run/quarn/quarnhome.conf"));
               std::string text = "priv\tpub\t51820\toff\n";
               if (conf.find(probe) != std::string::npos)
                 text += probe + "\t(none)\t(none)\t(none)\t0\t0\t0\t0\toff\n";
               return text;
             }
             return Fail(Error("unexpected"));
           });
  auto client = newClient(st, settings_);
  auto srv = newServer(st);
  Captured beat = capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
  EXPECT_NE(beat.out.find("probe peer true"), std::string::npos) << beat.out;
  EXPECT_EQ(srv->probe, probe);
  EXPECT_NE(core::ReadFileOrEmpty(root("run/quarn/quarnhome.conf")).find("PublicKey = " + probe),
            std::string::npos);
  // Installed and listening: the next report says so.
  capture([&] { return int(heartbeatOnce(client, *srv, st).interval); });
  EXPECT_TRUE(srv->reportedUp);
  EXPECT_TRUE(srv->reportedProbe);
  // Removes the tunnel so the run below starts without the probe peer installed.
  srv->Down();

  // The first beat applies the probe after reporting it missing, so no self-test follows. The
  // second report shows it and triggers the test; the third and fourth beats must not repeat it.
  term_after_ = 4;
  Captured run = capture([&] { return cmdRun(settings_); });
  EXPECT_EQ(run.code, 0) << run.err;
  // Once per run, after the report that shows the probe installed.
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/node-7/self-test"), 1u);
  EXPECT_NE(run.out.find("self-test: Your Home is ready. Direct connection.\n"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace quarn::node
