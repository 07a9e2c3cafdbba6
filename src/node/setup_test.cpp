/*
 * Drives a live set-up server over loopback sockets while the system calls, the clock and the
 * pairing service behind it are faked, and checks exact response bodies as well as status codes.
 * The usual path is a code request, a verification that yields a session, a pairing with that
 * session and then a self-test; later tests rely on this order, because a session exists only
 * after a verified code. A second group speaks raw TCP to time, overfill or abandon requests, with
 * different 127/8 source addresses standing for different hosts. The request guard, the admission
 * rule and the argument parsers are also called directly, without sockets. Hooks are process-wide
 * state, so they are set before a server starts and outlive it.
 */
#include "node/setup.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "api/hooks.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "fakes/service/fake_service.hpp"
#include "fakes/service/order_routes.hpp"
#include "kit/http.hpp"
#include "kit/kit.hpp"
#include "node/fake_system_test.hpp"
#include "node/front_door.hpp"
#include "node/hooks.hpp"
#include "node/keys_test.hpp"

namespace quarn::node {
namespace {

using namespace std::chrono_literals;

// The same address is spelled out inside several raw JSON bodies below, so a change here has to be
// made there too; otherwise the code lookup asks for an account that requested none.
constexpr const char* kEmail = "owner@example.com";

// Status stays 0 when no HTTP response arrived at all, which lets a test tell a closed server from
// one that answered with an error.
struct Answer {
  int status = 0;
  std::string type;
  std::string body;
};

// Gives each test a running server, one account and four orders. The constructor uses EXPECT
// rather than ASSERT because a fatal gtest assertion returns from the function, which a
// constructor does not allow.
class Setup : public ::testing::Test {
 protected:
  Setup() {
    settings_.APIBaseURL = svc_.BaseUrl();
    // Without this tool the unit counts as impossible to start, so the pairing tests need it
    // present.
    sys_.tools.insert("systemctl");
    // The key texts end in a newline, as command output does. The pairing test compares the
    // registered public key with the bare kPub, so the newline has to be trimmed on the way.
    sys_.output.Set("wg genkey", {std::string(kPriv) + "\n"});
    sys_.output.Set("wg pubkey", {std::string(kPub) + "\n"});
    svc_.AddAccount(kEmail, "token-owner");
    // The four orders cover the listing rules: order-1 brings its own name, order-2 is active and
    // so not offered, and order-3 with an empty name and order-4 without a snapshot both fall back
    // to "Quarn Home".
    orders_.Add({.id = "order-1", .product_name = "Quarn Home Plus"});
    orders_.Add({.id = "order-2", .status = "active"});
    orders_.Add({.id = "order-3", .product_name = ""});
    orders_.Add({.id = "order-4", .has_snapshot = false});
    srv_ = std::make_unique<SetupServer>(settings_, svc_.BaseUrl());
    // Port 0 lets the kernel choose a free port, so test processes running side by side do not
    // collide; call() reads the chosen one back through Port().
    EXPECT_TRUE(srv_->Start("127.0.0.1:0"));
  }

  // Makes a new client, and so a new connection, for each call, which also makes it usable from
  // several threads at once. Methods other than "GET" are sent as a JSON POST.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& host = "127.0.0.1") {
    httplib::Client c(host, srv_->Port());
    c.set_read_timeout(30s);
    httplib::Result r =
        method == "GET" ? c.Get(path.c_str()) : c.Post(path.c_str(), body, "application/json");
    // A transport failure becomes the default Answer with status 0 instead of a test failure,
    // since one test expects the connection to fail.
    if (!r) return {};
    return {r->status, r->get_header_value("Content-Type"), r->body};
  }

  // Signs in with the code the fake service sent; the session id.
  std::string signIn() {
    // The code request has to come first: the fake service has no sent code for the address until
    // then, and the verification below reads it from there.
    EXPECT_EQ(call("POST", "/api/otp", R"({"email":"owner@example.com"})").status, 200);
    Answer v = call("POST", "/api/verify",
                    core::Json{{"email", kEmail}, {"otp", svc_.SentCode(kEmail)}}.dump());
    EXPECT_EQ(v.status, 200) << v.body;
    auto j = core::ParseJson(v.body);
    return j ? (*j)["session"].get<std::string>() : "";
  }

  // The order is fixed to order-1. An empty name is still sent as a field, and the pairing test
  // shows it ending up as "Quarn Box".
  static std::string pairBody(const std::string& session, const std::string& name = "") {
    return core::Json{{"session", session}, {"orderId", "order-1"}, {"name", name}}.dump();
  }

  // Members are destroyed in reverse order, so srv_ at the end goes first and its tasks stop while
  // the fakes they call still exist. orders_ is built on svc_ and must stay below it.
  testing::FakeSystem sys_;
  Override<std::function<std::string()>> device_{api::hooks().device_id, [] { return ""; }};
  fakes::FakeService svc_;
  fakes::FakeOrders orders_{svc_};
  config::Config settings_;
  std::unique_ptr<SetupServer> srv_;
};

// Inserts the text without JSON escaping, so it suits messages without quotes or backslashes. The
// trailing newline is part of the body the server sends.
std::string errorBody(const std::string& text) { return "{\"error\":\"" + text + "\"}\n"; }

TEST_F(Setup, RoutesAnswerTheirFixedTexts) {
  const std::string head = R"({"email":"owner@example.com","x":")";
  // Builds a valid body of exactly 4096 bytes: 34 bytes of head, 4060 of filler and 2 closing
  // characters. With one space added it is 4097 bytes and still valid JSON, so size alone decides
  // between 200 and 413.
  const std::string pad4096 = head + std::string(4096 - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(pad4096.size(), 4096u);
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;  // "" for the page
  };
  // The cases share one server and run in order. The padded request really sends a code to the
  // owner, so the later "000" is a wrong code rather than a missing one. Nothing here pairs, which
  // is why the self-test at the end gets 409.
  const Case cases[] = {
      {"GET", "/", "", 200, ""},
      {"GET", "/some/where", "", 200, ""},
      {"POST", "/api/otp", R"({"email":"nobody"})", 400, errorBody("invalid email")},
      {"POST", "/api/otp", "not json", 400, errorBody("invalid email")},
      {"POST", "/api/otp", R"({"email":7})", 400, errorBody("invalid email")},
      {"POST", "/api/otp", pad4096, 200, "{\"ok\":true}\n"},
      {"POST", "/api/otp", pad4096 + " ", 413, errorBody("request body too large")},
      {"POST", "/api/otp", "", 400, errorBody("invalid email")},
      {"POST", "/api/verify", R"({"email":"owner@example.com"})", 400,
       errorBody("invalid request")},
      {"POST", "/api/verify", R"({"email":"owner@example.com","otp":"000"})", 401,
       errorBody("wrong code")},
      {"POST", "/api/pair", R"({"session":"s"})", 400, errorBody("invalid request")},
      {"POST", "/api/pair", R"({"session":"nope","orderId":"order-1"})", 401,
       errorBody("session expired")},
      {"GET", "/api/selftest", "", 409, errorBody("not paired")},
  };
  for (const auto& c : cases) {
    Answer a = call(c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 40);
    if (c.answer.empty()) {
      EXPECT_EQ(a.type, "text/html; charset=utf-8");
      EXPECT_EQ(a.body, setupPage());
    } else {
      EXPECT_EQ(a.type, "application/json");
      EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
    }
  }
  // Only the well-formed code request reached the service, in English by default.
  auto sent = svc_.RequestsTo("POST", "auth/register");
  // The padded 4096-byte request is the single one that passes both the size and the e-mail
  // checks; the malformed ones must be turned away before any mail is sent.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*core::ParseJson(sent[0].body))["language"], "en");
}

TEST_F(Setup, ServiceFailuresAre502) {
  svc_.ReplyError("POST", "auth/register", 500, "error.internal");
  // The language chosen on the page has to reach the service even though the service then fails,
  // as the next check on the recorded request shows.
  EXPECT_EQ(call("POST", "/api/otp", R"({"email":"a@b.c","language":"he"})").body,
            errorBody("could not send code"));
  EXPECT_EQ((*core::ParseJson(svc_.Last("POST", "auth/register")->body))["language"], "he");

  // The verification itself succeeds here and yields a token, so the 502 below comes from the
  // second step, loading the orders with that token.
  svc_.Reply("POST", "auth/verify-otp", 200, R"({"token":"token-owner"})");
  svc_.ReplyError("GET", "vpn/orders/my", 500, "error.internal");
  Answer v = call("POST", "/api/verify", R"({"email":"a@b.c","otp":"1"})");
  EXPECT_EQ(v.status, 502);
  EXPECT_EQ(v.body, errorBody("could not load orders"));
}

TEST_F(Setup, VerifyListsTheOrdersAwaitingANode) {
  EXPECT_EQ(call("POST", "/api/otp", R"({"email":"owner@example.com"})").status, 200);
  Answer v = call("POST", "/api/verify",
                  core::Json{{"email", kEmail}, {"otp", svc_.SentCode(kEmail)}}.dump());
  ASSERT_EQ(v.status, 200) << v.body;
  auto j = core::ParseJson(v.body);
  ASSERT_TRUE(j);
  const std::string id = (*j)["session"];
  // The session id is 32 lowercase hex digits, that is 16 bytes written in hex.
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  // Compares the whole text, so key order, the service's order of orders and the final newline are
  // all fixed. The id is random and is therefore spliced in from the answer itself; order-2 is
  // absent because it is active.
  EXPECT_EQ(v.body, "{\"session\":\"" + id +
                        "\",\"orders\":[{\"id\":\"order-1\",\"name\":\"Quarn Home Plus\"},"
                        "{\"id\":\"order-3\",\"name\":\"Quarn Home\"},"
                        "{\"id\":\"order-4\",\"name\":\"Quarn Home\"}]}\n");
  // The token returned by the verification is what authorises the order request; the page gets a
  // session id and does not see the token.
  EXPECT_EQ(svc_.Last("GET", "vpn/orders/my")->Header("Authorization"), "Bearer token-owner");
}

TEST_F(Setup, PairWritesTheStateStartsTheServiceAndThenTheSelfTestAnswers) {
  const std::string session = signIn();
  Answer p = call("POST", "/api/pair", pairBody(session));
  ASSERT_EQ(p.status, 200) << p.body;
  EXPECT_EQ(p.body, "{\"ok\":true}\n");
  // Exactly one pairing code was issued, and for the order named in the request rather than for
  // the others on offer.
  EXPECT_EQ(orders_.Issued(), std::vector<std::string>{"order-1"});
  auto node = svc_.Node("node-1");
  ASSERT_TRUE(node);
  EXPECT_EQ(node->name, "Quarn Box");
  EXPECT_EQ(node->public_key, kPub);
  // Reads the state back from disk, so this proves the pairing was saved and not just remembered
  // by the server, whose own flag is checked separately.
  auto st = loadState();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->NodeID, "node-1");
  EXPECT_EQ(st->APIBaseURL, svc_.BaseUrl());
  EXPECT_TRUE(srv_->Paired());
  // The whole list is compared, so any additional command run during the pairing would fail here.
  EXPECT_EQ(sys_.Passed(),
            std::vector<std::string>{"systemctl enable --now quarn-home-node.service"});

  // The interface never listens: after 40 s the answer is "pending".
  Answer pending = call("GET", "/api/selftest");
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(pending.body, "{\"outcome\":\"pending\",\"text\":\"The box is still starting.\"}\n");
  // One entry came from the pairing and the second from the self-test, which makes sure of the
  // service again before it waits for the interface.
  EXPECT_EQ(sys_.Passed().size(), 2u);

  // Listening, the service's verdict comes back with its state.
  sys_.output.Set("wg show quarnhome dump", {std::string("priv\tpub\t51820\toff\n")});
  // The service's reasonCode "cgnat" has to come out twice: unchanged as "reason" and translated
  // into the sentence the owner reads. The diagnosis state is passed along too.
  svc_.ReplyData("POST", "vpn/home-nodes/node-1/self-test",
                 core::Json::parse(R"({"result":"blocked","diagnosis":{"state":"blocked",
                                      "reasonCode":"cgnat"}})"));
  Answer blocked = call("GET", "/api/selftest");
  EXPECT_EQ(blocked.status, 200);
  EXPECT_EQ(blocked.body,
            "{\"outcome\":\"blocked\",\"reason\":\"cgnat\",\"state\":\"blocked\",\"text\":\"Your "
            "home internet provider does not allow direct connections to your Home.\"}\n");
}

TEST_F(Setup, SessionLastsFifteenMinutes) {
  // The two ages sit on either side of the limit: at 900 s the session still works, at 901 s it is
  // gone. So the limit itself is inclusive.
  for (std::chrono::seconds age : {std::chrono::seconds(15min), 15min + 1s}) {
    const std::string session = signIn();
    // Moves the fake clock instead of waiting. It has to happen after the sign-in, since the age
    // counts from the session's creation.
    sys_.clock->Advance(age);
    Answer p = call("POST", "/api/pair", pairBody(session, "Den"));
    if (age == 15min) {
      EXPECT_EQ(p.status, 200) << p.body;
      EXPECT_EQ(svc_.Node("node-1")->name, "Den");
    } else {
      EXPECT_EQ(p.status, 401);
      EXPECT_EQ(p.body, errorBody("session expired"));
    }
    // A fresh server for the next age.
    srv_ = std::make_unique<SetupServer>(settings_, svc_.BaseUrl());
    // The pairing at 15 minutes left the previous server paired, and a paired server answers a
    // verification with 409, so the second sign-in needs this new one.
    ASSERT_TRUE(srv_->Start("127.0.0.1:0"));
    (void)core::RemoveIfExists(GetHooks().paths.StateFile());
  }
}

TEST_F(Setup, PairsOnceEvenWithConcurrentRequests) {
  const std::string session = signIn();
  // The first pairing is held while it asks for its code.
  testkit::Gate gate;
  // Incremented on the fake service's thread and read on this one, hence atomic.
  std::atomic<int> asked{0};
  // Replaces the code route with one that blocks until the gate opens. The code is made known to
  // the service before it is sent back, because the registration that follows must recognise it.
  // The 20 s limit keeps a failed test from hanging.
  svc_.Handle("POST", "vpn/home-nodes/pairing-code",
              [&](const httplib::Request&, httplib::Response& res) {
                ++asked;
                gate.Wait(20s);
                svc_.AddPairingCode("HELD-CODE");
                fakes::SendData(res, core::Json{{"code", "HELD-CODE"}, {"expiresAt", ""}});
              });
  // Runs on its own thread because the call does not return until the gate opens.
  auto first =
      std::async(std::launch::async, [&] { return call("POST", "/api/pair", pairBody(session)); });
  // Waits until the first request is inside the service. Without this the second request could
  // arrive first, become the pairing and be held at the gate itself.
  ASSERT_TRUE(testkit::Eventually([&] { return asked == 1; }));

  Answer second = call("POST", "/api/pair", pairBody(session));
  // The second request is refused at once instead of queueing behind the first; if it waited, this
  // call would hang, since the gate opens only afterwards.
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, errorBody("pairing in progress"));
  gate.Open();
  EXPECT_EQ(first.get().status, 200);
  // Checked after the first pairing finished, so it covers both requests: the refused one did not
  // ask for a code of its own.
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/register"), 1u);

  // After the pairing: the old session is gone and no new one can be made.
  EXPECT_EQ(call("POST", "/api/pair", pairBody(session)).body, errorBody("session expired"));
  // Asking for a code still works on a paired server; the refusal comes at the verification, so no
  // new session can follow.
  EXPECT_EQ(call("POST", "/api/otp", R"({"email":"owner@example.com"})").status, 200);
  Answer again = call("POST", "/api/verify",
                      core::Json{{"email", kEmail}, {"otp", svc_.SentCode(kEmail)}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, errorBody("already paired"));
  EXPECT_EQ(svc_.Count("POST", "vpn/home-nodes/register"), 1u);
}

TEST_F(Setup, AFailedPairingLeavesTheSessionForAnotherTry) {
  const std::string session = signIn();
  // Makes the first step fail, before any code exists. The same session is then reused in the next
  // two attempts, so each failure has to leave it in place and release the "in progress" mark.
  svc_.ReplyError("POST", "vpn/home-nodes/pairing-code", 500, "error.internal");
  EXPECT_EQ(call("POST", "/api/pair", pairBody(session)).body,
            errorBody("could not issue pairing code"));
  // Here the code is issued but the service does not know it, so the failure moves on to the
  // registration and gets a different message.
  svc_.ReplyData("POST", "vpn/home-nodes/pairing-code", core::Json{{"code", "UNKNOWN"}});
  Answer failed = call("POST", "/api/pair", pairBody(session));
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(failed.body.starts_with("{\"error\":\"pairing failed: ")) << failed.body;
  EXPECT_FALSE(srv_->Paired());
  // Registers "GOOD" with the service first, then has the code route hand it out; with both in
  // place the third attempt succeeds.
  svc_.AddPairingCode("GOOD");
  svc_.ReplyData("POST", "vpn/home-nodes/pairing-code", core::Json{{"code", "GOOD"}});
  EXPECT_EQ(call("POST", "/api/pair", pairBody(session)).status, 200);
}

TEST_F(Setup, NoCodeIsAskedForWhileTheStateCannotBeSaved) {
  const std::string dir = sys_.Root("etc/quarn");
  // The expected hint repeats the folder twice from one argument, so both commands in it name the
  // same path.
  const std::string fix = fmt::format(" (fix: chown root:root {0} && chmod 700 {0})", dir);
  const std::string said = "unsafe " + dir + ": mode 0777 lets group or others write in it" + fix;
  // The folder is created with 0700 and opened up by a separate chmod, because the umask would
  // strip write bits from a mode passed at creation.
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  // The command serves no page for a pairing that could not be kept.
  testing::Captured cmd = testing::capture([&] {
    return cmdSetup(settings_, {"--addr", "127.0.0.1:0"});
  });
  // The command returns by itself with code 1. Had it begun to serve, it would have blocked here,
  // and the empty output shows that no page was announced.
  EXPECT_EQ(cmd.code, 1);
  EXPECT_EQ(cmd.err, said + "\n");
  EXPECT_EQ(cmd.out, "");

  // A page already serving when the folder went wrong asks the service for nothing.
  const std::string session = signIn();
  // Drops the sign-in's own requests from the record, so the later check for an empty record
  // speaks about the pairing alone.
  svc_.ClearRequests();
  // Declared outside the capture because the lambda is run for its error output; the answer is
  // carried out by reference.
  Answer failed;
  testing::Captured told =
      testing::capture([&] { failed = call("POST", "/api/pair", pairBody(session)); });
  EXPECT_EQ(failed.status, 502);
  auto refusal = core::ParseJson(failed.body);
  ASSERT_TRUE(refusal);
  EXPECT_EQ((*refusal)["error"], "pairing failed: save state: " + said);
  EXPECT_EQ(told.err, "setup: save state: " + said + "\n");
  // The folder is checked before a code is asked for. In the other order a code would be issued,
  // and perhaps spent, for a pairing that could not be stored.
  EXPECT_TRUE(orders_.Issued().empty());
  EXPECT_TRUE(svc_.Requests().empty());
  // With the mode repaired, the same session pairs on the next try, with neither a restart nor a
  // new sign-in.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(call("POST", "/api/pair", pairBody(session)).status, 200);
}

TEST_F(Setup, StopsAboutTwoMinutesAfterPairingWithoutASelfTest) {
  // Started before the pairing on purpose: the task has to sit idle until the server is paired and
  // only then begin its countdown.
  srv_->StartShutdownTask();
  EXPECT_EQ(call("POST", "/api/pair", pairBody(signIn())).status, 200);
  EXPECT_TRUE(srv_->Wait());
  // Checks the sleeps recorded by the fake clock, not elapsed time: 120 s without a self-test
  // answer, then the 2 s pause before the stop. A self-test would have cut the first one short.
  EXPECT_EQ(sys_.clock->Sleeps(), (std::vector<core::Clock::Duration>{120s, 2s}));
  EXPECT_EQ(call("GET", "/").status, 0);  // nobody listens any more
}

TEST_F(Setup, ListensOnIPv4AndIPv6ForAPortAlone) {
  srv_ = std::make_unique<SetupServer>(settings_, svc_.BaseUrl());
  // An empty host binds both address families on one port; the two calls below use the single
  // number from Port(), so the families must agree on it even when the kernel picks it.
  ASSERT_TRUE(srv_->Start(":0"));
  EXPECT_EQ(call("GET", "/", "", "127.0.0.1").status, 200);
  EXPECT_EQ(call("GET", "/", "", "::1").status, 200);
  // The port is this server's alone.
  SetupServer second(settings_, svc_.BaseUrl());
  const std::string addr = "127.0.0.1:" + std::to_string(srv_->Port());
  auto taken = second.Start(addr);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().Text(), "listen tcp " + addr + ": Address already in use");
}

TEST(SetupArgs, OptionsAndAddresses) {
  struct Case {
    std::vector<std::string> words;
    std::string api, addr;
  };
  // An option at the end without a value leaves the default, so "--addr" alone still gives ":80".
  // In the third case the stray word "extra" is skipped without upsetting the option after it.
  const Case cases[] = {
      {{}, "", ":80"},
      {{"--addr"}, "", ":80"},
      {{"--api", " http://x/ ", "extra", "--addr", " 0.0.0.0:8080 "}, "http://x/", "0.0.0.0:8080"},
      {{"--api", "http://x/", "--addr"}, "http://x/", ":80"},
  };
  for (const auto& c : cases) {
    SetupArgs a = parseSetupArgs(c.words);
    EXPECT_EQ(a.api, c.api);
    EXPECT_EQ(a.addr, c.addr);
  }
  auto any = parseListenAddr(":80");
  ASSERT_TRUE(any);
  EXPECT_EQ(any->host, "");
  EXPECT_EQ(any->port, 80);
  // The brackets separate an IPv6 address from its port and are removed from the host.
  auto v6 = parseListenAddr("[::1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // In turn: no colon, no port, a port that is not a number, one above 65535, and several colons
  // without brackets, where the split between host and port would be ambiguous.
  for (const char* bad : {"80", ":", ":http", ":70000", "a:b:1"}) {
    EXPECT_FALSE(parseListenAddr(bad)) << bad;
  }
}

TEST(SetupCommand, ABusyAddressServesNothing) {
  testing::FakeSystem sys;
  config::Config settings;
  settings.APIBaseURL = "https://api.quarn.app/api/";
  // A port somebody else holds.
  testkit::FakeHttpServer other;
  // The other server keeps its port for the whole test, so the bind fails for certain. The empty
  // output below shows that the address is announced only once the bind has succeeded.
  testing::Captured busy = testing::capture([&] {
    return cmdSetup(settings, {"--addr", "127.0.0.1:" + std::to_string(other.Port())});
  });
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.err, "setup server: listen tcp 127.0.0.1:" + std::to_string(other.Port()) +
                          ": Address already in use\n");
  EXPECT_EQ(busy.out, "");
}

// A reinstall keeps the pairing but not the unit's enablement: set-up on a paired node
// serves no page but enables and starts the unit, and says when it cannot.
TEST(SetupCommand, PairedNodeEnablesAndStartsTheUnitInsteadOfServing) {
  const std::string enable = "systemctl enable --now quarn-home-node.service";
  // The rows differ in whether systemctl exists and whether it succeeds. In each one the "already
  // paired" line is printed first, so an owner sees that the pairing is intact even when the unit
  // fails.
  const struct {
    const char* name;
    bool systemctl;
    bool fails;
    int code;
    const char* out;
    const char* err;
  } cases[] = {
      {"started", true, false, 0,
       "already paired — setup page not needed\nnode service enabled and started\n", ""},
      {"unit fails", true, true, 1, "already paired — setup page not needed\n",
       "setup: paired, but the node service did not start: exit status 1\n"},
      {"no systemctl", false, false, 1, "already paired — setup page not needed\n",
       "setup: paired, but the node service did not start: systemctl not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeSystem sys;
    if (c.systemctl) sys.tools.insert("systemctl");
    // Sets a result for this one command line; in the "started" row the fake's default success
    // applies.
    if (c.fails) sys.run.Set(enable, {Fail(Error("exit status 1"))});
    config::Config settings;
    settings.APIBaseURL = "https://api.quarn.app/api/";
    // A saved state is what marks the machine as paired, so it has to be on disk before the
    // command runs.
    State st;
    st.NodeID = "node-9";
    st.NodeSecret = core::Secret("s");
    st.PrivateKey = core::Secret(kPriv);
    ASSERT_TRUE(saveState(st));
    // The address given is free to bind, so serving would succeed and block here. That the command
    // returns shows it took the other path.
    testing::Captured paired = testing::capture([&] {
      return cmdSetup(settings, {"--addr", "127.0.0.1:0"});
    });
    EXPECT_EQ(paired.code, c.code);
    EXPECT_EQ(paired.out, c.out);
    EXPECT_EQ(paired.err, c.err);
    // Without systemctl the command is not even attempted: the record stays empty rather than
    // holding a failed call.
    EXPECT_EQ(sys.Passed(),
              c.systemctl ? std::vector<std::string>{enable} : std::vector<std::string>{});
  }
}

TEST(SetupPage, CarriesEveryTextInBothLanguages) {
  const std::string page(setupPage());
  for (const char* id : {"id=\"step-email\"", "id=\"step-otp\"", "id=\"step-pair\"",
                         "id=\"step-done\"", "aria-live=\"polite\"", "max-width: 420px"}) {
    EXPECT_NE(page.find(id), std::string::npos) << id;
  }
  const char* keys[] = {"title",
                        "sub",
                        "email",
                        "sendCode",
                        "code",
                        "verify",
                        "license",
                        "boxName",
                        "activate",
                        "doneTitle",
                        "done",
                        "sending",
                        "sent",
                        "checking",
                        "wrongCode",
                        "pairing",
                        "pairFail",
                        "netFail",
                        "stChecking",
                        "stDirect",
                        "stRelay",
                        "stPending",
                        "stUnavailable",
                        "stFailed",
                        "noOrders",
                        "r_firewall_blocked",
                        "r_port_closed",
                        "r_cgnat",
                        "r_double_nat",
                        "r_box_behind_vpn",
                        "r_datacenter_ip",
                        "r_network_changed",
                        "r_offline",
                        "r_peer_pending",
                        "r_unknown"};
  // The page holds its English table before the Hebrew one, so this position divides the two
  // searches below.
  const size_t he = page.find("he: {");
  ASSERT_NE(he, std::string::npos);
  for (const char* key : keys) {
    // The six leading spaces tie the match to a whole key at the start of its line, so the page's
    // indentation is part of what this test fixes.
    const std::string entry = std::string("      ") + key + ": \"";
    const size_t en = page.find(entry);
    // A text found nowhere gives npos, the largest size_t, and a text present only in Hebrew gives
    // a position after `he`. Both fail this one comparison, so no separate npos check is needed.
    EXPECT_LT(en, he) << key << " in English";
    EXPECT_NE(page.find(entry, he), std::string::npos) << key << " in Hebrew";
  }
}

// A connection to the page on loopback from `from` (any of 127/8); -1 when refused.
int dialFrom(int port, const char* from = "127.0.0.1") {
  // Linux accepts any 127/8 address as the source of a loopback connection, so one machine can act
  // as many callers. The caller owns the returned descriptor, and statusOf closes it.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Limits a read to 60 s, so a server that neither answers nor closes makes a test fail rather
  // than hang.
  timeval guard{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
  sockaddr_in at{};
  // The source port stays 0 from the initialiser, so the kernel picks a free one for each
  // connection.
  at.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &at.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The status code of the answer on `fd`, read to its end; 0 when none came. Closes `fd`.
int statusOf(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    // An orderly close, a reset and the 60 s limit all end the loop alike. Bytes received before
    // that still count, so an answer followed by a reset keeps its status.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!got.starts_with("HTTP/1.1 ")) return 0;
  // Skips the 9 characters of "HTTP/1.1 "; atoi stops at the space after the number, so "HTTP/1.1
  // 408 Request Timeout" gives 408.
  return std::atoi(got.c_str() + 9);
}

// What a raw exchange got back: the status line's code, 0 when nothing came. After the
// first `at_once` bytes, the rest goes one byte every `pace`.
int rawStatus(int port, const std::string& bytes, std::chrono::milliseconds pace = 0ms,
              size_t at_once = 0, const char* from = "127.0.0.1") {
  int fd = dialFrom(port, from);
  if (fd < 0) return 0;
  // Without a pace everything goes out in a single send, whatever at_once says; the next line also
  // keeps at_once from running past the end of the bytes.
  if (pace == 0ms) at_once = bytes.size();
  at_once = std::min(at_once, bytes.size());
  // MSG_NOSIGNAL matters here: the server may refuse and close while bytes are still going out,
  // and a plain send would then raise SIGPIPE and end the test program.
  if (::send(fd, bytes.data(), at_once, MSG_NOSIGNAL) == static_cast<ssize_t>(at_once)) {
    for (size_t i = at_once; i < bytes.size(); ++i) {
      // A failed send ends the sending but not the exchange: the server has probably answered
      // already, and statusOf below still reads that answer.
      if (::send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(pace);
    }
  }
  return statusOf(fd);
}

TEST(SetupGuard, RefusesWhatThePageMustNotAnswer) {
  // The machine's own identity: the Host header must match this name, its .local form, one of
  // these addresses or loopback.
  LocalIdentity me{"homebox",
                   {*core::IpAddr::Parse("192.168.1.20"), *core::IpAddr::Parse("fe80::1")}};
  const auto lan = *core::IpAddr::Parse("192.168.1.30");
  struct Case {
    std::string head;
    std::string peer;
    int status;  // 0: answered
  };
  // Has no closing blank line, so a case can append its headers and end the block itself.
  const std::string post = "POST /api/otp HTTP/1.1\r\nHost: 192.168.1.20\r\n";
  // Some rows would break several rules at once, so the order of the checks shows too: an unknown
  // route is 404 and a wrong method 405 even though neither carries a usable body. Repeated Host
  // headers are refused even when identical.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n", "192.168.1.30", 0},
      {"GET /x?y HTTP/1.1\r\nHost: 192.168.1.20:8080\r\n\r\n", "10.1.2.3", 0},
      {"GET / HTTP/1.1\r\nHost: HomeBox.local\r\n\r\n", "169.254.3.3", 0},
      {"GET / HTTP/1.1\r\nHost: homebox\r\n\r\n", "fe80::9", 0},
      {"GET / HTTP/1.1\r\nHost: [fe80::1]:80\r\n\r\n", "fd00::2", 0},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:5\r\n\r\n", "127.0.0.1", 0},
      {"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n", "::1", 0},
      // Callers outside the home network.
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n", "203.0.113.5", 403},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n", "100.64.0.9", 403},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n", "2001:db8::1", 403},
      // A name of another site pointing here, another address, or none.
      {"GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", "192.168.1.30", 403},
      {"GET / HTTP/1.1\r\nHost: homebox.evil.example\r\n\r\n", "192.168.1.30", 403},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.21\r\n\r\n", "192.168.1.30", 403},
      {"GET / HTTP/1.1\r\n\r\n", "192.168.1.30", 403},
      // The Origin must be the page's own.
      {post + "Origin: http://192.168.1.20\r\nContent-Type: application/json\r\n\r\n",
       "192.168.1.30", 0},
      {post + "Origin: http://192.168.1.20:80\r\nContent-Type: application/json\r\n\r\n",
       "192.168.1.30", 0},
      {post + "Origin: http://evil.example\r\nContent-Type: application/json\r\n\r\n",
       "192.168.1.30", 403},
      {post + "Origin: null\r\nContent-Type: application/json\r\n\r\n", "192.168.1.30", 403},
      {post + "Origin: https://192.168.1.20\r\nContent-Type: application/json\r\n\r\n",
       "192.168.1.30", 403},
      // Only JSON is posted, and no more than 4096 bytes of it.
      {post + "Content-Type: text/plain\r\n\r\n", "192.168.1.30", 403},
      {post + "\r\n", "192.168.1.30", 403},
      {post + "Content-Type: Application/JSON; charset=utf-8\r\n\r\n", "192.168.1.30", 0},
      {post + "Content-Type: application/json\r\nContent-Length: 4096\r\n\r\n", "10.0.0.9", 0},
      {post + "Content-Type: application/json\r\nContent-Length: 4097\r\n\r\n", "10.0.0.9", 413},
      {post + "Content-Type: application/json\r\nContent-Length: 1x\r\n\r\n", "10.0.0.9", 400},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\nContent-Length: 67108864\r\n\r\n", "192.168.1.30",
       413},
      // Unknown routes, before their bodies.
      {"POST /upload HTTP/1.1\r\nHost: 192.168.1.20\r\nContent-Type: application/json\r\n\r\n",
       "192.168.1.30", 404},
      {"PUT /api/otp HTTP/1.1\r\nHost: 192.168.1.20\r\n\r\n", "192.168.1.30", 405},
      // One Host and one length only, and no body of unknown length.
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\nHost: evil.example\r\n\r\n", "192.168.1.30", 400},
      {"GET / HTTP/1.1\r\nHost: 192.168.1.20\r\nHost: 192.168.1.20\r\n\r\n", "192.168.1.30", 400},
      {post + "Content-Type: application/json\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n",
       "10.0.0.9", 400},
      {post + "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n", "10.0.0.9",
       411},
  };
  for (const auto& c : cases) {
    auto head = parseRequestHead(c.head);
    ASSERT_TRUE(head) << c.head;
    // Works on the parsed head alone, before a body is read, which is why an announced length is
    // enough for a 413.
    auto refused = refuseRequest(*head, *core::IpAddr::Parse(c.peer), me);
    EXPECT_EQ(refused ? refused->status : 0, c.status) << c.head << " from " << c.peer;
  }
  // The request line needs its version, and a header line needs a colon; such a head yields an
  // error instead of a half-filled result.
  EXPECT_FALSE(parseRequestHead("GET /\r\n\r\n"));
  EXPECT_FALSE(parseRequestHead("GET / HTTP/1.1\r\nno colon\r\n\r\n"));
  (void)lan;
}

TEST_F(Setup, RefusalsComeBeforeAnyBodyAndHeaderBlocksAreBounded) {
  // A rebinding page's request and a cross-site text/plain form: refused with the short
  // JSON text the page shows.
  httplib::Client c("127.0.0.1", srv_->Port());
  // The connection really comes from loopback and the path is valid, so the foreign Host is the
  // one thing wrong with this request.
  auto rebound = c.Get("/", {{"Host", "attacker.example"}});
  ASSERT_TRUE(rebound);
  EXPECT_EQ(rebound->status, 403);
  EXPECT_EQ(rebound->body, errorBody("open this page by the Box's address"));
  // Both the Origin and the content type are wrong here, and the text shows that the Origin is
  // reported. The request after it has no Origin, so there the type alone causes the 403.
  auto form = c.Post("/api/otp", {{"Origin", "http://attacker.example"}},
                     R"({"email":"owner@example.com"})", "text/plain");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->status, 403);
  EXPECT_EQ(form->body, errorBody("requests from other sites are refused"));
  auto plain = c.Post("/api/otp", R"({"email":"owner@example.com"})", "text/plain");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 403);
  EXPECT_EQ(svc_.RequestsTo("POST", "auth/register").size(), 0u);

  const int port = srv_->Port();
  // A correct Host, so that the raw requests below are refused for the reason under test and not
  // for a foreign name.
  const std::string host = "Host: 127.0.0.1\r\n";
  // A body announced far past the limit, to a route and to no route: refused on its head.
  EXPECT_EQ(rawStatus(port, "POST /api/otp HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: "
                                "268435456\r\n\r\n"),
            413);
  // The unknown route wins over the excessive length. No body byte is sent in either request, so
  // an answer can come only from a server that does not wait for the body.
  EXPECT_EQ(rawStatus(port, "POST /nowhere HTTP/1.1\r\n" + host +
                                "Content-Type: application/json\r\nContent-Length: "
                                "268435456\r\n\r\n"),
            404);
  // Too many header lines, or too many bytes of them.
  std::string many = "GET / HTTP/1.1\r\n" + host;
  // Together with Host this makes 101 header lines of about 900 bytes in total, so it is their
  // number that is refused and not their size.
  for (int i = 0; i < 100; ++i) many += fmt::format("X-{}: y\r\n", i);
  EXPECT_EQ(rawStatus(port, many + "\r\n"), 431);
  EXPECT_EQ(
      rawStatus(port, "GET / HTTP/1.1\r\n" + host + "X: " + std::string(9000, 'a') + "\r\n\r\n"),
      431);
  // This line has no end at all, so the size has to be limited while bytes come in, not once a
  // complete header has been found.
  EXPECT_EQ(rawStatus(port, "GET / HTTP/1.1\r\n" + host + std::string(2000000, 'a')), 431);
  // Within the bounds, the page answers through the same door.
  EXPECT_EQ(rawStatus(port, "GET / HTTP/1.1\r\n" + host + "\r\n"), 200);
}

TEST_F(Setup, AHeaderTrickledInIsCutAfterTenSeconds) {
  // Measures real time with the steady clock; the fake clock has no say over how long a socket
  // waits.
  const auto start = std::chrono::steady_clock::now();
  // One byte every half second would take 45 s for this block.
  EXPECT_EQ(
      rawStatus(srv_->Port(),
                "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(60, 'a') + "\r\n\r\n",
                500ms),
      408);
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound allows some slack under the ten seconds, and the upper one leaves time for the
  // sender to notice the closed connection and read the answer. A limit per byte instead of per
  // block would let this request run far past it.
  EXPECT_GE(took, 9s);
  EXPECT_LT(took, 20s);
}

TEST_F(Setup, ABodyMustArriveWithinAFewSecondsInAll) {
  const std::string body = R"({"email":"owner@example.com"})";
  const std::string head = fmt::format(
      "POST /api/otp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n",
      body.size());
  struct Case {
    std::chrono::milliseconds pace;
    int status;
  };
  // No gap between bytes is long, but the slow body takes about 12 s in all.
  for (const Case& c : {Case{50ms, 200}, Case{400ms, 408}}) {
    // The head goes out in one piece and only the 29 body bytes are paced: 50 ms each makes about
    // 1.5 s and passes, 400 ms each makes about 11.6 s and is cut.
    EXPECT_EQ(rawStatus(srv_->Port(), head + body, c.pace, head.size()), c.status)
        << c.pace.count() << " ms a byte";
  }
  // The one request recorded belongs to the quick body; the one that was cut did not reach the
  // service in part.
  EXPECT_EQ(svc_.RequestsTo("POST", "auth/register").size(), 1u);
}

TEST_F(Setup, ACallerHoldsAFewConnectionsAndOthersAreStillServed) {
  const int port = srv_->Port();
  // Requests that have not finished their header blocks, as many as the page has tasks.
  std::vector<int> held;
  for (int i = 0; i < 32; ++i) {
    int fd = dialFrom(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
    held.push_back(fd);
  }
  // The page takes connections in turn, so the slow ones were all seen before this one.
  EXPECT_EQ(rawStatus(port, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 0ms, 0, "127.0.0.2"), 200);
  // The slow caller keeps its newest few: each older one gave way and was closed unanswered.
  std::vector<int> got;
  // Completes the held requests from oldest to newest. On a connection already closed the send
  // fails unnoticed and the status is read as 0.
  for (int fd : held) {
    (void)::send(fd, "Host: 127.0.0.1\r\n\r\n", 19, MSG_NOSIGNAL);
    got.push_back(statusOf(fd));
  }
  std::vector<int> want(32, 0);
  // Of the 32 connections the first 26 were pushed out and the last 6 are answered, which is the
  // limit for one caller.
  std::fill_n(want.end() - 6, 6, 200);
  EXPECT_EQ(got, want);
}

TEST_F(Setup, ThePageServesItsOwnerWhateverOtherHostsHold) {
  const int port = srv_->Port();
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Twenty hosts, each with as many unfinished requests as one caller may hold: far more
  // than the page has tasks.
  std::vector<int> held;
  for (int host = 1; host <= 20; ++host) {
    const std::string from = fmt::format("127.0.1.{}", host);
    // Six is the most a caller may hold, so none of the twenty loses a connection to its own
    // limit. The 120 connections press on the page's total instead.
    for (int i = 0; i < 6; ++i) {
      int fd = dialFrom(port, from.c_str());
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::send(fd, "GET / HTTP/1.1\r\n", 16, MSG_NOSIGNAL), 16);
      held.push_back(fd);
    }
  }
  // Another host is served, in place of the slowest request; then one of the twenty.
  EXPECT_EQ(rawStatus(port, get, 0ms, 0, "127.0.2.1"), 200);
  // This host's own six were the oldest and have long been pushed out, so it is not at its limit
  // and gets in like a newcomer.
  EXPECT_EQ(rawStatus(port, get, 0ms, 0, "127.0.1.1"), 200);
  // The page held only the newest: every one that gave way was closed unanswered.
  std::vector<bool> answered;
  for (int fd : held) {
    (void)::send(fd, "Host: 127.0.0.1\r\n\r\n", 19, MSG_NOSIGNAL);
    answered.push_back(statusOf(fd) != 0);
  }
  std::vector<bool> want(held.size(), false);
  // One held connection fewer than there are tasks: the first visitor displaced one and then left
  // its place free, and the second used that place. With 32 tasks the newest 31 of the 120 are
  // answered.
  std::fill(want.end() - (kRequestTasks - 1), want.end(), true);
  EXPECT_EQ(answered, want);
}

TEST(SetupDoor, CallersAreAddressesOrTheirSlash64AndTheSlowestGivesWay) {
  auto ip = [](const char* text) { return *core::IpAddr::Parse(text); };
  EXPECT_EQ(callerOf(ip("192.168.1.30")), ip("192.168.1.30"));
  // An IPv4 address mapped into IPv6 counts as the plain IPv4 one, so a host cannot hold two
  // shares by reaching the page over both families.
  EXPECT_EQ(callerOf(ip("::ffff:192.168.1.30")), ip("192.168.1.30"));
  // The lower 64 bits are cleared, since an IPv6 host can give itself many addresses within its
  // /64 and would otherwise gain a new share with each.
  EXPECT_EQ(callerOf(ip("fd00:1:2:3:aaaa:bbbb:cccc:dddd")), ip("fd00:1:2:3::"));
  EXPECT_NE(callerOf(ip("fd00:1:2:4::1")), callerOf(ip("fd00:1:2:3::1")));

  // A page that takes what admitConn lets in, one connection a tick; the tick each open
  // one was taken at.
  struct Page {
    // `open` and `taken` run in parallel: the same index means the same connection, so an erase or
    // a push has to touch both.
    std::vector<OpenConn> open;
    std::vector<int> taken;
    int tick = 0;
    bool take(const core::IpAddr& peer, bool reading = true) {
      ++tick;
      // admitConn only decides and leaves the list as it is; applying the decision is up to its
      // caller. The index to evict refers to the list as passed in, so the erase comes before the
      // push.
      const Admission a = admitConn(open, callerOf(peer));
      if (!a.admit) return false;
      if (a.evict) {
        open.erase(open.begin() + static_cast<long>(*a.evict));
        taken.erase(taken.begin() + static_cast<long>(*a.evict));
      }
      // The start time comes from the tick, not from a clock, so which connection is the slowest
      // does not depend on how fast the test runs.
      open.push_back({callerOf(peer),
                      std::chrono::steady_clock::time_point(std::chrono::seconds(tick)), reading});
      taken.push_back(tick);
      return true;
    }
    size_t from(const core::IpAddr& peer) const {
      return static_cast<size_t>(std::count_if(
          open.begin(), open.end(), [&](const OpenConn& c) { return c.caller == callerOf(peer); }));
    }
  };

  // One host with six addresses of its /64, six slow requests from each: it holds six, the
  // newest, and the rest of the page stays free.
  Page page;
  for (int a = 1; a <= 6; ++a) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_TRUE(page.take(ip(fmt::format("fd00:1:2:3::{}", a).c_str())));
    }
  }
  // From the seventh on, each of the 36 connections displaces the oldest of the same caller, which
  // leaves ticks 31 to 36.
  EXPECT_EQ(page.open.size(), kPerCaller);
  EXPECT_EQ(page.taken.front(), 31);
  // Tick 37 comes from another /64 and displaces nobody, as that caller is below its limit and the
  // page has room.
  EXPECT_TRUE(page.take(ip("fd00:1:2:9::1")));
  EXPECT_EQ(page.open.size(), kPerCaller + 1);
  // The owner on the same /64 gets in too, in place of the host's slowest.
  EXPECT_TRUE(page.take(ip("fd00:1:2:3::99")));
  // Tick 38 belongs to the crowded /64 and displaces its tick 31. The count stays at the limit and
  // tick 32 becomes the oldest.
  EXPECT_EQ(page.from(ip("fd00:1:2:3::1")), kPerCaller);
  EXPECT_EQ(page.taken.front(), 32);

  // A full page of slow requests: the slowest of all gives way, whoever holds it.
  Page full;
  // Four connections per host keep each below its own limit, so the page fills up as a whole
  // without any eviction on the way.
  for (int i = 0; i < static_cast<int>(kRequestTasks); ++i) {
    ASSERT_TRUE(full.take(ip(fmt::format("10.0.0.{}", i / 4 + 1).c_str())));
  }
  EXPECT_TRUE(full.take(ip("10.0.1.1")));
  EXPECT_EQ(full.open.size(), kRequestTasks);
  EXPECT_EQ(full.taken.front(), 2);
  EXPECT_EQ(full.from(ip("10.0.0.1")), 3u);

  // Requests being answered never give way: a full page refuses, and so does a caller at
  // its limit while the page has room.
  Page busy;
  for (int i = 0; i < static_cast<int>(kRequestTasks); ++i) {
    ASSERT_TRUE(busy.take(ip(fmt::format("10.0.0.{}", i / 6 + 1).c_str()), false));
  }
  EXPECT_FALSE(busy.take(ip("10.0.9.9")));
  busy.open.pop_back();
  busy.taken.pop_back();
  EXPECT_FALSE(busy.take(ip("10.0.0.1")));
  EXPECT_TRUE(busy.take(ip("10.0.9.9")));
}

TEST_F(Setup, SelfTestsShareOneRunAndAFailedStartIsTheAnswer) {
  // The hooks are swapped while no page runs: before this one starts and after it stopped.
  srv_.reset();
  // Created here but started further down, once both hooks are replaced.
  srv_ = std::make_unique<SetupServer>(settings_, svc_.BaseUrl());
  const SetupServer* page = srv_.get();
  // Once paired, the unit does not start, and not before all four requests have passed the
  // page's checks (the front door and the page each ask the host name once a request) and
  // the other three joined the run: they share its answer.
  std::atomic<bool> paired{false};
  // Guards `checked`, which the server's tasks raise and the held start command waits on.
  std::mutex mu;
  std::condition_variable cv;
  int checked = 0;
  auto host_name = GetHooks().host_name;
  // Wraps the host name lookup to count requests as they pass the checks, still returning the real
  // answer. Counting begins once `paired` is set, so the sign-in and the pairing do not add to the
  // total.
  Override<std::function<Result<std::string>()>> counted(GetHooks().host_name, [&] {
    if (paired) {
      {
        std::scoped_lock lock(mu);
        ++checked;
      }
      cv.notify_all();
    }
    return host_name();
  });
  std::atomic<int> starts{0};
  std::atomic<bool> all_in{false};
  std::atomic<bool> joined{false};
  auto run_cmd = GetHooks().run_cmd;
  Override<std::function<Status(const std::vector<std::string>&)>> slow(
      GetHooks().run_cmd, [&](const std::vector<std::string>& argv) -> Status {
        // The pairing's own start of the unit goes through unchanged; only the start made by the
        // self-test is held and then fails.
        if (!paired) return run_cmd(argv);
        if (argv.at(1) != "enable") return {};
        ++starts;
        {
          std::unique_lock lock(mu);
          // Two lookups for each of four requests make 8. The 60 s limit lets a missing request
          // show up as a failed check later instead of a hang.
          all_in = cv.wait_for(lock, 60s, [&] { return checked >= 2 * 4; });
        }
        // Having passed the checks does not yet mean having joined the run, so this waits for the
        // three sharers as well. Failing earlier could let a late request start a second run.
        joined = testkit::Eventually([&] { return page->SelfTestSharers() == 3; }, 60s);
        return Fail(Error("exit status 5"));
      });
  ASSERT_TRUE(srv_->Start("127.0.0.1:0"));
  EXPECT_EQ(call("POST", "/api/pair", pairBody(signIn())).status, 200);
  // Set after the pairing has answered and before the self-tests begin; this switches both
  // replaced hooks over.
  paired = true;
  std::vector<std::future<Answer>> asks;
  for (int i = 0; i < 4; ++i) {
    asks.push_back(std::async(std::launch::async, [&] { return call("GET", "/api/selftest"); }));
  }
  testing::Captured told = testing::capture([&] {
    for (auto& a : asks) {
      Answer got = a.get();
      EXPECT_EQ(got.status, 200);
      EXPECT_EQ(got.body,
                "{\"outcome\":\"failed\",\"text\":\"The Home service could not be started on "
                "this computer.\"}\n");
    }
  });
  EXPECT_TRUE(all_in);
  EXPECT_TRUE(joined);
  // Four equal answers alone could come from four runs; this count and the single error line below
  // show there was one.
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(told.err, "setup: node service did not start: exit status 5\n");
  // The server goes before this function's locals do: the replaced hooks refer to them, and the
  // fixture would stop the server only after they are gone.
  srv_.reset();
}

}  // namespace
}  // namespace quarn::node
