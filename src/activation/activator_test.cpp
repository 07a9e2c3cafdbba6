/*
 * Checks the profile rewrite as plain text, then runs whole activations against a fake portal
 * reached through the real HTTP client classes. The fixture joins that portal to a fake tunnel
 * whose handshake succeeds just when the profile's public key is the one the portal has bound, so
 * an activation passes only if commit and switch used the same key. Reservations live in memory,
 * or in the real store for the import test. Tests about time replace the clock in hooks() before
 * the activation starts, so no real seconds pass.
 */
#include "activation/activator.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "activation/attempt.hpp"
#include "activation/fakes_test.hpp"
#include "activation/hooks.hpp"
#include "configsig/keys.hpp"
#include "core/hooks.hpp"
#include "fakes/portal/activation.hpp"
#include "gateway/hooks.hpp"
#include "kit/kit.hpp"
#include "tunnels/store.hpp"

namespace quarn::activation {
namespace {

using namespace std::chrono_literals;
using testing::CardText;
using testing::FakeTunnel;
using testing::kCardKey;
using testing::kDeviceKey;
using testing::MemProfiles;
using testing::PublicOf;

// --- ActivatedConfig --------------------------------------------------------------

TEST(ActivatedConfig, DropsTheCardLinesAndPutsInTheDeviceKey) {
  // Mixes the forms the parser must accept: an indented card line, an upper-case section header, a
  // key line without blanks around "=", and a last line without a newline.
  const std::string body =
      "# quarn-signature: c1 k1 AAAA\n"
      "# quarn-gateway: acme\n"
      "  # quarn-card: v1\n"
      "# quarn-activation: act_x\n"
      "[INTERFACE]\n"
      "privatekey=" +
      kCardKey +
      "\n"
      "   # a comment, kept as it stands  \n"
      "Address = 10.8.0.2/32\n"
      "# quarn-card-expires: 2027-03-01T10:00:00Z\n"
      "[Peer]\n"
      "PublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=";
  // The gateway line stays because its prefix is not among the dropped ones. The indented comment
  // keeps its blanks, since trimming serves comparison alone, and the last line gains a newline.
  EXPECT_EQ(ActivatedConfig(body, kDeviceKey),
            "# quarn-gateway: acme\n"
            "[INTERFACE]\n"
            "PrivateKey = " +
                kDeviceKey +
                "\n"
                "   # a comment, kept as it stands  \n"
                "Address = 10.8.0.2/32\n"
                "[Peer]\n"
                "PublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\n");
}

TEST(ActivatedConfig, RefusesBodiesWithoutOneInterfaceKeyAndBadKeys) {
  const std::string peer = "[Peer]\nPublicKey = bAazWjG1FpkFwMSaTqLdfb04hp7n8HDELeRk6tkdyzM=\n";
  struct Case {
    const char* name;
    std::string body;
    std::string key;
  };
  // The first body counts two replacements. The next two count none, as a key under [Peer] is not
  // the interface's own. The bad device key fails before the body is read, and the blanks inside
  // the last header keep it from being taken as the interface section.
  const Case cases[] = {
      {"two keys", "[Interface]\nPrivateKey = " + kCardKey + "\nPrivateKey = x\n" + peer,
       kDeviceKey},
      {"key only under peer", "[Interface]\nAddress = 10.8.0.2/32\n" + peer + "PrivateKey = y\n",
       kDeviceKey},
      {"no key", "[Interface]\nAddress = 10.8.0.2/32\n" + peer, kDeviceKey},
      {"bad device key", "[Interface]\nPrivateKey = " + kCardKey + "\n" + peer, "not-a-key"},
      {"header with inner blanks", "[ Interface ]\nPrivateKey = " + kCardKey + "\n" + peer,
       kDeviceKey},
  };
  for (const auto& c : cases) EXPECT_FALSE(ActivatedConfig(c.body, c.key)) << c.name;
}

// --- against the fake portal ------------------------------------------------------

class Activation : public ::testing::Test {
 protected:
  Activation() {
    // The constructor body runs after all members are built, so client, tunnel and profiles are
    // ready here although they are declared further down.
    act.Portal = std::make_shared<HTTPPortal>(client);
    act.Tunnel = tunnel;
    act.Profiles = profiles;
    act.CardBody = CardText();
    // Not a usable profile, just a text that tests can recognise when the tunnel is switched back
    // to it.
    act.Conf = "card profile\n";
    act.Logf = [this](const std::string& line) {
      // Locked because Activate can run on a thread of its own, as in the attempt test.
      std::scoped_lock lock(log_mu);
      log.push_back(line);
    };
  }

  bool logged(const std::string& line) {
    std::scoped_lock lock(log_mu);
    return std::find(log.begin(), log.end(), line) != log.end();
  }
  // Bodies come in the order the portal recorded them, so an index into the result names the
  // first, second or later request to that path.
  std::vector<std::string> bodies(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : portal.Requests()) {
      if (r.path == path) out.push_back(r.body);
    }
    return out;
  }
  // The stored reservation is taken up again: no code asked for, no new start sent.
  void expectResumed() {
    auto next = act.Check(Context::Background());
    ASSERT_TRUE(next);
    EXPECT_EQ(*next, Next::NextActivate);
    EXPECT_EQ(act.Activate(Context::Background(), ""), std::nullopt);
    // Callers have sent one start themselves before this helper runs. A count of one therefore
    // shows that resuming added none.
    EXPECT_EQ(bodies("/api/activation/start").size(), 1u);
    EXPECT_TRUE(logged("resuming the open activation"));
  }
  std::string startKey(size_t i) {
    // at() throws when there are fewer starts than expected, so the test fails instead of reading
    // past the end.
    return nlohmann::json::parse(bodies("/api/activation/start").at(i))["wgPublicKey"];
  }

  testkit::TempHome home;
  Override<std::function<std::string()>> unbound{gateway::hooks().portal_interface,
                                                 [] { return std::string(); }};
  // Order matters: card and client are built from portal, so it must be declared before them and
  // is destroyed after them.
  testkit::FakePortal portal;
  testkit::FakeActivation card{portal};
  std::shared_ptr<gateway::HTTPClient> client =
      std::make_shared<gateway::HTTPClient>(portal.BaseUrl());
  std::shared_ptr<MemProfiles> profiles = std::make_shared<MemProfiles>();
  // A handshake comes only on the key the portal has bound.
  std::shared_ptr<FakeTunnel> tunnel = std::make_shared<FakeTunnel>(
      [this](const std::string& conf) { return PublicOf(conf) == card.BoundKey(); });
  Activator act;
  std::mutex log_mu;
  std::vector<std::string> log;
};

// The window's side of the profile store for one card profile.
class StoreProfiles : public Profiles {
 public:
  StoreProfiles(std::shared_ptr<tunnels::Store> store, std::string id)
      : store_(std::move(store)), id_(std::move(id)) {}
  // Dropping writes an empty key and id. Pending below reads an empty key as no reservation, so no
  // separate flag is needed.
  Status DropPending() override { return store_->SetPendingActivation(id_, "", ""); }
  Status Finish(const std::string& conf) override { return store_->FinishActivation(id_, conf); }
  std::optional<activation::Pending> Pending() override {
    auto t = store_->Get(id_);
    // The key decides, not the id: a stored key with an empty id is still a reservation, one whose
    // start has not been answered.
    if (!t || t->PendingKey.empty()) return std::nullopt;
    return activation::Pending{core::Secret(t->PendingKey), t->PendingID};
  }
  Status SavePending(const activation::Pending& p) override {
    return store_->SetPendingActivation(id_, p.PrivateKey.Reveal(), p.ActivationID);
  }

 private:
  std::shared_ptr<tunnels::Store> store_;
  std::string id_;
};

TEST_F(Activation, ImportedCardBecomesAnActivatedProfile) {
  // Must be in place before the import and VerifyCard, which need the test signer's keys to accept
  // the card.
  configsig::ScopedKeyTableForTesting keys{testsigner::TestKeys()};
  auto store = tunnels::Store::Open();
  auto [saved, imported] = store->Import(testing::SignedCard(), "Acme");
  ASSERT_TRUE(imported) << imported.error().Text();
  auto verified = configsig::VerifyCard(saved.Card);
  ASSERT_TRUE(verified) << verified.error().Text();
  // Replaces the fixture's in-memory profiles, so the reservation and the final profile pass
  // through the real store. CardBody takes the verified body, while Conf is what the store saved
  // at import and serves as the fall-back.
  act.Profiles = std::make_shared<StoreProfiles>(store, saved.ID);
  act.CardBody = verified->Body;
  act.Conf = saved.Conf;
  // With a code set the portal reports authorization "code", which makes Check return NextCode
  // below.
  card.SetCode("ABCD-1234");

  auto next = act.Check(Context::Background());
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, Next::NextCode);
  EXPECT_EQ(act.Activate(Context::Background(), "  abcd - 12 34\t"), std::nullopt);

  // The portal saw the code as typed, without blanks, in capitals.
  EXPECT_EQ(nlohmann::json::parse(bodies("/api/activation/start").at(0))["code"], "ABCD-1234");
  auto stored = store->Get(saved.ID);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Activated);
  EXPECT_TRUE(stored->PendingKey.empty());
  // Builds the expected profile from the stored private key, because the key is made during the
  // run and not known beforehand. Line for line, the rest must come from the verified card.
  EXPECT_EQ(stored->Conf, ActivatedConfig(verified->Body, tunnels::PrivateKeyValue(stored->Conf)));
  EXPECT_EQ(PublicOf(stored->Conf), card.BoundKey());
  EXPECT_EQ(stored->Conf.find("quarn-card"), std::string::npos);
  // A single entry means the first handshake succeeded and the tunnel never went back to the card.
  EXPECT_EQ(tunnel->Switches(), std::vector<std::string>{stored->Conf});
  EXPECT_TRUE(logged("activated in round 1"));
  // Activated: nothing is left to do.
  auto again = act.Check(Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Code, "already_activated");
}

TEST_F(Activation, LostStartAnswerIsStartedAgainWithTheStoredKey) {
  // The request still reaches the portal and is recorded, but the caller sees an unreachable
  // error, so it cannot know whether a reservation was made.
  card.LoseNextStartAnswer();
  auto first = act.Activate(Context::Background(), "");
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Unreachable);
  ASSERT_TRUE(profiles->stored);
  // The key was saved before the request and the id would have come with the answer, so just the
  // key is there.
  EXPECT_TRUE(profiles->stored->ActivationID.empty());
  EXPECT_TRUE(tunnel->Switches().empty());

  // With an empty stored id, reserve skips the status question and sends a second start. Equal
  // public keys in both requests prove that the stored key was reused.
  EXPECT_EQ(act.Activate(Context::Background(), ""), std::nullopt);
  ASSERT_EQ(bodies("/api/activation/start").size(), 2u);
  EXPECT_EQ(startKey(0), startKey(1));
  ASSERT_TRUE(profiles->finished);
  EXPECT_EQ(PublicOf(*profiles->finished), startKey(0));
}

TEST_F(Activation, OpenReservationIsResumedWithoutANewStart) {
  // Makes the reservation directly through the client, as an interrupted earlier run would have
  // left it. This is the one start that expectResumed counts.
  auto id = client->ActivationStart(Context::Background(), *configsig::PublicKey(kDeviceKey), "");
  ASSERT_TRUE(id);
  profiles->stored = Pending{core::Secret(kDeviceKey), *id};
  card.SetCode("ABCD-1234");  // a resumed reservation needs no code

  expectResumed();
  EXPECT_EQ(card.BoundKey(), *configsig::PublicKey(kDeviceKey));
  EXPECT_EQ(profiles->finished, ActivatedConfig(CardText(), kDeviceKey));
}

TEST_F(Activation, CommittedButNotSwitchedIsResumed) {
  // A first attempt whose handshake never came: the portal bound the key anyway.
  act.Tunnel = std::make_shared<FakeTunnel>([](const std::string&) { return false; });
  // One round is enough to bind the key and fail the handshake; more would just repeat the commit.
  act.Rounds = 1;
  ASSERT_EQ(act.Activate(Context::Background(), "")->Code, "switch_failed");
  ASSERT_FALSE(card.BoundKey().empty());

  act.Tunnel = tunnel;
  // The portal now reports a device key and no open card, so the resume rests on that state and
  // not on a matching pending id. The commit is sent again, and this tunnel gives a handshake
  // because the bound key is the stored one.
  expectResumed();
}

TEST_F(Activation, CommitAnswers) {
  struct Case {
    int status;
    std::string code;
    std::optional<std::string> result;  // none: activated
    bool dropped;
  };
  // The first two codes end the activation before any switch and drop the key. With "oops" the
  // fake has bound the key despite its error answer, so the handshake succeeds and the result is
  // none.
  const Case cases[] = {
      {409, "stale", "stale", true},
      {410, "card_expired", "card_expired", true},
      // Any other answer still leads to the switch, and the handshake decides.
      {500, "oops", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Each case gets its own portal, profiles and tunnel, since a bound key or a stored
    // reservation from one case would change the path of the next.
    testkit::FakePortal p;
    testkit::FakeActivation fake(p);
    fake.SetCommitError(c.status, c.code);
    auto mem = std::make_shared<MemProfiles>();
    auto t = std::make_shared<FakeTunnel>(
        [&](const std::string& conf) { return PublicOf(conf) == fake.BoundKey(); });
    // The copy keeps the fixture's Logf, so its lines land in the shared log that is searched
    // after the loop.
    Activator a = act;
    a.Portal = std::make_shared<HTTPPortal>(std::make_shared<gateway::HTTPClient>(p.BaseUrl()));
    a.Profiles = mem;
    a.Tunnel = t;
    auto got = a.Activate(Context::Background(), "");
    EXPECT_EQ(got ? std::optional(got->Code) : std::nullopt, c.result);
    EXPECT_EQ(mem->drops, c.dropped ? 1 : 0);
    EXPECT_EQ(t->Switches().size(), c.result ? 0u : 1u);
  }
  EXPECT_TRUE(logged("commit answered oops"));
}

TEST_F(Activation, NoHandshakeInThreeRoundsSwitchesBackEachTime) {
  act.Tunnel = std::make_shared<FakeTunnel>([](const std::string&) { return false; });
  auto got = act.Activate(Context::Background(), "");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code, "switch_failed");
  EXPECT_FALSE(got->Unreachable);
  auto switches = std::static_pointer_cast<FakeTunnel>(act.Tunnel)->Switches();
  // Three rounds of two switches each: to the device profile, then back to the card. Even indexes
  // hold the former and odd ones the latter. Rounds is left at 0, so this also covers the default
  // of three.
  ASSERT_EQ(switches.size(), 6u);
  const std::string device = *ActivatedConfig(CardText(), profiles->stored->PrivateKey.Reveal());
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(switches[i], i % 2 == 0 ? device : act.Conf) << i;
  // The commit is repeated in each round, not just sent once before the first switch.
  EXPECT_EQ(portal.Count("POST", "/api/activation/commit"), 3u);
  EXPECT_TRUE(logged("no handshake on the device key (round 3); back to the card"));
  EXPECT_FALSE(profiles->finished);
  // The reservation stays for the next attempt.
  EXPECT_TRUE(profiles->stored);
}

TEST_F(Activation, FailuresBeforeTheSwitch) {
  // A card body that cannot make a device profile: nothing is sent.
  act.CardBody = "[Interface]\nPrivateKey = " + kCardKey + "\nPrivateKey = " + kCardKey + "\n";
  EXPECT_EQ(act.Activate(Context::Background(), "")->Code, "bad_profile");
  EXPECT_EQ(profiles->drops, 1);
  EXPECT_EQ(portal.Count("POST", "/api/activation/start"), 0u);

  // The new key cannot be stored: nothing is sent either.
  act.CardBody = CardText();
  // Makes both saving and dropping fail with "disk full". The earlier drop left nothing stored, so
  // reserve has to make and save a new key, and stops there.
  profiles->fail_saves = true;
  EXPECT_EQ(act.Activate(Context::Background(), "")->Code, "bad_profile");
  EXPECT_TRUE(logged("storing the new key failed: disk full"));
  EXPECT_EQ(portal.Count("POST", "/api/activation/start"), 0u);

  // "bad_key" from the portal drops the reservation; other refusals keep it.
  profiles->fail_saves = false;
  card.SetCode("ABCD-1234");
  // The portal refuses the code, but the key itself is fine and stays stored for the next try.
  EXPECT_EQ(act.Activate(Context::Background(), "wrong")->Code, "invalid");
  EXPECT_TRUE(profiles->stored);
  // A fixed reply takes the place of the fake's own answer and stays in force for the later
  // activation below as well.
  portal.Reply("POST", "/api/activation/start", 400, R"({"error":"bad_key"})");
  EXPECT_EQ(act.Activate(Context::Background(), "ABCD-1234")->Code, "bad_key");
  EXPECT_FALSE(profiles->stored);
  EXPECT_TRUE(tunnel->Switches().empty());

  // A reservation that cannot be dropped is tried again next time: the log says why.
  ASSERT_TRUE(profiles->SavePending({core::Secret(kDeviceKey), ""}));
  // Set after the seeding above, which needs a working save. As a key is already stored, reserve
  // reaches the portal without saving first, gets "bad_key", and then fails to drop.
  profiles->fail_saves = true;
  EXPECT_EQ(act.Activate(Context::Background(), "ABCD-1234")->Code, "bad_key");
  EXPECT_TRUE(profiles->stored);
  EXPECT_TRUE(logged("dropping the pending key failed: disk full"));
}

TEST_F(Activation, CheckDecides) {
  struct Case {
    const char* status;
    std::optional<std::string> stored_id;  // a stored reservation with this id
    std::variant<Next, std::string> want;
  };
  // An id of "" is a stored key without an answer, nullopt no reservation at all. The difference
  // shows with keyOrigin "device": the former still has a switch to do, the latter is finished.
  // For an open card the ids must be equal, so "a1" against "a2" or "" asks for the code. An
  // expired card is refused before the code is considered.
  const Case cases[] = {
      {R"({"card":true,"state":"expired","authorization":"code"})", std::nullopt, "card_expired"},
      {R"({"card":true,"authorization":"code","pending":{"activationId":"a1"}})", "a1",
       Next::NextActivate},
      {R"({"card":true,"authorization":"code","pending":{"activationId":"a1"}})", "a2",
       Next::NextCode},
      {R"({"card":true,"authorization":"code","pending":{"activationId":"a1"}})", "",
       Next::NextCode},
      {R"({"card":true,"authorization":"none"})", std::nullopt, Next::NextActivate},
      {R"({"card":false,"keyOrigin":"device"})", "", Next::NextActivate},
      {R"({"card":false,"keyOrigin":"device"})", std::nullopt, "already_activated"},
      {R"({"card":false,"keyOrigin":"card"})", "a1", "already_activated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    portal.Reply("GET", "/api/activation/status", 200, c.status);
    // The profiles object is shared by all cases, so a reservation from the one before must be
    // cleared.
    profiles->stored.reset();
    if (c.stored_id) profiles->stored = Pending{core::Secret(kDeviceKey), *c.stored_id};
    auto got = act.Check(Context::Background());
    if (std::holds_alternative<Next>(c.want)) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(*got, std::get<Next>(c.want));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Code, std::get<std::string>(c.want));
    }
  }
}

TEST_F(Activation, CheckAsksAgainForTwentySecondsWhileUnreachable) {
  auto clock = std::make_shared<core::ManualClock>();
  Override<std::shared_ptr<core::Clock>> virtual_time{hooks().clock, clock};
  // A web page in place of JSON counts as unreachable even with status 200, as when a proxy
  // answers for the portal.
  portal.Reply("GET", "/api/activation/status", 200, "<html>proxy</html>", "text/html");
  auto got = act.Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Unreachable);
  // Tries at 0, 1, ... 21 s: the first one that fails after the 20-second mark ends it.
  EXPECT_EQ(portal.Count("GET", "/api/activation/status"), 22u);
  // One pause lies between two tries, so 22 tries give 21 pauses, each of the default second
  // because Poll is unset.
  EXPECT_EQ(clock->Sleeps(), std::vector<core::Clock::Duration>(21, 1s));

  // Any other error ends it at once.
  portal.Server().ClearRequests();
  portal.Reply("GET", "/api/activation/status", 503, R"({"error":"maintenance"})");
  got = act.Check(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Code, "maintenance");
  EXPECT_EQ(portal.Count("GET", "/api/activation/status"), 1u);
  EXPECT_EQ(clock->Sleeps().size(), 21u);

  // An ended context ends the wait with an unreachable error of its own.
  portal.Reply("GET", "/api/activation/status", 200, "<html>proxy</html>", "text/html");
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  got = act.Check(ended);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Unreachable);
  // Still 21: Check sees the ended context after the failed try and returns before it would pause.
  EXPECT_EQ(clock->Sleeps().size(), 21u);
}

TEST_F(Activation, AttemptEndsAfterSixHundredSeconds) {
  auto clock = std::make_shared<testing::SteppedClock>();
  Override<std::shared_ptr<core::Clock>> virtual_time{hooks().clock, clock};
  // No handshake ever comes, and each wait lasts until the attempt ends.
  auto silent = std::make_shared<FakeTunnel>([](const std::string&) { return false; });
  silent->HoldHandshakes();
  act.Tunnel = silent;
  // Far longer than the attempt's 600 s, so the handshake wait cannot be what ends the run.
  act.HandshakeWithin = 24h;

  Attempt attempt(Context::Background());
  std::optional<CallError> got;
  std::thread run([&] { got = act.Activate(attempt.Ctx(), ""); });
  ASSERT_TRUE(testkit::Eventually([&] { return silent->Switches().size() == 1; }));
  // The attempt's watcher must be asleep before the clock moves; otherwise it would start its wait
  // from the later time and the 599 s and 600 s marks would not line up.
  ASSERT_TRUE(testkit::Eventually([&] { return clock->Sleepers() == 1; }));
  // One second short of the limit the context must still be open; the next step reaches exactly
  // 600 s.
  clock->Advance(599s);
  EXPECT_FALSE(attempt.Ctx().Done());
  clock->Advance(1s);
  // The thread writes got, so it is read after the join.
  run.join();
  EXPECT_TRUE(attempt.TimedOut());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Code, "switch_failed");
  // Cut short in its first round: the switch back no longer runs once the attempt ended.
  EXPECT_EQ(silent->Switches().size(), 1u);
  EXPECT_EQ(portal.Count("POST", "/api/activation/commit"), 1u);
}

TEST_F(Activation, AttemptEndsWithItsParentAndNotBefore) {
  auto clock = std::make_shared<testing::SteppedClock>();
  Override<std::shared_ptr<core::Clock>> virtual_time{hooks().clock, clock};
  Context dialog = Context::Background().WithCancel();
  {
    // The inner scope destroys the attempt while the parent context and the stepped clock still
    // exist.
    Attempt attempt(dialog);
    ASSERT_TRUE(testkit::Eventually([&] { return clock->Sleepers() == 1; }));
    EXPECT_FALSE(attempt.Ctx().Done());
    dialog.Cancel();
    // The parent's end shows in the child context at once. The watcher wakes on its own thread, so
    // its leaving the clock is awaited below.
    EXPECT_TRUE(attempt.Ctx().Done());
    ASSERT_TRUE(testkit::Eventually([&] { return clock->Sleepers() == 0; }));
    EXPECT_FALSE(attempt.TimedOut());
  }
  // Ending the attempt itself stops its watcher too.
  { Attempt closed(Context::Background()); }
  // Checked without waiting: the watcher must be gone by the time the destructor returns.
  EXPECT_EQ(clock->Sleepers(), 0);
}

TEST_F(Activation, ReplacementCardActivatesOnANewDevice) {
  configsig::ScopedKeyTableForTesting keys{testsigner::TestKeys()};
  const std::string new_card_key = "eKxnlZFupkNwByET4zGGWlizPHrpAuqxk7nIn90e/ko=";
  // From here the portal can hand out a card with another card key in exchange for the one-time
  // code 246810.
  card.SetReplacement(testing::SignedCard(new_card_key), "246810");
  ASSERT_EQ(act.Activate(Context::Background(), ""), std::nullopt);
  // Kept for the comparison at the end, because the second activation overwrites the bound key.
  const std::string old_device = card.BoundKey();

  auto offer = client->ActivationStatus(Context::Background());
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->ReplaceMethods(), std::vector<std::string>{"totp"});
  // A wrong code is refused with "invalid" and must not use up the offer: the right code still
  // works straight after.
  auto refused =
      client->ActivationReplace(Context::Background(), {{"method", "totp"}, {"code", "1"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code, "invalid");
  auto replaced =
      client->ActivationReplace(Context::Background(), {{"method", "totp"}, {"code", "246810"}});
  ASSERT_TRUE(replaced);
  auto verified = configsig::VerifyCard(replaced->Card);
  ASSERT_TRUE(verified) << verified.error().Text();

  // The new device activates the new card with a key of its own.
  auto other = std::make_shared<MemProfiles>();
  auto other_tunnel = std::make_shared<FakeTunnel>(
      [this](const std::string& conf) { return PublicOf(conf) == card.BoundKey(); });
  // The copy still talks to the same portal, but the empty profiles force reserve to make a new
  // key, and the separate tunnel keeps this device's switches apart from the first one's.
  Activator next = act;
  next.Profiles = other;
  next.Tunnel = other_tunnel;
  next.CardBody = verified->Body;
  auto check = next.Check(Context::Background());
  ASSERT_TRUE(check);
  EXPECT_EQ(*check, Next::NextActivate);
  EXPECT_EQ(next.Activate(Context::Background(), ""), std::nullopt);
  ASSERT_TRUE(other->finished);
  // Shows that the portal now has the second device's key bound, not the first one's, and that the
  // stored profile carries the matching private key along with the card's address.
  EXPECT_NE(card.BoundKey(), old_device);
  EXPECT_EQ(PublicOf(*other->finished), card.BoundKey());
  EXPECT_NE(other->finished->find("Address = 10.8.0.2/32"), std::string::npos);
}

}  // namespace
}  // namespace quarn::activation
