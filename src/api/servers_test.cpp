/*
 * Runs the API client against an in-process fake service and checks both sides of the exchange:
 * the result the caller gets and the request the service recorded. The fixture registers one
 * account and one server, and a test that needs another answer replaces it for that route with
 * Reply, ReplyData, ReplyError or Handle. Replaced answers stay in place, so a test calls the
 * built-in answer first and puts its faults last. The plain TESTs at the end and between the
 * fixture's cover parsing and classification functions that need no server.
 */
#include "api/servers.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/context_test.hpp"
#include "api/hooks.hpp"
#include "core/hooks.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fakes/service/fake_service.hpp"

namespace quarn::api {
namespace {

using fakes::FakeService;

// The values are deliberately untidy, so that decoding can be told from normalizing: the address
// has spaces around it, the uuid is in capitals, mtu is 0 and one of the two dns entries is a
// private address. XrayConfig hands these over as sent, and Normalize is what cleans them up.
core::Json XrayProfileJson() {
  return core::Json{{"address", " 8.8.4.4 "},
                    {"port", 443},
                    {"uuid", "0B4E1C2A-1111-4A2B-9C3D-0123456789AB"},
                    {"flow", ""},
                    {"network", "tcp"},
                    {"security", "reality"},
                    {"publicKey", "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE"},
                    {"shortId", "0A1B"},
                    {"serverName", "www.example.com"},
                    {"fingerprint", "chrome"},
                    {"dns", {"10.0.0.1", "9.9.9.9"}},
                    {"mtu", 0},
                    {"nodeId", "node-5"},
                    {"nodeCountry", "NL"}};
}

// Header() gives "" for a header that was not sent, which looks the same as one sent empty. This
// tells the two apart, matching names without regard to ASCII case as HTTP does.
bool HasHeader(const fakes::Recorded& r, std::string_view name) {
  for (const auto& h : r.headers) {
    if (core::EqualFoldAscii(h.first, name)) return true;
  }
  return false;
}

class ApiServers : public ::testing::Test {
 protected:
  // Both ids hold a slash and a space, so a request reaches its route only when the client escapes
  // the id as a single path segment: "vu/1 x" must travel as vu%2F1%20x.
  ApiServers() {
    svc_.AddAccount("ivy@example.com", "tok-ivy");
    svc_.AddServer({.order_id = "ord 1/a",
                    .vpn_user_id = "vu/1 x",
                    .wg_config = "[Interface]\nPrivateKey = abc\n",
                    .xray = XrayProfileJson()});
  }
  // Builds a new client on every call, so nothing a client remembers passes between calls. A test
  // that reads such memory, as LastServerDate is, must keep one client of its own.
  Client C() const { return New(svc_.BaseUrl(), "tok-ivy"); }
  FakeService svc_;
  // Declared before the hooks that read them, so they are destroyed after those hooks.
  bool s31_ = false, timing_ = false;
  Override<std::function<std::string()>> device_{hooks().device_id, [] { return "dev-3"; }};
  // The lambda reads the flag when it is called, so a test can change s31_ between requests
  // without installing the hook again.
  Override<std::function<bool()>> s31_hook_{hooks().supports31, [this] { return s31_; }};
  Override<std::function<bool()>> timing_hook_{hooks().supports_timing, [this] { return timing_; }};
};

TEST_F(ApiServers, ServerList) {
  auto list = C().MyLocations(Ctx());
  ASSERT_TRUE(list) << list.error().Text();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0],
            (MyLocation{"ord 1/a", "vu/1 x", "NL", "Netherlands", "Amsterdam 1", "active"}));
  // An empty token must come back as an error that IsUnauthorized recognizes, not as an empty
  // list.
  auto unsigned_in = New(svc_.BaseUrl(), "").MyLocations(Ctx());
  ASSERT_FALSE(unsigned_in);
  EXPECT_TRUE(IsUnauthorized(unsigned_in.error()));

  // Envelope faults.
  const char* bad[] = {R"({"success":true,"data":{"orderId":"x"}})",
                       R"({"success":"yes","data":[]})", R"({"data":[{"orderId":5}]})", "[]", ""};
  // In turn: data is an object instead of a list, success is not a boolean, an id is a number, the
  // envelope itself is a list, and the body is empty. All must be errors although the status is
  // 200.
  for (const char* body : bad) {
    svc_.Reply("GET", "me/locations", 200, body);
    EXPECT_FALSE(C().MyLocations(Ctx())) << body;
  }
  const char* empty[] = {R"({"success":false})", R"({"data":null})", "null",
                         R"({"success":true,"data":[],"message":"m","error":"e"})"};
  // These are answers with no servers rather than faults. Even "success":false without data gives
  // an empty list here, whereas ExitIP takes the same flag as a failure.
  for (const char* body : empty) {
    svc_.Reply("GET", "me/locations", 200, body);
    auto r = C().MyLocations(Ctx());
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->empty());
  }
}

TEST_F(ApiServers, ConfigFetchHeaders) {
  // A header missing from want is not checked, so a row lists just what it is about. The third row
  // shows that the timing key is announced without the 3.1 header, since the two hooks are
  // independent.
  struct {
    bool s31, timing, after_failure;
    std::string protocol;
    std::map<std::string, std::string> want;  // "" means absent
  } cases[] = {
      {false,
       false,
       false,
       "",
       {{"X-Quarn-Awg", ""}, {"X-Quarn-Awg-Keys", ""}, {"X-Quarn-Connect-Result", ""}}},
      {true, true, false, "", {{"X-Quarn-Awg", "3.1"}, {"X-Quarn-Awg-Keys", "timing"}}},
      {false, true, false, "", {{"X-Quarn-Awg", ""}, {"X-Quarn-Awg-Keys", "timing"}}},
      {true,
       false,
       true,
       "awg3.1",
       {{"X-Quarn-Awg", "3.1"},
        {"X-Quarn-Connect-Result", "failed"},
        {"X-Quarn-Connect-Protocol", "awg3.1"}}},
      {false,
       false,
       true,
       "",
       {{"X-Quarn-Connect-Result", "failed"}, {"X-Quarn-Connect-Protocol", ""}}},
  };
  for (const auto& c : cases) {
    s31_ = c.s31;
    timing_ = c.timing;
    // Without this, Last could return the request of an earlier row and hide a request that was
    // never sent.
    svc_.ClearRequests();
    auto conf = c.after_failure ? C().WgConfigAfterFailure(Ctx(), "vu/1 x", c.protocol)
                                : C().WgConfig(Ctx(), "vu/1 x");
    ASSERT_TRUE(conf) << conf.error().Text();
    EXPECT_EQ(*conf, "[Interface]\nPrivateKey = abc\n");
    auto rec = svc_.Last("GET", "vpn/users/vu%2F1%20x/wg-config");
    ASSERT_TRUE(rec);
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(rec->Header(name), value) << name;
      // Together with the line above, an empty value in want demands that the header be missing,
      // not merely blank.
      EXPECT_EQ(HasHeader(*rec, name), !value.empty()) << name;
    }
    EXPECT_FALSE(HasHeader(*rec, "Content-Type"));
    EXPECT_EQ(rec->Header("Authorization"), "Bearer tok-ivy");
    EXPECT_EQ(rec->Header("X-Device-Id"), "dev-3");
  }
}

TEST_F(ApiServers, ConfigFetchReadingRules) {
  // One client is kept for the whole test, because the date check below must ask the same client
  // that made the fetch.
  Client c = C();
  svc_.Handle("GET", "vpn/users/big/wg-config",
              [](const httplib::Request&, httplib::Response& res) {
                // The answer carries a valid date, so the missing LastServerDate below shows that
                // the client ignored it and not that there was none.
                res.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
                res.set_content(std::string(2 << 20, 'c'), "text/plain");
              });
  auto big = c.WgConfig(Ctx(), "big");
  ASSERT_TRUE(big) << big.error().Text();
  // The body is 2 MiB and the result exactly 1 MiB: a longer text is cut at the limit and still
  // counts as success.
  EXPECT_EQ(big->size(), 1u << 20);
  EXPECT_FALSE(c.LastServerDate().has_value());  // configuration fetches keep no date
  // Beyond the HTTP client's own body cap too, the text is cut, not refused.
  svc_.Reply("GET", "vpn/users/huge/wg-config", 200, std::string(11 << 20, 'h'), "text/plain");
  auto huge = c.WgConfig(Ctx(), "huge");
  ASSERT_TRUE(huge) << huge.error().Text();
  EXPECT_EQ(*huge, std::string(1 << 20, 'h'));

  svc_.ReplyError("GET", "vpn/users/gone/wg-config", 404, "error.vpn_user.not_found", " gone ");
  auto gone = c.WgConfig(Ctx(), "gone");
  ASSERT_FALSE(gone);
  // The error keeps the path relative to the API root, and the message is trimmed from " gone " to
  // "gone".
  EXPECT_EQ(*Find(gone.error()),
            (Error{"GET", "vpn/users/gone/wg-config", 404, "error.vpn_user.not_found", "gone"}));
  EXPECT_EQ(StatusOf(gone.error()), 404);
}

TEST_F(ApiServers, XrayConfig) {
  // An explicit result wins over the failure flag: {"ok", true, "awg3.1"} reports "ok" for
  // protocol "xray" and drops the protocol given. With no result, the flag alone reports "failed"
  // for the given protocol, and an empty protocol sends no protocol header.
  struct {
    XrayRequest req;
    std::map<std::string, std::string> want;
  } cases[] = {
      {{"", false, ""},
       {{"X-Quarn-Xray", "1"}, {"X-Quarn-Connect-Result", ""}, {"X-Quarn-Connect-Protocol", ""}}},
      {{"ok", true, "awg3.1"},
       {{"X-Quarn-Xray", "1"},
        {"X-Quarn-Connect-Result", "ok"},
        {"X-Quarn-Connect-Protocol", "xray"}}},
      {{"", true, "awg2.0"},
       {{"X-Quarn-Connect-Result", "failed"}, {"X-Quarn-Connect-Protocol", "awg2.0"}}},
      {{"", true, ""}, {{"X-Quarn-Connect-Result", "failed"}, {"X-Quarn-Connect-Protocol", ""}}},
  };
  for (const auto& c : cases) {
    svc_.ClearRequests();
    auto data = C().XrayConfig(Ctx(), "vu/1 x", c.req);
    ASSERT_TRUE(data) << data.error().Text();
    auto rec = svc_.Last("GET", "vpn/users/vu%2F1%20x/xray-config");
    ASSERT_TRUE(rec);
    for (const auto& [name, value] : c.want) {
      EXPECT_EQ(rec->Header(name), value) << name;
      EXPECT_EQ(HasHeader(*rec, name), !value.empty()) << name;
    }
    EXPECT_FALSE(HasHeader(*rec, "Content-Type"));
  }
  auto data = C().XrayConfig(Ctx(), "vu/1 x", {});
  ASSERT_TRUE(data);
  EXPECT_EQ(data->Protocol, "vless");
  // The address still has its spaces, which proves that fetching does not normalize.
  EXPECT_EQ(data->Profile.Address, " 8.8.4.4 ");
  auto p = data->Normalize();
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Address, "8.8.4.4");
  EXPECT_EQ(p->UUID, "0b4e1c2a-1111-4a2b-9c3d-0123456789ab");
  EXPECT_EQ(p->DNS, std::vector<std::string>{"9.9.9.9"});
  // An mtu of 0 stands for unset and becomes 1400.
  EXPECT_EQ(p->MTU, 1400);
  EXPECT_EQ(p->NodeID, "node-5");
}

TEST_F(ApiServers, XrayConfigBadAnswers) {
  // Over 64 KiB the cut body no longer parses, even with a success status.
  core::Json padded = XrayProfileJson();
  // 70,000 bytes of padding exceed the 65,536 read, so the closing braces are lost.
  padded["uri"] = std::string(70000, 'u');
  // Answers are registered under the unescaped path, while Last and Count look a request up by the
  // escaped path it was sent with.
  svc_.Reply("GET", "vpn/users/vu/1 x/xray-config", 200, fakes::Envelope(padded));
  auto cut = C().XrayConfig(Ctx(), "vu/1 x", {});
  ASSERT_FALSE(cut);
  // The service answered 200, so there is no API error to find; this is a plain decoding failure.
  EXPECT_EQ(Find(cut.error()), nullptr);

  // The last body shows that text after a complete JSON value is refused, not ignored.
  const char* bad[] = {"", "not json", R"({"data":{"port":"443"}})", R"({"data":[]})",
                       R"({"data":{}} extra)"};
  for (const char* body : bad) {
    svc_.Reply("GET", "vpn/users/vu/1 x/xray-config", 200, body);
    auto r = C().XrayConfig(Ctx(), "vu/1 x", {});
    EXPECT_FALSE(r) << body;
  }
  // A decodable profile that fails its check is the caller's to refuse.
  svc_.Reply("GET", "vpn/users/vu/1 x/xray-config", 200,
             fakes::Envelope(core::Json{{"address", "10.0.0.1"}, {"port", 443}}));
  auto weak = C().XrayConfig(Ctx(), "vu/1 x", {});
  ASSERT_TRUE(weak);
  // Normalize is where the private address is rejected; the fetch itself succeeded above.
  EXPECT_EQ(weak->Normalize().error().Text(),
            "xray: address \"10.0.0.1\" is not a public IPv4 address");

  svc_.ReplyError("GET", "vpn/users/vu/1 x/xray-config", 503, "error.xray.unavailable");
  auto down = C().XrayConfig(Ctx(), "vu/1 x", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(StatusOf(down.error()), 503);
  EXPECT_EQ(Find(down.error())->Code, "error.xray.unavailable");
}

TEST_F(ApiServers, SharedProfileCheckAndRemedies) {
  svc_.ReplyData("POST", "vpn/profiles/in-use-check",
                 core::Json{{"inUseElsewhere", true}, {"canSeparate", true}});
  auto a = C().ProfileInUseCheck(Ctx(), "pk+/=");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->InUseElsewhere);
  EXPECT_TRUE(a->CanSeparate);
  // The answer left this field out, and a missing flag reads as false.
  EXPECT_FALSE(a->CanDisconnectOther);
  // The key goes into the JSON body as it is, so its "+", "/" and "=" must not be escaped as they
  // would be in a URL.
  EXPECT_EQ(svc_.Last("POST", "vpn/profiles/in-use-check")->body, R"({"publicKey":"pk+/="})");
  // The answer is the prompt's own record.
  EXPECT_EQ(sharedprofile::PromptFor("p", *a), (sharedprofile::Prompt{"p", true, false}));
  svc_.ReplyData("POST", "vpn/profiles/in-use-check", core::Json{{"inUseElsewhere", "yes"}});
  // A flag of the wrong type is an error and is not read as false, unlike a missing one.
  EXPECT_FALSE(C().ProfileInUseCheck(Ctx(), "pk"));

  auto sep = C().SeparateProfile(Ctx(), "pk");
  ASSERT_TRUE(sep);
  EXPECT_EQ(*sep, "[Interface]\nPrivateKey = fresh\n");
  EXPECT_EQ(svc_.Last("POST", "vpn/profiles/separate")->body, R"({"publicKey":"pk"})");

  svc_.ReplyData("POST", "vpn/profiles/disconnect-other", core::Json{{"config", ""}});
  // A success status with an empty config must still fail, or the caller would be handed a
  // configuration with nothing in it.
  auto none = C().DisconnectOtherDevice(Ctx(), "pk");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "api vpn/profiles/disconnect-other: no config");
}

TEST_F(ApiServers, MoveEndpoints) {
  auto opts = C().MoveOptionsFor(Ctx(), "ord 1/a");
  ASSERT_TRUE(opts) << opts.error().Text();
  EXPECT_EQ(opts->CurrentCountryCode, "NL");
  EXPECT_TRUE(opts->Offers());
  EXPECT_EQ(svc_.Count("GET", "me/orders/ord%201%2Fa/move/options"), 1u);
  // Having a country to move to is not enough when the last field is true, and the next line shows
  // that an empty list offers nothing either.
  EXPECT_FALSE((MoveOptions{"NL", {"DE"}, true}).Offers());
  EXPECT_FALSE((MoveOptions{"NL", {}, false}).Offers());

  auto moved = C().MoveOrder(Ctx(), "ord 1/a", "");
  ASSERT_TRUE(moved) << moved.error().Text();
  EXPECT_EQ(moved->PreviousCountryCode, "NL");
  EXPECT_TRUE(moved->ConfigRefetchRequired);
  auto rec = svc_.Last("POST", "me/orders/ord%201%2Fa/move");
  // An empty country sends no body at all, not {"country":""}, and the request still states a
  // length of 0.
  EXPECT_EQ(rec->body, "");
  EXPECT_EQ(rec->Header("Content-Length"), "0");

  auto to_fi = C().MoveOrder(Ctx(), "ord 1/a", "FI");
  ASSERT_TRUE(to_fi);
  EXPECT_EQ(to_fi->CountryCode, "FI");
  EXPECT_EQ(svc_.Last("POST", "me/orders/ord%201%2Fa/move")->body, R"({"country":"FI"})");
}

// The service's error code is weighed before the HTTP status, which decides when the code is
// empty. So 429 with "error.seat_move.disabled" is MoveNotOffered while a bare 429 is
// MoveRateLimited, and 404 with "error.seat_move.no_target" is MoveNoTarget while a bare 404 is
// MoveNotOffered.
TEST(ApiMoveErrors, Classification) {
  auto err = [](int status, std::string code) {
    return ToError(Error{"POST", "me/orders/o/move", status, std::move(code), ""});
  };
  EXPECT_EQ(ClassifyMoveError(Result<MoveResult>(MoveResult{})), MoveErrorKind::MoveOK);
  // An error that carries no API answer, such as a timeout, has neither code nor status to go by.
  EXPECT_EQ(ClassifyMoveError(quarn::Error("http: timeout")), MoveErrorKind::MoveFailed);
  EXPECT_EQ(ClassifyMoveError(err(503, "")), MoveErrorKind::MoveNotOffered);
  EXPECT_EQ(ClassifyMoveError(err(400, "error.seat_move.disabled")), MoveErrorKind::MoveNotOffered);
  EXPECT_EQ(ClassifyMoveError(err(429, "error.seat_move.disabled")), MoveErrorKind::MoveNotOffered);
  EXPECT_EQ(ClassifyMoveError(err(429, "")), MoveErrorKind::MoveRateLimited);
  EXPECT_EQ(ClassifyMoveError(err(400, "error.seat_move.rate_limited")),
            MoveErrorKind::MoveRateLimited);
  EXPECT_EQ(ClassifyMoveError(err(404, "error.seat_move.no_target")), MoveErrorKind::MoveNoTarget);
  EXPECT_EQ(ClassifyMoveError(err(409, "error.seat_move.busy")), MoveErrorKind::MoveNoTarget);
  EXPECT_EQ(ClassifyMoveError(err(404, "")), MoveErrorKind::MoveNotOffered);
  EXPECT_EQ(ClassifyMoveError(err(400, "error.seat_move.not_eligible")),
            MoveErrorKind::MoveNotOffered);
  EXPECT_EQ(ClassifyMoveError(err(500, "")), MoveErrorKind::MoveFailed);
  // Added context must not hide the API error: the classifier looks through the wrapping to the
  // 429.
  EXPECT_EQ(ClassifyMoveError(quarn::Error::Wrap("move", err(429, ""))),
            MoveErrorKind::MoveRateLimited);
}

TEST_F(ApiServers, FirstConnect) {
  // Empty arguments are left out, together with the "?" when both are empty. Query values use form
  // escaping, so the space in "pt BR&x" becomes "+", where a path segment uses %20.
  const std::pair<std::pair<std::string, std::string>, std::string> queries[] = {
      {{"", ""}, "/api/vpn/first-connect"},
      {{"en-US", ""}, "/api/vpn/first-connect?locale=en-US"},
      {{"", "US"}, "/api/vpn/first-connect?storeRegion=US"},
      {{"pt BR&x", "B/R"}, "/api/vpn/first-connect?locale=pt+BR%26x&storeRegion=B%2FR"},
  };
  for (const auto& [args, want] : queries) {
    auto st = C().FirstConnectState(Ctx(), args.first, args.second);
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Eligible);
    // The request is looked up by its route without the query, and the recorded path then shows
    // the query in full.
    EXPECT_EQ(svc_.Last("GET", "vpn/first-connect")->path, want);
  }
  svc_.ReplyError("GET", "vpn/first-connect", 404, "");
  auto nf = C().FirstConnectState(Ctx(), "en", "");
  ASSERT_FALSE(nf);
  // Unlike the lookup route, the path in the error includes the query.
  EXPECT_EQ(Find(nf.error())->Path, "vpn/first-connect?locale=en");

  auto started = C().FirstConnectStart(Ctx(), {"de-DE", "", "dev-3"});
  ASSERT_TRUE(started);
  EXPECT_EQ(*started, "started");
  EXPECT_EQ(svc_.Last("POST", "vpn/first-connect/start")->body,
            R"({"locale":"de-DE","deviceId":"dev-3"})");
  // With all fields empty the body is an empty object, where MoveOrder sends no body.
  ASSERT_TRUE(C().FirstConnectStart(Ctx(), {}));
  EXPECT_EQ(svc_.Last("POST", "vpn/first-connect/start")->body, "{}");
}

TEST_F(ApiServers, ExitAddress) {
  EXPECT_EQ(ExitIP(Ctx(), svc_.BaseUrl()), "203.0.113.9");
  std::string no_slash = svc_.BaseUrl();
  // BaseUrl ends in a slash; both spellings must lead to the same address.
  no_slash.pop_back();
  EXPECT_EQ(ExitIP(Ctx(), no_slash), "203.0.113.9");
  auto rec = svc_.Last("GET", "public/my-ip");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Header("Cache-Control"), "no-cache");
  // The address lookup goes out without identity: the device hook is set in this fixture, yet
  // neither the token nor the device id may appear.
  EXPECT_FALSE(HasHeader(*rec, "Authorization"));
  EXPECT_FALSE(HasHeader(*rec, "X-Device-Id"));
  EXPECT_FALSE(HasHeader(*rec, "Content-Type"));

  const std::pair<int, std::string> answers[] = {
      {500, R"({"data":{"ip":"203.0.113.9"}})"},
      {200, R"({"success":false,"data":{"ip":"203.0.113.9"}})"},
      {200, R"({"data":{"ip":"not-an-ip"}})"},
      {200, R"({"data":{"ip":"203.0.113.9","pad":")" + std::string(5000, 'p') + "\"}}"},
      {200, "<html>"},
  };
  // ExitIP reports failure as "" and gives no reason. The padded row holds a valid address, but
  // its 5,000 filler bytes push the closing braces past the 4,096 read, so it no longer parses.
  for (const auto& [status, body] : answers) {
    svc_.Reply("GET", "public/my-ip", status, body);
    EXPECT_EQ(ExitIP(Ctx(), svc_.BaseUrl()), "") << body.substr(0, 60);
  }
  // Only the first 4,096 bytes are read, however long the answer.
  svc_.Reply("GET", "public/my-ip", 200,
             R"({"data":{"ip":"203.0.113.9"}})" + std::string(2 << 20, ' '));
  // Here the cut falls among the trailing spaces, after the JSON is complete, so the address
  // survives.
  EXPECT_EQ(ExitIP(Ctx(), svc_.BaseUrl()), "203.0.113.9");
}

TEST(ApiExitIP, ParseAndAddressRules) {
  const std::pair<const char*, const char*> parse[] = {
      {R"({"data":{"ip":" 198.51.100.4 "}})", "198.51.100.4"},
      {R"({"success":true,"data":{"ip":"2001:db8::1"}})", "2001:db8::1"},
      {R"({"success":false,"data":{"ip":"198.51.100.4"}})", ""},
      {R"({"success":true})", ""},
      {R"({"data":{"ip":5}})", ""},
      {R"({"data":{}})", ""},
      {R"({"data":null})", ""},
      {R"({"data":{"ip":"1.2.3.4"}} x)", ""},
      {"[]", ""},
  };
  // Spaces around the address are trimmed before it is checked, while a stray "x" after the JSON
  // voids the whole answer.
  for (auto [body, want] : parse) EXPECT_EQ(ParseExitIP(body), want) << body;

  // Dotted addresses are held to four parts of at most 255, with leading zeros allowed. With
  // colons the check is loose: "::::" passes though it is no real address, but a letter beyond the
  // hex digits or a zone such as "%eth0" fails.
  const std::pair<const char*, bool> ips[] = {
      {"1.2.3.4", true},
      {"256.1.1.1", false},
      {"001.002.003.004", true},
      {"1.2.3", false},
      {"1", false},
      {"::", true},
      {"::::", true},
      {"1.2.3.4.5", false},
      {"1..3.4", false},
      {"1.2.3.4 ", false},
      {"fe80::1%eth0", false},
      {"2001:DB8::G", false},
      {"1234.1.1.1", false},
      {"::ffff:1.2.3.4", true},
      {"", false},
  };
  for (auto [ip, want] : ips) EXPECT_EQ(IsIPAddress(ip), want) << ip;
  // Length is the other bound for the colon form: 45 characters, the longest an IPv6 address can
  // be written, pass and 46 do not.
  EXPECT_FALSE(IsIPAddress(std::string(46, ':')));
  EXPECT_TRUE(IsIPAddress(std::string(45, ':')));
}

TEST(ApiRoutes, RoutesAllTraffic) {
  const std::pair<const char*, bool> cases[] = {
      {"[Peer]\nAllowedIPs = 0.0.0.0/0, ::/0\n", true},
      {"[Peer]\n  allowedips\t=  10.0.0.0/8 ,0.0.0.0/0\n", true},
      {"[Peer]\nAllowedIPs = ::/0\n", false},
      {"[Peer]\nAllowedIPs = 0.0.0.0/1, 128.0.0.0/1\n", false},
      {"[Peer]\nAllowedIPs = 0.0.0.0/00\n", false},
      {"[Peer]\nAllowedIP = 0.0.0.0/0\n", false},
      {"[Peer]\r\nAllowedIPs = 0.0.0.0/0\r\n", true},
      {"", false},
  };
  for (auto [conf, want] : cases) EXPECT_EQ(RoutesAllTraffic(conf), want) << conf;
}

}  // namespace
}  // namespace quarn::api
