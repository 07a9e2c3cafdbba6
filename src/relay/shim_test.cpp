// The relay shim over real loopback sockets: the test plays the relay and the local
// WireGuard port. Time is the shim's manual clock; its own ticker is set too slow to
// fire, and the test ticks it by hand.
#include "relay/shim.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "kit/kit.hpp"
#include "relay/peer_test.hpp"

namespace quarn::relay {

// Reaches into the shim's private state. `cands_` and `kicked_` are read under the mutexes that
// guard them, because the shim's own threads may be running at the same time.
struct ShimProbe {
  static void Tick(Shim& s) { s.tick(); }
  static size_t Candidates(Shim& s) {
    std::scoped_lock lock(s.cmu_);
    return s.cands_.size();
  }
  static bool Kicked(Shim& s) {
    std::scoped_lock lock(s.wmu_);
    return s.kicked_;
  }
};

namespace {

using namespace std::chrono_literals;
using testing::Peer;
using testing::Ticket;

// Both directions share this layout, so it serves to send datagrams as the relay and to state what
// the relay should receive.
std::string Data(uint16_t sid, std::string_view payload) {
  std::string d(4, '\0');
  PutHeader(d.data(), kKindData, sid);
  return d + std::string(payload);
}

// `relay_` and `wg_` stand at the two ends, and `Run` blocks in `runner_` between them. `result_`
// is written by that thread, so read it only after `Stop` has joined it.
class RelayShim : public ::testing::Test {
 protected:
  RelayShim() {
    seed_ = std::string(32, 'b');
    boxPub_ = *core::Ed25519PublicFromSeed(seed_);
    relayPriv_ = core::X25519GeneratePrivate();
    relayPub_ = *core::X25519PublicFromPrivate(relayPriv_);
  }
  // A failed ASSERT leaves the test early with `Run` still going; destroying a joinable
  // std::thread would then end the whole program.
  ~RelayShim() override { Stop(); }

  ShimConfig Config() {
    ShimConfig c;
    c.Relay = relay_.Addr();
    c.RelayPub = relayPub_;
    c.BoxKey = core::Secret(seed_ + boxPub_);
    c.Ticket = Ticket(7000);
    c.WG = wg_.Addr();
    c.Loopback = [](uint16_t sid) {
      return LoopbackAddr{fmt::format("127.10.{}.{}", sid >> 8, sid & 0xFF), 0};
    };
    c.Keepalive = 1h;  // ticks come from the test
    // Must be set here: the default is twice `Keepalive`, which would be two hours.
    c.DeadAfter = 30s;
    c.SessionIdle = 180s;
    // Called on the shim's threads while the test reads `logs_`, hence the lock.
    c.Logf = [this](const std::string& l) {
      std::scoped_lock lock(logMu_);
      logs_.push_back(l);
    };
    c.clock = clock_;
    return c;
  }

  void Start(ShimConfig c) {
    auto s = Shim::New(std::move(c));
    ASSERT_TRUE(s) << s.error().Text();
    shim_ = *s;
    // `ctx_` and `shim_` are assigned before the thread starts, because its lambda reads both.
    ctx_ = Context::Background().WithCancel();
    runner_ = std::thread([this] { result_ = shim_->Run(ctx_); });
  }
  void Start() { Start(Config()); }
  void Stop() {
    // Lets a test stop the shim itself to look at `result_`; the destructor's second call then
    // returns here.
    if (!runner_.joinable()) return;
    // Cancelling comes first, since the join would otherwise wait on a `Run` that has no reason to
    // return.
    ctx_.Cancel();
    runner_.join();
  }

  std::vector<std::string> Logs() {
    std::scoped_lock lock(logMu_);
    return logs_;
  }
  size_t CountLog(const std::string& line) {
    auto l = Logs();
    return static_cast<size_t>(std::count(l.begin(), l.end(), line));
  }

  // Receives the register and checks its bytes.
  void ExpectRegister(const std::string& ticket) {
    auto reg = relay_.Recv();
    ASSERT_TRUE(reg) << "no register";
    EXPECT_EQ(reg->data, Ctrl(0, ctrlRegister, RegisterBody(ticket)));
  }

  // Sends a challenge, checks the proof it brings and gives the control key it implies.
  std::string Challenge(const std::string& ch = std::string(32, 'c')) {
    std::string m(4, '\0');
    PutHeader(m.data(), kKindCtrl, 0);
    // Goes out without a MAC: the two sides share no control key until the proof has been made
    // from this challenge.
    relay_.Reply(m + static_cast<char>(ctrlChallenge) + ch);
    auto proof = relay_.Recv();
    EXPECT_TRUE(proof);
    // ASSERT needs a void function, so a missing proof is recorded above and an empty key
    // returned.
    if (!proof) return "";
    // 4 header bytes, 1 type byte, the 32-byte ephemeral key and a 64-byte signature make 101.
    EXPECT_EQ(proof->data.size(), 101u);
    EXPECT_EQ(proof->data.substr(0, 5), Ctrl(0, ctrlProof, ""));
    std::string eph = proof->data.substr(5, 32);
    EXPECT_TRUE(core::Ed25519Verify(boxPub_, proofMsg(std::string(16, 'n'), ch, eph),
                                    proof->data.substr(37)));
    // The relay reaches the shim's shared secret from the other side: its own private key with the
    // shim's ephemeral public key. The same HKDF step then gives the same control key, which is
    // never sent.
    auto shared = core::X25519SharedSecret(relayPriv_, eph);
    EXPECT_TRUE(shared);
    return core::HkdfSha256(*shared, ch, kCtrlInfo, 32).value();
  }

  // Register, challenge, proof and the relay's answer.
  std::string Register() {
    // The order matters: a challenge counts only for a short time after a register, and the answer
    // must be sealed with the key which that challenge produced.
    ExpectRegister(Ticket(7000));
    std::string key = Challenge();
    relay_.Reply(SealCtrl(key, 0, ctrlRegistered, port2(7000)));
    // The shim handles the answer on its reader thread, so the state changes some time after
    // `Reply` returns.
    EXPECT_TRUE(testkit::Eventually([&] { return shim_->Registered(); }));
    return key;
  }

  // A datagram from the relay has been handled once a data datagram sent after it
  // reaches WireGuard.
  void Sync(uint16_t sid = 999) {
    // Sid 999 opens a session of its own unless the caller names another, so a test that counts
    // sessions must include it.
    relay_.Reply(Data(sid, "sync"));
    auto got = wg_.Recv();
    ASSERT_TRUE(got);
    ASSERT_EQ(got->data, "sync");
  }

  std::string seed_, boxPub_, relayPriv_, relayPub_;
  Peer relay_;
  Peer wg_;
  // Shared with the shim through `Config`, so advancing it here moves the shim's deadlines without
  // any waiting.
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<Shim> shim_;
  Context ctx_ = Context::Background();
  std::thread runner_;
  Status result_;
  std::mutex logMu_;  // guards logs_
  std::vector<std::string> logs_;
};

TEST_F(RelayShim, RegistersAndCarriesDataPerSession) {
  Start();
  EXPECT_FALSE(shim_->Since());
  std::string key = Register();
  EXPECT_EQ(shim_->Since(), clock_->Now());
  EXPECT_EQ(Logs(), std::vector<std::string>{"relay shim: registered on port 7000"});
  EXPECT_EQ(shim_->Port(), 7000);

  relay_.Reply(Data(0x0105, "hello"));
  auto in = wg_.Recv();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, "hello");
  EXPECT_EQ(in->FromIP(), "127.10.1.5");
  // The answer carries no sid. The shim knows it from the socket the answer arrives on and puts
  // the header for 0x0105 in front.
  wg_.Reply("answer");
  auto out = relay_.Recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, Data(0x0105, "answer"));

  relay_.Reply(Data(0x0105, "again"));
  auto again = wg_.Recv();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->from.sin_port, in->from.sin_port);  // the same session's socket
  relay_.Reply(Data(6, "other"));
  auto other = wg_.Recv();
  ASSERT_TRUE(other);
  EXPECT_EQ(other->FromIP(), "127.10.0.6");
  EXPECT_EQ(shim_->Stats().Sessions, 2u);
  // Counted once the send returned, which may be after the datagram arrived.
  EXPECT_TRUE(testkit::Eventually([&] { return shim_->Stats().ToWG == 3u; }));
  EXPECT_TRUE(testkit::Eventually([&] { return shim_->Stats().ToRelay == 1u; }));

  // A tick while registered sends the sealed keepalive with the ticket's port.
  ShimProbe::Tick(*shim_);
  auto ka = relay_.Recv();
  ASSERT_TRUE(ka);
  EXPECT_EQ(ka->data, SealCtrl(key, 0, ctrlKeepalive, port2(7000)));

  // The relay ends a session; its next datagram opens a new one.
  relay_.Reply(SealCtrl(key, 6, ctrlEndSession, ""));
  Sync();
  // Two sessions were open, 6 ended and 999 began, which makes 2; had the end been ignored there
  // would be 3.
  EXPECT_EQ(shim_->Stats().Sessions, 2u);  // 0x0105 and the sync session
  Stop();
  // Ending the context is a normal finish, not an error.
  EXPECT_TRUE(result_);
}

TEST_F(RelayShim, RefusedDatagramsAreDropsAndSendNothing) {
  Start();
  std::string key = Register();
  const uint64_t before = shim_->Stats().Drops;
  // The length is given because the literal holds zero bytes, and without it the string would stop
  // at the first. The high half of 0x21 is the version.
  relay_.Reply(std::string("\x21\x00\x00\x01xx", 6));  // version 2
  relay_.Reply(Data(1, std::string(2049, 'w')));       // larger than any relay datagram
  // Well formed but sealed with a key the shim never derived, so it fails at the MAC.
  relay_.Reply(SealCtrl(std::string(32, 'x'), 0, ctrlKeepalive, ""));  // wrong key
  Sync();
  EXPECT_EQ(shim_->Stats().Drops, before + 3);
  // `Sync` has shown that all three were handled, so an empty socket here means nothing was sent,
  // not that it is still to come.
  EXPECT_FALSE(relay_.RecvNow());
  EXPECT_FALSE(wg_.RecvNow());
}

TEST_F(RelayShim, ChallengesOutsideTheWindowOrOfTheWrongSizeAreIgnored) {
  Start();
  ExpectRegister(Ticket(7000));
  std::string m(4, '\0');
  PutHeader(m.data(), kKindCtrl, 0);
  // One byte short of the 32 a challenge must have.
  relay_.Reply(m + static_cast<char>(ctrlChallenge) + std::string(31, 'c'));
  clock_->Advance(11s);
  // The right size, but 11 s after the register, which is too late to be answered.
  relay_.Reply(m + static_cast<char>(ctrlChallenge) + std::string(32, 'c'));
  Sync();
  EXPECT_FALSE(relay_.RecvNow()) << "a proof was sent";
  EXPECT_EQ(ShimProbe::Candidates(*shim_), 0u);
}

TEST_F(RelayShim, KeepsTheFourNewestCandidates) {
  Start();
  ExpectRegister(Ticket(7000));
  std::vector<std::string> keys;
  // Five challenges, 'a' to 'e', arrive at 0 to 4 s. All are answered, and the fifth pushes out
  // the key of the first, `keys[0]`.
  for (char c = 'a'; c < 'f'; ++c) {
    keys.push_back(Challenge(std::string(32, c)));
    clock_->Advance(1s);
  }
  EXPECT_EQ(ShimProbe::Candidates(*shim_), 4u);
  // A keepalive under a candidate that was never adopted is dropped.
  const uint64_t drops = shim_->Stats().Drops;
  relay_.Reply(SealCtrl(keys[4], 0, ctrlKeepalive, ""));
  // The oldest is gone; a body of three bytes changes nothing.
  relay_.Reply(SealCtrl(keys[0], 0, ctrlRegistered, port2(7000)));
  relay_.Reply(SealCtrl(keys[1], 0, ctrlRegistered, "abc"));
  Sync();
  // The two drops are the keepalive under `keys[4]` and the message under `keys[0]`. The one under
  // `keys[1]` opens correctly, so its bad body is ignored without being counted.
  EXPECT_EQ(shim_->Stats().Drops, drops + 2);
  EXPECT_FALSE(shim_->Registered());
  EXPECT_EQ(ShimProbe::Candidates(*shim_), 4u);

  relay_.Reply(SealCtrl(keys[2], 0, ctrlRegistered, port2(7000)));
  ASSERT_TRUE(testkit::Eventually([&] { return shim_->Registered(); }));
  // Adopting one candidate discards the other three, so a late answer under one of those can no
  // longer change the key.
  EXPECT_EQ(ShimProbe::Candidates(*shim_), 0u);
  // keys[2] is the control key now.
  ShimProbe::Tick(*shim_);
  auto ka = relay_.Recv();
  ASSERT_TRUE(ka);
  EXPECT_TRUE(OpenCtrl(keys[2], ka->data));
}

TEST_F(RelayShim, RelayErrorRegistersAtOnce) {
  Start();
  std::string key = Register();
  // An error without a body is reported as code 0; otherwise the code is the body's byte, as with
  // 7 below.
  relay_.Reply(SealCtrl(key, 0, ctrlError, ""));
  ExpectRegister(Ticket(7000));
  EXPECT_FALSE(shim_->Registered());
  EXPECT_EQ(CountLog("relay shim: relay error 0, registering again"), 1u);
  // Sealed with the same key as before: an error ends the registration but the control key stays
  // in use until another is adopted.
  relay_.Reply(SealCtrl(key, 0, ctrlError, "\x07"));
  ExpectRegister(Ticket(7000));
  EXPECT_EQ(CountLog("relay shim: relay error 7, registering again"), 1u);
}

TEST_F(RelayShim, SilentRelayIsSaidOnceAndRegisteredAgain) {
  Start();
  std::string key = Register();
  // Sets the time of the last datagram from the relay, from which the silence is measured.
  relay_.Reply(SealCtrl(key, 0, ctrlKeepalive, ""));
  Sync();
  auto since = shim_->Since();
  ASSERT_TRUE(since);
  clock_->Advance(29s);
  EXPECT_TRUE(shim_->Registered());
  // The keepalive sent at 29 s does not extend the period; only what the relay sends does.
  ShimProbe::Tick(*shim_);
  ASSERT_TRUE(relay_.Recv());  // a keepalive
  // Now exactly 30 s, the value of `DeadAfter`: the limit itself already counts as silent.
  clock_->Advance(1s);
  EXPECT_FALSE(shim_->Registered());
  EXPECT_FALSE(shim_->Since());
  // Every tick registers again while the relay stays silent, but the log line is written for the
  // first alone.
  for (int i = 0; i < 3; ++i) {
    ShimProbe::Tick(*shim_);
    ExpectRegister(Ticket(7000));
  }
  EXPECT_EQ(CountLog("relay shim: relay silent, registering again"), 1u);

  // A new registration starts a new period and is said again.
  clock_->Advance(5s);
  // No new challenge is needed here, because the key from before the silence still opens the
  // relay's answer.
  relay_.Reply(SealCtrl(key, 0, ctrlRegistered, port2(7000)));
  ASSERT_TRUE(testkit::Eventually([&] { return shim_->Registered(); }));
  EXPECT_EQ(shim_->Since(), clock_->Now());
  EXPECT_EQ(CountLog("relay shim: registered on port 7000"), 2u);
  // Registered again while registered: the period stays.
  clock_->Advance(5s);
  relay_.Reply(SealCtrl(key, 0, ctrlRegistered, port2(7000)));
  Sync();
  // The second answer came 5 s into the period, and `Since` still gives its beginning.
  EXPECT_EQ(shim_->Since(), clock_->Now() - 5s);
  EXPECT_EQ(CountLog("relay shim: registered on port 7000"), 2u);
}

TEST_F(RelayShim, SetTicket) {
  // Not running, so a kick stays pending where the test can see it.
  auto s = Shim::New(Config());
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->SetTicket(Ticket(7000)));
  // A ticket equal to the current one is accepted but causes no new registration.
  EXPECT_FALSE(ShimProbe::Kicked(**s));
  // Ports 0 and 70000 lie outside 1 to 65535, and "x" has no dot to divide payload from signature.
  for (const std::string& bad : {Ticket(0), Ticket(70000), Ticket(7001, 15), std::string("x")}) {
    auto r = (*s)->SetTicket(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "relay shim: ticket: malformed");
    // The added prefix changes the text only; callers can still match the underlying error.
    EXPECT_TRUE(r.error().Is(kTicketMalformed));
  }
  // A refused ticket leaves the old one in force and wakes nothing.
  EXPECT_EQ((*s)->Port(), 7000);
  EXPECT_FALSE(ShimProbe::Kicked(**s));
  EXPECT_TRUE((*s)->SetTicket(Ticket(7100)));
  EXPECT_EQ((*s)->Port(), 7100);
  EXPECT_TRUE(ShimProbe::Kicked(**s));
}

// With `Run` active the kick is taken up at once, so the register arrives without a tick.
TEST_F(RelayShim, NewTicketRegistersAtOnce) {
  Start();
  Register();
  ASSERT_TRUE(shim_->SetTicket(Ticket(7100)));
  ExpectRegister(Ticket(7100));
}

TEST_F(RelayShim, IdleSessionsEndAtTheNextTick) {
  Start();
  std::string key = Register();
  relay_.Reply(Data(3, "one"));
  auto first = wg_.Recv();
  ASSERT_TRUE(first);
  clock_->Advance(180s);
  ShimProbe::Tick(*shim_);
  EXPECT_EQ(shim_->Stats().Sessions, 1u);  // exactly 180 s is not yet idle
  clock_->Advance(1s);
  ShimProbe::Tick(*shim_);
  // The sweep runs inside `Tick` on this thread, so the count is final when it returns. At 181 s
  // the session is past its limit of 180 s.
  EXPECT_EQ(shim_->Stats().Sessions, 0u);
  // The relay has been silent far longer than `DeadAfter` by now, yet its data still opens a
  // session and is carried.
  relay_.Reply(Data(3, "two"));
  auto second = wg_.Recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->data, "two");
  EXPECT_NE(second->from.sin_port, first->from.sin_port);  // a new socket
  EXPECT_EQ(shim_->Stats().Sessions, 1u);
}

TEST_F(RelayShim, SessionsAreCapped) {
  ShimConfig c = Config();
  c.MaxSessions = 2;
  Start(std::move(c));
  Register();
  // Sids 1 and 2 fill the cap; 3 and 4 are the two drops counted below.
  for (uint16_t sid : {1, 2, 3, 4}) relay_.Reply(Data(sid, "x"));
  ASSERT_TRUE(wg_.Recv());
  ASSERT_TRUE(wg_.Recv());
  // Existing sessions go on working at the cap. Its arrival also shows that the datagrams for 3
  // and 4 have been handled.
  relay_.Reply(Data(1, "still"));
  auto still = wg_.Recv();
  ASSERT_TRUE(still);
  EXPECT_EQ(still->data, "still");
  EXPECT_EQ(shim_->Stats().Sessions, 2u);
  EXPECT_EQ(shim_->Stats().Drops, 2u);
  EXPECT_EQ(CountLog("relay shim: session 3: 2 sessions open, no more are taken"), 1u);
  EXPECT_EQ(Logs().size(), 2u);  // registered, and the cap once
}

// Batched calls the system lacks.
class NoBatch : public BatchRW {
 public:
  // Nothing done and ENOSYS tells the shim that batching is unavailable, so it must change to
  // single calls instead of failing.
  BatchResult ReadBatch(std::span<mmsghdr>, int) override { return {0, ENOSYS}; }
  BatchResult WriteBatch(std::span<mmsghdr>, int) override { return {0, ENOSYS}; }
};

TEST_F(RelayShim, FallsBackToOneDatagramPerCall) {
  ShimConfig c = Config();
  c.NewBatchRW = [](const UdpSocket&) { return std::make_unique<NoBatch>(); };
  Start(std::move(c));
  Register();
  relay_.Reply(Data(2, "in"));
  auto in = wg_.Recv();
  ASSERT_TRUE(in);
  EXPECT_EQ(in->data, "in");
  wg_.Reply("out");
  auto out = relay_.Recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, Data(2, "out"));
  // The relay reader and each session's reader find this out separately, so each logs its own
  // line.
  EXPECT_EQ(CountLog("relay shim: no recvmmsg/sendmmsg, one datagram per syscall"), 1u);
  EXPECT_EQ(CountLog("relay shim: session 2: no recvmmsg/sendmmsg, one datagram per syscall"), 1u);
}

TEST_F(RelayShim, BatchOfOneCarriesData) {
  ShimConfig c = Config();
  c.Batch = 1;
  Start(std::move(c));
  Register();
  relay_.Reply(Data(2, "in"));
  ASSERT_TRUE(wg_.Recv());
  wg_.Reply("out");
  auto out = relay_.Recv();
  ASSERT_TRUE(out);
  EXPECT_EQ(out->data, Data(2, "out"));
  // Just the registration line: a configured batch of one is not reported as a missing system
  // call.
  EXPECT_EQ(Logs().size(), 1u);
}

TEST_F(RelayShim, NewRefusesBadSettings) {
  struct Case {
    const char* what;
    std::function<void(ShimConfig&)> change;
    std::string want;
  } cases[] = {
      {"relay key", [](ShimConfig& c) { c.RelayPub.resize(31); },
       "relay shim: relay key: bad public key length 31"},
      {"box key", [](ShimConfig& c) { c.BoxKey = core::Secret(std::string(32, 'b')); },
       "relay shim: box key missing"},
      {"ticket", [](ShimConfig& c) { c.Ticket = Ticket(0); }, "relay shim: ticket: malformed"},
  };
  for (const auto& c : cases) {
    ShimConfig cfg = Config();
    c.change(cfg);
    auto s = Shim::New(std::move(cfg));
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().Text(), c.want) << c.what;
  }
  ShimConfig bad = Config();
  bad.Relay = "no-port";
  EXPECT_FALSE(Shim::New(std::move(bad)));
}

// Checks the default that the fixture replaces: 0x12 is 18 and 0x34 is 52.
TEST(RelayShimLoopback, LinuxLoopback) {
  LoopbackAddr a = LinuxLoopback(0x1234);
  EXPECT_EQ(a.host, "127.10.18.52");
  EXPECT_EQ(a.port, 51900);
}

}  // namespace
}  // namespace quarn::relay
