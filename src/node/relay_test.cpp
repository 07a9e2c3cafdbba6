// The relay runner's decisions after each heartbeat, with real shims towards a relay
// socket of the test on loopback; and the node's relay key file.
#include "node/relay.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/text.hpp"
#include "core/threads.hpp"
#include "kit/kit.hpp"
#include "node/hooks.hpp"
#include "node/setup.hpp"
#include "relay/peer_test.hpp"
#include "relay/wire.hpp"

namespace quarn::node {

struct RunnerProbe {
  static std::shared_ptr<relay::Shim> Shim(RelayRunner& r) {
    std::scoped_lock lock(r.mu_);
    return r.shim_;
  }
};

namespace {

using namespace std::chrono_literals;

// The ticket of the next register at `relay`, "" when none came within 10 s.
std::string NextRegister(relay::testing::Peer& relay) {
  while (auto d = relay.Recv()) {
    if (d->data.size() >= 7 && d->data.substr(0, 5) == relay::Ctrl(0, relay::ctrlRegister, "")) {
      return d->data.substr(7);
    }
  }
  return "";
}

using relay::testing::Ticket;

class RelayRunnerTest : public ::testing::Test {
 protected:
  RelayRunnerTest() : runner_("127.0.0.1:51820") {
    runner_.out = [this](const std::string& l) { record("out: " + l); };
    runner_.err = [this](const std::string& l) { record("err: " + l); };
    runner_.shimBase.Loopback = [](uint16_t) { return relay::LoopbackAddr{"127.0.0.1", 0}; };
    runner_.setKey(core::Secret(std::string(32, 'k')));
    pub_ = relay::EncodeKey(*core::X25519PublicFromPrivate(core::X25519GeneratePrivate()));
  }
  ~RelayRunnerTest() override { runner_.stop(""); }

  void record(const std::string& l) {
    std::scoped_lock lock(mu_);
    lines_.push_back(l);
  }
  // The lines since the last call.
  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu_);
    std::vector<std::string> l;
    l.swap(lines_);
    return l;
  }

  api::HomeNodeReach Reach(const std::string& ticket, const std::string& id = "r1") {
    api::HomeNodeReach r;
    r.Mode = "relay";
    r.Relays.push_back({id, "127.0.0.1", relay_.Port(), pub_});
    r.Ticket = ticket;
    return r;
  }
  std::string Started(const std::string& id, int port) {
    return fmt::format("out: relay: shim started towards {} (127.0.0.1:{}), port {}", id,
                       relay_.Port(), port);
  }

  relay::testing::Peer relay_;
  std::string pub_;
  RelayRunner runner_;
  std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
};

// The node's exit stops and joins its threads: the stop-signal watch, a relay shim and
// the set-up page's listener, so the process may end through exit. In a child of its
// own, since the end is for good.
TEST_F(RelayRunnerTest, TheNodesExitJoinsItsThreads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStopSignals();
        WatchStopSignals();
        runner_.apply(Reach(Ticket(7000)));
        const bool registered = NextRegister(relay_) == Ticket(7000);
        bool listening = false;
        bool running = false;
        {
          // The page ends with its command, before the process does.
          SetupServer page(config::Config{}, "http://127.0.0.1:9");
          listening = page.Start("127.0.0.1:0").has_value();
          // Threads a task starts carry its name too (the shim's reader, the page's
          // request pool), so each counts at least one.
          running = testkit::ThreadsInProcess("q:stop signals") == 1 &&
                    testkit::ThreadsInProcess("q:relay shim") >= 1 &&
                    testkit::ThreadsInProcess("q:set-up page") >= 1;
        }
        const bool stopped = core::StopThreads(30s);
        const bool none = testkit::ThreadsInProcess("q:") == 0;
        std::_Exit(registered && listening && running && stopped && none ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RelayRunnerTest, ApplyTable) {
  runner_.apply(std::nullopt);
  EXPECT_TRUE(Lines().empty());
  EXPECT_FALSE(runner_.status());

  // Start; the shim registers with the ticket.
  runner_.apply(Reach("  " + Ticket(7000) + "\n"));
  EXPECT_EQ(Lines(), std::vector<std::string>{Started("r1", 7000)});
  EXPECT_EQ(NextRegister(relay_), Ticket(7000));
  auto first = RunnerProbe::Shim(runner_);
  ASSERT_TRUE(first);
  auto st = runner_.status();
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (api::HomeNodeRelayStatus{false, "r1", ""}));

  // The same answer: untouched and silent; no ticket: the same.
  runner_.apply(Reach(Ticket(7000)));
  runner_.apply(Reach(""));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(RunnerProbe::Shim(runner_), first);

  // A new ticket goes to the running shim, which registers again with it.
  runner_.apply(Reach(Ticket(7100)));
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(RunnerProbe::Shim(runner_), first);
  EXPECT_EQ(NextRegister(relay_), Ticket(7100));
  EXPECT_EQ(first->Port(), 7100);

  // A ticket the shim refuses: one line, the old ticket stays.
  runner_.apply(Reach(Ticket(0)));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "err: relay: new ticket refused: relay shim: ticket: malformed"});
  EXPECT_EQ(first->Port(), 7100);
  runner_.apply(Reach(Ticket(7100)));
  EXPECT_TRUE(Lines().empty());

  // A bad relay entry changes nothing.
  api::HomeNodeReach bad = Reach(Ticket(7200));
  bad.Relays[0].Host = "relay@host";
  runner_.apply(bad);
  EXPECT_EQ(Lines(), std::vector<std::string>{"err: relay: bad relay host"});
  EXPECT_EQ(RunnerProbe::Shim(runner_), first);

  // Another relay id: a new shim, without a "stopped" line for the old one.
  runner_.apply(Reach(Ticket(7300), "r2"));
  EXPECT_EQ(Lines(), std::vector<std::string>{Started("r2", 7300)});
  auto second = RunnerProbe::Shim(runner_);
  EXPECT_NE(second, first);
  EXPECT_EQ(NextRegister(relay_), Ticket(7300));

  // Another key text for the same relay: restarted.
  api::HomeNodeReach rekeyed = Reach(Ticket(7300), "r2");
  rekeyed.Relays[0].X25519Pub =
      relay::EncodeKey(*core::X25519PublicFromPrivate(core::X25519GeneratePrivate()));
  runner_.apply(rekeyed);
  EXPECT_EQ(Lines(), std::vector<std::string>{Started("r2", 7300)});
  EXPECT_NE(RunnerProbe::Shim(runner_), second);

  // Relay mode with no relay left: stopped, with the reason.
  api::HomeNodeReach none = Reach(Ticket(7300));
  none.Relays.clear();
  runner_.apply(none);
  EXPECT_EQ(Lines(), std::vector<std::string>{"out: relay: shim stopped (relay mode off)"});
  EXPECT_FALSE(runner_.status());
  runner_.apply(std::nullopt);
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RelayRunnerTest, ShimThatEndedIsStartedAgainWithTheLastTicket) {
  runner_.apply(Reach(Ticket(7000)));
  ASSERT_EQ(NextRegister(relay_), Ticket(7000));
  auto first = RunnerProbe::Shim(runner_);
  first->Close();  // its Run ends by itself
  Lines();
  // The same relay without a ticket: a new shim on the remembered one. The old one may
  // take a moment to be seen as ended.
  ASSERT_TRUE(testkit::Eventually([&] {
    runner_.apply(Reach(""));
    return RunnerProbe::Shim(runner_) != first;
  }));
  EXPECT_EQ(Lines(), std::vector<std::string>{Started("r1", 7000)});
  EXPECT_EQ(NextRegister(relay_), Ticket(7000));
}

TEST_F(RelayRunnerTest, WaitsWithoutATicketOrAKey) {
  runner_.apply(Reach(""));
  EXPECT_EQ(Lines(), std::vector<std::string>{
                         "err: relay: relay mode without a ticket or a relay key, waiting"});
  RelayRunner keyless("127.0.0.1:51820");
  keyless.err = runner_.err;
  for (int i = 0; i < 2; ++i) keyless.apply(Reach(Ticket(7000)));
  EXPECT_EQ(Lines(), std::vector<std::string>(
                         2, "err: relay: relay mode without a ticket or a relay key, waiting"));
  EXPECT_FALSE(keyless.status());
}

TEST_F(RelayRunnerTest, StopSaysItsReasonOnlyWhenSomethingRan) {
  runner_.stop("node stopping");
  EXPECT_TRUE(Lines().empty());
  runner_.apply(Reach(Ticket(7000)));
  Lines();
  runner_.stop("node stopping");
  EXPECT_EQ(Lines(), std::vector<std::string>{"out: relay: shim stopped (node stopping)"});
  runner_.stop("node stopping");
  EXPECT_TRUE(Lines().empty());
}

TEST(RelayCheck, Table) {
  const std::string key = relay::EncodeKey(std::string(32, 'x'));
  struct Case {
    std::string host;
    int64_t port;
    std::string key;
    std::string want;  // the address, or "error: ..."
  } cases[] = {
      {"relay.example", 7000, key, "relay.example:7000"},
      {" 203.0.113.1\n", 1, key, "203.0.113.1:1"},
      {"fd00::1", 443, key, "[fd00::1]:443"},
      {std::string(253, 'h'), 65535, key, std::string(253, 'h') + ":65535"},
      {std::string(254, 'h'), 7000, key, "error: bad relay host"},
      {"", 7000, key, "error: bad relay host"},
      {"a b", 7000, key, "error: bad relay host"},
      {"a/b", 7000, key, "error: bad relay host"},
      {"a\\b", 7000, key, "error: bad relay host"},
      {"user@host", 7000, key, "error: bad relay host"},
      {"host", 0, key, "error: bad relay port"},
      {"host", 65536, key, "error: bad relay port"},
      {"host", 7000, relay::EncodeKey(std::string(31, 'x')), "error: bad relay key"},
  };
  for (const auto& c : cases) {
    auto r = checkRelay("id", c.host, c.port, c.key);
    EXPECT_EQ(r ? r->addr : "error: " + r.error().Text(), c.want) << c.host;
    if (r) {
      EXPECT_EQ(r->pub, std::string(32, 'x'));
    }
  }
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(RelayKey, MadeKeptAndReplacedWhenDamaged) {
  testkit::TempHome home;
  const std::string dir = home.Root() + "/etc/quarn";
  const std::string path = dir + "/home-relay.key";
  ::testing::internal::CaptureStderr();
  auto made = loadRelayKey(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(made) << made.error().Text();
  EXPECT_EQ(made->Reveal().size(), 32u);
  EXPECT_EQ(ModeOf(dir), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(core::ReadFileOrEmpty(path), core::Base64Encode(made->Reveal()) + "\n");

  auto again = loadRelayKey(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Reveal(), made->Reveal());

  ASSERT_TRUE(core::WriteFileMode(path, core::Base64Encode(std::string(31, 'x')) + "\n", 0644));
  ::testing::internal::CaptureStderr();
  auto fresh = loadRelayKey(path);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "relay key unreadable (key: 31 bytes, want 32), making a new one\n");
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->Reveal(), made->Reveal());
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(core::ReadFileOrEmpty(path), core::Base64Encode(fresh->Reveal()) + "\n");
}

}  // namespace
}  // namespace quarn::node
