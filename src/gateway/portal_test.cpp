/*
 * Checks the portal client over real HTTP against an in-process fake server, and the decoders and
 * record accessors directly on literal JSON. A networked test scripts an answer for a method and
 * path, makes the client call, then inspects the returned value and the requests the fake
 * recorded. The fixture replaces the interface hook so that the client can reach loopback; the
 * binding test leaves the fixture out because it sets that hook itself. Scripted answers and
 * recorded requests stay in the fake for a whole test, so tests that loop or count must replace or
 * clear them between steps.
 */
#include "gateway/portal.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/hooks.hpp"
#include "fakes/portal/fake_portal.hpp"
#include "gateway/hooks.hpp"

namespace quarn::gateway {
namespace {

using namespace std::chrono_literals;

// Member order matters: the hook is replaced before the client exists, and client_ takes its
// address from portal_, so portal_ has to be constructed first. Destruction runs the other way
// round, which keeps the hook replaced until client and server are gone.
class PortalClientTest : public ::testing::Test {
 protected:
  // Loopback fakes have no tunnel interface to bind to.
  Override<std::function<std::string()>> unbound_{hooks().portal_interface,
                                                  [] { return std::string(); }};
  testkit::FakePortal portal_;
  HTTPClient client_{portal_.BaseUrl()};
};

TEST(PortalBase, TrailingSlashIsNormalised) {
  EXPECT_EQ(HTTPClient("http://10.8.0.1:8090").Base(), "http://10.8.0.1:8090/");
  EXPECT_EQ(HTTPClient("http://10.8.0.1:8090/").Base(), "http://10.8.0.1:8090/");
}

// Only the reclaim answer is scripted here; the status and enrolment calls rely on what the fake
// answers by itself.
TEST_F(PortalClientTest, RequestsCarryTheFixedHeadersAndSortedCompactBodies) {
  portal_.Reply("POST", "/api/mfa/reclaim/start", 200,
                R"({"reclaimId":"r1","template":"t","signatureLine":"s","expiresInSec":90})");
  portal_.SetEnrolled(false);
  ASSERT_TRUE(client_.Status(Context::Background()).has_value());
  ASSERT_TRUE(client_.EnrollStart(Context::Background(), "").has_value());
  auto ticket = client_.ReclaimStart(Context::Background(), "PUBKEY", "111222");
  ASSERT_TRUE(ticket.has_value());
  EXPECT_EQ(ticket->ReclaimID, "r1");
  EXPECT_EQ(ticket->ExpiresInSec, 90);

  auto reqs = portal_.Requests();
  // Stops the test before the indexing below could run past the end of the list.
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.Header("Accept"), "application/json") << r.path;
    EXPECT_EQ(r.Header("X-Quarn-Platform"), "linux") << r.path;
  }
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/mfa/status");
  // A GET goes out without a body, so it must not announce a content type either.
  EXPECT_EQ(reqs[0].Header("Content-Type"), "");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].path, "/api/mfa/enroll/start");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  // An empty enrolment code is left out of the body instead of being sent as an empty string, but
  // the POST still carries a JSON object.
  EXPECT_EQ(reqs[1].body, "{}");
  // Fields is a std::map, so keys come out in byte order whatever order the client adds them in:
  // "code" before "wgPublicKey", with no spaces.
  EXPECT_EQ(reqs[2].body, R"({"code":"111222","wgPublicKey":"PUBKEY"})");
}

TEST_F(PortalClientTest, EveryCallUsesItsOwnPathAndBody) {
  // One row per call: the request expected on the wire, the answer to give, and a closure that
  // makes the call and tells whether it succeeded. An empty body marks a request sent without one.
  struct Case {
    std::string method, path, answer, body;
    std::function<bool()> call;
  };
  const auto bg = Context::Background();
  // Listed as method, username, password; the replace row expects method, password, username,
  // since the map sorts its keys.
  Fields directory{{"method", "directory"}, {"username", "ann"}, {"password", "pw"}};
  std::vector<Case> cases = {
      {"POST", "/api/mfa/enroll/start", R"({"secret":"S"})", R"({"enrollCode":"E1"})",
       [&] { return client_.EnrollStart(bg, "E1").has_value(); }},
      {"POST", "/api/mfa/enroll/finish", R"({"recoveryCodes":["a"]})", R"({"code":"1"})",
       [&] { return client_.EnrollFinish(bg, "1").has_value(); }},
      {"POST", "/api/mfa/verify", R"({"method":"totp"})", R"({"code":"2"})",
       [&] { return client_.Verify(bg, "2").has_value(); }},
      {"GET", "/api/mfa/reclaim", R"({"reclaimId":"r"})", "",
       [&] { return client_.ReclaimPending(bg).has_value(); }},
      {"POST", "/api/mfa/reclaim/commit", R"({})", R"({"reclaimId":"r"})",
       [&] { return client_.ReclaimCommit(bg, "r").has_value(); }},
      {"POST", "/api/mfa/session/end", R"({})", "{}",
       [&] { return client_.EndSession(bg).has_value(); }},
      {"POST", "/api/mfa/device/challenge", R"({"challengeId":"c","nonce":"n"})",
       R"({"purpose":"presence"})",
       [&] { return client_.DeviceChallenge(bg, "presence").has_value(); }},
      {"POST", "/api/presence/register", R"({})", R"({"a":"1","b":"2"})",
       [&] {
         // Given b first to show that the caller's order does not reach the wire.
         return client_.PresenceRegister(bg, {{"b", "2"}, {"a", "1"}}).has_value();
       }},
      {"POST", "/api/presence/prove", R"({"ok":true})", R"({"keyId":"k"})",
       [&] {
         return client_.PresenceProve(bg, {{"keyId", "k"}}).has_value();
       }},
      {"GET", "/api/activation/status", R"({"card":true,"state":"expired"})", "",
       [&] { return client_.ActivationStatus(bg).has_value(); }},
      {"POST", "/api/activation/start", R"({"activationId":"A1"})", R"({"wgPublicKey":"K"})",
       [&] {
         // The empty code is dropped from the body, which leaves wgPublicKey alone. The row also
         // checks the id itself, since this call unwraps it from the answer object.
         auto id = client_.ActivationStart(bg, "K", "");
         return id.has_value() && *id == "A1";
       }},
      {"POST", "/api/activation/commit", R"({})", R"({"activationId":"A1"})",
       [&] { return client_.ActivationCommit(bg, "A1").has_value(); }},
      {"POST", "/api/activation/replace",
       R"({"card":"[Interface]","fileName":"x.conf","expiresAt":"2030-01-02T03:04:05Z"})",
       R"({"method":"directory","password":"pw","username":"ann"})",
       [&] { return client_.ActivationReplace(bg, directory).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Without this the count below would include the requests of earlier rows.
    portal_.Server().ClearRequests();
    portal_.Reply(c.method, c.path, 200, c.answer);
    EXPECT_TRUE(c.call());
    auto reqs = portal_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.body);
    // The session end has no fields yet sends "{}", so it counts as having a body and needs the
    // content type; only the GET rows expect none.
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.body.empty() ? "" : "application/json");
  }
}

// User-typed text can hold bytes that are not UTF-8, which JSON cannot carry. The request must
// still be sent, with those bytes replaced, and not fail or throw.
TEST_F(PortalClientTest, TypedTextWithInvalidUtf8StillMakesAJsonBody) {
  portal_.Reply("POST", "/api/activation/replace", 200, R"({"card":"[Interface]"})");
  auto card = client_.ActivationReplace(
      Context::Background(),
      {{"method", "directory"}, {"username", "ann<&>"}, {"password", std::string("p\xff\xfe")}});
  ASSERT_TRUE(card.has_value());
  auto reqs = portal_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Parsing the recorded body proves that it is valid JSON; comparing parsed values leaves open
  // how the writer escapes "<", "&" and ">".
  auto sent = nlohmann::json::parse(reqs[0].body);
  EXPECT_EQ(sent["username"], "ann<&>");
  // Each bad byte becomes its own U+FFFD: two bytes in, two replacement characters out.
  EXPECT_EQ(sent["password"], "p\uFFFD\uFFFD");
}

// Separates a portal that refused, which gives a code, from one that gave no usable answer. Any
// status outside 2xx takes the error path, including the 302 row.
TEST_F(PortalClientTest, ErrorAnswersDecodeToCodes) {
  struct Case {
    int status;
    std::string body, content_type;
    // When this is true, the code and retry_after columns are not compared.
    bool unreachable;
    std::string code;
    std::optional<int64_t> retry_after;
  };
  // Fractions of retryAfter are dropped, so 12.7 gives 12 and 5000000000.9 gives 5000000000;
  // 4294967296 is 2^32 and would be lost in 32 bits. A JSON object with a missing or empty "error"
  // is still an answer and gives "http_502" or "http_403". A field of the wrong type, such as
  // "error":7, spoils the whole answer and makes it unreachable.
  const std::vector<Case> cases = {
      {429, R"({"error":"rate_limited","retryAfter":12.7})", "application/json", false,
       "rate_limited", 12},
      {401, R"({"error":"invalid","retryAfter":3})", "application/json", false, "invalid", 3},
      {429, R"({"error":"slow","retryAfter":4294967296})", "application/json", false, "slow",
       4294967296},
      {429, "{\"error\":\"caf\xE9\",\"retryAfter\":5000000000.9}", "application/json", false,
       "caf\xEF\xBF\xBD", 5000000000},
      {502, "{}", "application/json", false, "http_502", std::nullopt},
      {403, R"({"error":""})", "application/json", false, "http_403", std::nullopt},
      {502, "<html><body>Bad gateway</body></html>", "text/html", true, "", std::nullopt},
      {500, "", "text/plain", true, "", std::nullopt},
      {400, R"({"error":7})", "application/json", true, "", std::nullopt},
      {400, R"({"error":"x","retryAfter":"soon"})", "application/json", true, "", std::nullopt},
      {302, R"({"error":"moved"})", "application/json", false, "moved", std::nullopt},
      // Success answers that cannot be used.
      {204, "", "application/json", true, "", std::nullopt},
      {200, "not json", "text/plain", true, "", std::nullopt},
      {200, R"({"method":5})", "application/json", true, "", std::nullopt},
      {200, R"({"expiresAt":"tomorrow"})", "application/json", true, "", std::nullopt},
      {200, R"(["method"])", "application/json", true, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    portal_.Reply("POST", "/api/mfa/verify", c.status, c.body, c.content_type);
    // The same call serves both halves of the table: the 2xx rows have to fail while decoding
    // Verified, the others while decoding the error object.
    auto got = client_.Verify(Context::Background(), "123456");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Unreachable, c.unreachable);
    if (c.unreachable) {
      EXPECT_EQ(got.error().Text(), "portal unreachable");
      continue;
    }
    EXPECT_EQ(got.error().Code, c.code);
    EXPECT_EQ(got.error().RetryAfter, c.retry_after);
    EXPECT_EQ(got.error().Text(), "portal error: " + c.code);
    // The record survives as the payload of a package-crossing Error.
    const quarn::Error wrapped = got.error().ToError();
    // The pointer refers to the payload held by wrapped, so wrapped must outlive it; the null
    // check has to come before the read of Code.
    const CallError* payload = wrapped.As<CallError>();
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->Code, c.code);
  }
}

// Status has no error channel, so an error answer, a redirect and a malformed success all collapse
// into none. The 302 row carries a body that would decode, which shows that the status code is
// judged too. A retryAfter of 1.5 fails here, although an error answer would accept it and drop
// the fraction.
TEST_F(PortalClientTest, StatusGivesNoneOnAnyFailure) {
  const std::vector<std::pair<int, std::string>> cases = {
      {500, R"({"error":"boom"})"},   {200, R"({"required":true,"retryAfter":1.5})"},
      {200, "<html></html>"},         {204, ""},
      {302, R"({"required":false})"},
  };
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(body);
    portal_.Reply("GET", "/api/mfa/status", status, body);
    EXPECT_FALSE(client_.Status(Context::Background()).has_value());
  }
  // A whole number in the same field decodes, so the 1.5 row above failed because of its fraction.
  portal_.Reply("GET", "/api/mfa/status", 200, R"({"required":true,"retryAfter":2})");
  auto st = client_.Status(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->RetryAfter, 2);
}

// Lenient about bytes, not about types: invalid UTF-8 is replaced and the rest of the answer is
// kept.
TEST_F(PortalClientTest, AnswersAreReadLeniently) {
  // A Latin-1 device label is not UTF-8; the answer still counts, the byte reads as U+FFFD.
  portal_.Reply("GET", "/api/mfa/status", 200,
                "{\"required\":true,\"deviceLabel\":\"Caf\xE9 PC\",\"retryAfter\":4294967296}");
  auto st = client_.Status(Context::Background());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->DeviceLabel, "Caf\xEF\xBF\xBD PC");
  // 2^32 does not fit in 32 bits, so a narrower field anywhere on the way would show up here.
  EXPECT_EQ(st->RetryAfter, 4294967296);
  portal_.Reply("POST", "/api/mfa/reclaim/start", 200,
                "{\"reclaimId\":\"r\xFF\",\"expiresInSec\":99999999999}");
  auto ticket = client_.ReclaimStart(Context::Background(), "key", "123456");
  ASSERT_TRUE(ticket.has_value());
  // Identifiers get the same replacement as labels, so the client holds the replaced text and not
  // the raw byte.
  EXPECT_EQ(ticket->ReclaimID, "r\xEF\xBF\xBD");
  EXPECT_EQ(ticket->ExpiresInSec, 99999999999);
}

// A 200 of the right shape is not enough when the value the caller needs is empty; such an answer
// is reported like no answer at all.
TEST_F(PortalClientTest, AnswersThatDecodeButCarryNothingAreUnreachable) {
  portal_.Reply("POST", "/api/activation/start", 200, R"({"activationId":""})");
  auto id = client_.ActivationStart(Context::Background(), "K", "C");
  ASSERT_FALSE(id.has_value());
  EXPECT_TRUE(id.error().Unreachable);

  // The file name is filled in, so the empty card alone must cause the failure.
  portal_.Reply("POST", "/api/activation/replace", 200, R"({"card":"","fileName":"a"})");
  auto card = client_.ActivationReplace(Context::Background(), {{"method", "totp"}});
  ASSERT_FALSE(card.has_value());
  EXPECT_TRUE(card.error().Unreachable);

  // An empty 204 does not confirm a session end.
  portal_.Reply("POST", "/api/mfa/session/end", 204, "");
  EXPECT_FALSE(client_.EndSession(Context::Background()).has_value());
}

TEST_F(PortalClientTest, RedirectsAreNeverFollowed) {
  // A handler is needed here because the answer must carry a Location header along with its JSON
  // body.
  portal_.Server().Handle("POST", "/api/mfa/verify",
                          [](const httplib::Request&, httplib::Response& res) {
                            res.status = 302;
                            res.set_header("Location", "/elsewhere");
                            res.set_content(R"({"error":"moved_here"})", "application/json");
                          });
  // The target is scripted for both methods because an HTTP client that follows a 302 may repeat
  // the POST or switch to GET. Either would then succeed and be counted below.
  portal_.Reply("POST", "/elsewhere", 200, R"({"method":"totp"})");
  portal_.Reply("GET", "/elsewhere", 200, R"({"method":"totp"})");
  auto got = client_.Verify(Context::Background(), "123456");
  ASSERT_FALSE(got.has_value());
  // The redirect's own body is decoded as an error answer, so its code reaches the caller.
  EXPECT_EQ(got.error().Code, "moved_here");
  EXPECT_EQ(portal_.Count("POST", "/elsewhere") + portal_.Count("GET", "/elsewhere"), 0u);
}

// Each TCP connection has its own client port, and the set merges repeats. Four requests giving
// four ports means that no connection was reused; with keep-alive there would be fewer.
TEST_F(PortalClientTest, OneConnectionPerRequest) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(client_.Status(Context::Background()).has_value());
  std::set<int> ports;
  for (const auto& r : portal_.Requests()) ports.insert(r.remote_port);
  EXPECT_EQ(ports.size(), 4u);
}

// Covers three limits in turn: the body size of a POST call, the same for the status call, and the
// size of the response headers.
TEST_F(PortalClientTest, BodyAndHeaderCaps) {
  // Exactly the cap still decodes; one byte more does not.
  auto padded = [](size_t total) {
    // Builds a valid object of exactly total bytes. Head is 11 bytes and tail 2, so a total of
    // 262144 takes 262131 fill characters. The total must be at least 13, or the unsigned
    // subtraction wraps.
    std::string head = R"({"method":")";
    std::string tail = R"("})";
    return head + std::string(total - head.size() - tail.size(), 'x') + tail;
  };
  // 262144 is 256 * 1024. Both bodies are well-formed JSON, so only the length can tell them
  // apart.
  portal_.Reply("POST", "/api/mfa/verify", 200, padded(262144));
  EXPECT_TRUE(client_.Verify(Context::Background(), "1").has_value());
  portal_.Reply("POST", "/api/mfa/verify", 200, padded(262145));
  auto big = client_.Verify(Context::Background(), "1");
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().Unreachable);

  portal_.Reply("GET", "/api/mfa/status", 200,
                std::string(R"({"deviceLabel":")") + std::string(300000, 'y') + "\"}");
  EXPECT_FALSE(client_.Status(Context::Background()).has_value());

  portal_.Server().Handle("POST", "/api/mfa/verify",
                          [](const httplib::Request&, httplib::Response& res) {
                            // The body is small and valid, so the failure can only come from the
                            // 17000-byte header.
                            res.set_header("X-Padding", std::string(17000, 'h'));
                            res.set_content(R"({"method":"totp"})", "application/json");
                          });
  auto headers = client_.Verify(Context::Background(), "1");
  ASSERT_FALSE(headers.has_value());
  EXPECT_TRUE(headers.error().Unreachable);
}

// A proxy would see requests meant for the tunnel, so the client must ignore the proxy variables.
// The test first proves that they take effect on a plain client, then that the portal client goes
// direct.
TEST_F(PortalClientTest, NoProxyWhateverTheEnvironmentSays) {
  testkit::FakeHttpServer proxy;
  proxy.Handle("GET", "/api/mfa/status", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"required":false})", "application/json");
  });
  // The exemption lists are unset first, since one that covers loopback would keep even the plain
  // client away from the proxy.
  testkit::ScopedEnv no1("NO_PROXY", std::nullopt);
  testkit::ScopedEnv no2("no_proxy", std::nullopt);
  testkit::ScopedEnv p1("http_proxy", proxy.BaseUrl());
  testkit::ScopedEnv p2("HTTP_PROXY", proxy.BaseUrl());
  testkit::ScopedEnv p3("all_proxy", proxy.BaseUrl());

  // Control: a client that honours the environment does reach the proxy.
  core::HttpClient plain;
  (void)plain.Do(Context::Background().WithTimeout(3s),
                 core::HttpRequest{"GET", portal_.BaseUrl() + "api/mfa/status", {}, ""});
  // Without this check, the zero count at the end would also pass if the variables had no effect
  // at all.
  ASSERT_GT(proxy.Requests().size(), 0u);
  // Both logs are cleared so that the final counts, none at the proxy and two at the portal, cover
  // the portal client alone.
  proxy.ClearRequests();
  portal_.Server().ClearRequests();

  ASSERT_TRUE(client_.Status(Context::Background()).has_value());
  ASSERT_TRUE(client_.Verify(Context::Background(), "123456").has_value());
  EXPECT_EQ(proxy.Requests().size(), 0u);
  EXPECT_EQ(portal_.Requests().size(), 2u);
}

TEST_F(PortalClientTest, DeadlinesOfASilentPortal) {
  // Shared with the handlers, which may still run after this body returns; they answer
  // only once it ends, or after a minute.
  auto release = std::make_shared<std::atomic<bool>>(false);
  // Runs on every way out of the test, including the early return of a failed ASSERT, and before
  // the fixture tears down its server, so waiting handlers are let go first.
  struct Release {
    std::shared_ptr<std::atomic<bool>> flag;
    ~Release() { *flag = true; }
  } at_end{release};
  // Captures the shared pointer by value, so the flag stays alive for as long as a handler can
  // still read it.
  auto hang = [release](const httplib::Request&, httplib::Response& res) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Polls every 10 ms, so a handler ends soon after the flag is set; the minute is only a
    // fallback.
    while (!release->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    res.set_content("{}", "application/json");
  };
  portal_.Server().Handle("GET", "/api/mfa/status", hang);
  portal_.Server().Handle("POST", "/api/mfa/verify", hang);

  // The caller's earlier deadline wins over the call's own of ten seconds.
  auto t0 = std::chrono::steady_clock::now();
  auto v = client_.Verify(Context::Background().WithTimeout(300ms), "1");
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Unreachable);
  // Wide enough for a slow machine given a 300 ms deadline, yet well below the call's own ten
  // seconds, so falling back to that limit would fail here.
  EXPECT_LT(took, 5s);

  // The status call gives up on its own after three seconds, not after the other calls'
  // ten.
  t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(client_.Status(Context::Background()).has_value());
  took = std::chrono::steady_clock::now() - t0;
  // The lower bound shows that the call really waited, with 100 ms of slack for timers; the upper
  // one lies between its own three seconds and the ten of the other calls.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 8s);
}

// Does not use the fixture, whose replaced hook would turn the binding off.
TEST(PortalBinding, ConnectionsAreBoundToTheTunnelInterface) {
  testkit::FakePortal portal;
  // Without the tunnel interface nothing is sent at all.
  {
    // Stays in force for both the construction of the client and its calls, because the block ends
    // after them.
    Override<std::function<std::string()>> iface(hooks().portal_interface,
                                                 [] { return std::string("quarn-absent0"); });
    HTTPClient client(portal.BaseUrl());
    EXPECT_FALSE(client.Status(Context::Background()).has_value());
    auto v = client.Verify(Context::Background(), "123456");
    ASSERT_FALSE(v.has_value());
    EXPECT_TRUE(v.error().Unreachable);
    // The fake is listening and reachable over loopback, so an empty log means that the calls
    // failed before anything was sent.
    EXPECT_EQ(portal.Requests().size(), 0u);
  }
  // Bound to the interface that carries the portal, the same calls go through.
  {
    // "lo" is the Linux loopback interface, which carries the traffic to the fake.
    Override<std::function<std::string()>> iface(hooks().portal_interface,
                                                 [] { return std::string("lo"); });
    HTTPClient client(portal.BaseUrl());
    EXPECT_TRUE(client.Status(Context::Background()).has_value());
    EXPECT_EQ(portal.Requests().size(), 1u);
  }
  // With both overrides out of scope the hook is back to its default, so the replaced names do not
  // leak into later tests.
  EXPECT_EQ(hooks().portal_interface(), "quarn");
}

// Feeds small status bodies through the decoder and checks the predicates together, so a change to
// one that disturbs another shows up in the same row.
TEST(PortalRecords, StatusPredicates) {
  struct Case {
    std::string body;
    bool totp, key, elsewhere, accepts, needs_code, extended, per_conn;
  };
  const std::vector<Case> cases = {
      {R"({})", false, false, false, true, true, false, false},
      {R"({"enrolled":true})", true, false, false, true, true, false, false},
      {R"({"enrolled":true,"totpEnrolled":false})", false, false, false, true, true, true, false},
      {R"({"accepts":[]})", false, false, false, false, true, true, false},
      {R"({"accepts":["recovery"]})", false, false, false, true, true, true, false},
      {R"({"accepts":["emergency"],"deviceKey":{"registered":true}})", false, true, false, false,
       true, true, false},
      {R"({"deviceKey":{"registered":false}})", false, false, false, true, true, true, false},
      {R"({"reason":"profile_in_use_elsewhere"})", false, false, true, true, true, false, false},
      {R"({"reason":"profile_in_use"})", false, false, false, true, true, false, false},
      {R"({"embeddedAuthorization":"present"})", false, false, false, true, false, true, false},
      {R"({"embeddedAuthorization":"present","enrollCodeRequired":true})", false, false, false,
       true, true, true, false},
      {R"({"enrollCodeRequired":false})", false, false, false, true, false, true, false},
      {R"({"policy":"p"})", false, false, false, true, true, true, false},
      {R"({"session":"connection"})", false, false, false, true, true, false, true},
      {R"({"session":"Connection"})", false, false, false, true, true, false, false},
      {R"({"verifyOnConnect":true})", false, false, false, true, true, false, true},
      {R"({"verifyOnConnect":false,"accepts":null})", false, false, false, true, true, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto st = DecodeStatus(c.body);
    ASSERT_TRUE(st.has_value());
    // "totpEnrolled" wins when present: enrolled true with totpEnrolled false gives false, while
    // enrolled alone gives true.
    EXPECT_EQ(st->TOTPEnrolled(), c.totp);
    // A deviceKey object is not enough; its "registered" must be true.
    EXPECT_EQ(st->KeyRegistered(), c.key);
    // The reason must match in full: "profile_in_use" does not count as
    // "profile_in_use_elsewhere".
    EXPECT_EQ(st->InUseElsewhere(), c.elsewhere);
    // A missing or null list accepts codes, but an empty one does not. ["recovery"] passes and
    // ["emergency"] does not.
    EXPECT_EQ(st->AcceptsCode(), c.accepts);
    // The default is true. An embedded authorization that is present turns it off, and an explicit
    // enrollCodeRequired overrides that either way.
    EXPECT_EQ(st->NeedsEnrollCode(), c.needs_code);
    // Presence counts, not value: an empty accepts list, a key with registered false and
    // enrollCodeRequired false all make the status extended. A reason, a session or
    // verifyOnConnect does not.
    EXPECT_EQ(st->Extended(), c.extended);
    // Either session equal to "connection", compared with case, or verifyOnConnect true is enough.
    EXPECT_EQ(st->PerConnection(), c.per_conn);
  }
}

// Unknown fields are skipped and null reads as absent, but a wrong type fails the whole record,
// even deep inside a list or nested object.
TEST(PortalRecords, StrictDecoding) {
  // Integers must be written as integers: 1e3 is refused although it equals 1000. 99999999999 fits
  // in 64 bits, while 9223372036854775808 is one past the largest int64_t and fails. Month 13 is
  // refused, and so is text after the closing brace.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"required":true,"unknown":{"x":[1,2]}})", true},
      {R"({"required":null,"expiresAt":null,"reclaim":null})", true},
      {R"({"expiresAt":"2030-01-02T03:04:05.5+02:00"})", true},
      {R"({"retryAfter":1.5})", false},
      {R"({"retryAfter":"5"})", false},
      {R"({"required":"yes"})", false},
      {R"({"expiresAt":"2030-13-02T03:04:05Z"})", false},
      {R"({"accepts":["totp",1]})", false},
      {R"({"deviceKey":{"registered":"true"}})", false},
      {R"({"reclaim":{"reclaimId":"r","expiresInSec":1e3}})", false},
      {R"({"reclaim":{"reclaimId":"r","expiresInSec":99999999999}})", true},
      {R"({"reclaim":{"reclaimId":"r","expiresInSec":9223372036854775808}})", false},
      {R"({"required":true} trailing)", false},
      {"", false},
      {"[]", false},
  };
  for (const auto& [body, ok] : cases) {
    SCOPED_TRACE(body);
    EXPECT_EQ(DecodeStatus(body).has_value(), ok);
  }
  auto st =
      DecodeStatus(R"({"expiresAt":"2030-01-01T00:00:00Z","slidingUntil":"2030-01-01T00:05:00Z",)"
                   R"("reclaim":{"reclaimId":"r9","expiresInSec":120}})");
  ASSERT_TRUE(st.has_value());
  // Both ends are present, five minutes apart, and the sliding one is chosen.
  EXPECT_EQ(st->EffectiveExpiry(), st->SlidingUntil);
  ASSERT_TRUE(st->Reclaim.has_value());
  EXPECT_EQ(st->Reclaim->ReclaimID, "r9");
  // Without a sliding end the fixed one is returned.
  EXPECT_EQ(Effective(st->ExpiresAt, std::nullopt), st->ExpiresAt);
}

TEST(PortalRecords, ActivationStatusHelpers) {
  auto a = DecodeActivationStatus(
      R"({"pending":{"activationId":"p1"},)"
      R"("replace":{"available":true,"methods":["sms","directory","totp","TOTP"]}})");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->PendingID(), "p1");
  // Unknown names are dropped and the portal's order is kept: "sms" goes, and "TOTP" goes too
  // because the match is case-sensitive.
  EXPECT_EQ(a->ReplaceMethods(), (std::vector<std::string>{"directory", "totp"}));
  auto off = DecodeActivationStatus(R"({"replace":{"available":false,"methods":["totp"]}})");
  ASSERT_TRUE(off.has_value());
  // The list names a known method, but an offer that is not available yields none.
  EXPECT_TRUE(off->ReplaceMethods().empty());
  // No pending object at all gives an empty id, so callers need not test the optional first.
  EXPECT_EQ(off->PendingID(), "");
}

}  // namespace
}  // namespace quarn::gateway
