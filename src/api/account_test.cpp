/*
 * Runs the client's sign-in, sign-up, contact, deletion and passkey calls against a fake service
 * and checks both what the caller gets back and what was sent. A fixture test first puts accounts
 * or fixed replies into the fake, then builds a Client on its base URL, makes the calls and reads
 * the recorded requests. Bodies are compared as whole strings, so key order, number spelling and
 * escaping are part of what is fixed here. The rule tests at the end need no service and give
 * their input straight to the helper functions.
 */
#include "api/account.hpp"

#include <gtest/gtest.h>

#include "api/client.hpp"
#include "api/context_test.hpp"
#include "api/hooks.hpp"
#include "core/hooks.hpp"
#include "core/json.hpp"
#include "fakes/service/fake_service.hpp"

namespace quarn::api {
namespace {

using fakes::FakeService;

// GoogleTest builds a new fixture object for each test, so accounts, fixed replies and recorded
// requests do not carry over from one test to the next.
class ApiAccount : public ::testing::Test {
 protected:
  FakeService svc_;
  // newRequest asks this hook for the device id on each request, so the fixed value is what the
  // X-Device-Id checks look for.
  Override<std::function<std::string()>> device_{hooks().device_id, [] { return "dev-7"; }};
};

TEST_F(ApiAccount, SignInByEmailCodeEndToEnd) {
  svc_.AddAccount("bo@example.com", "tok-bo", false);
  // This server's vpn_user_id comes back through MyLocations below and is then the key for
  // fetching its configuration.
  svc_.AddServer({.order_id = "ord-1",
                  .vpn_user_id = "vu-1",
                  .wg_config = "[Interface]\nPrivateKey = k\n[Peer]\nAllowedIPs = 0.0.0.0/0\n",
                  .xray = {}});

  Client anon = New(svc_.BaseUrl(), "");
  ASSERT_TRUE(anon.Login(Ctx(), "bo@example.com", "de"));
  std::string code = svc_.SentCode("bo@example.com");
  ASSERT_FALSE(code.empty());

  // A wrong guess must not use up the code that was sent: the same code is still accepted by the
  // next VerifyOTP.
  auto wrong = anon.VerifyOTP(Ctx(), "bo@example.com", "000000");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(AuthError(wrong.error()).first, "error.auth.invalid_otp");
  // The code never shows in an error text.
  EXPECT_EQ(wrong.error().Text(), "api POST auth/verify-otp: 400");

  auto verified = anon.VerifyOTP(Ctx(), "bo@example.com", code);
  ASSERT_TRUE(verified) << verified.error().Text();
  EXPECT_EQ(verified->Token, "tok-bo");
  EXPECT_EQ(verified->Role, "user");

  // The token is given at construction, so signing in means building a second Client; `anon` goes
  // on sending no Authorization header.
  Client signed_in = New(svc_.BaseUrl(), verified->Token);
  auto profile = signed_in.MyProfile(Ctx());
  ASSERT_TRUE(profile);
  EXPECT_EQ(profile->Email, "bo@example.com");
  // Comparing with an optional that holds false tells a false sent by the service from a field
  // that was absent, which would be nullopt.
  EXPECT_EQ(profile->HadSubscription, std::optional<bool>(false));
  auto locations = signed_in.MyLocations(Ctx());
  ASSERT_TRUE(locations);
  ASSERT_EQ(locations->size(), 1u);
  auto conf = signed_in.WgConfig(Ctx(), (*locations)[0].VpnUserID);
  ASSERT_TRUE(conf);
  EXPECT_TRUE(conf->starts_with("[Interface]"));

  // The sign-in calls carry no token, the later ones do; all carry the device id.
  auto login = svc_.Last("POST", "auth/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->body, R"({"email":"bo@example.com","language":"de"})");
  EXPECT_EQ(login->Header("Authorization"), "");
  auto verify = svc_.Last("POST", "auth/verify-otp");
  // The raw string ends just after the opening quote of the otp value; the code and the closing
  // quote and brace are appended to it.
  EXPECT_EQ(verify->body, R"({"email":"bo@example.com","otp":")" + code + "\"}");
  EXPECT_EQ(verify->Header("Authorization"), "");
  for (const auto& r : svc_.Requests()) EXPECT_EQ(r.Header("X-Device-Id"), "dev-7") << r.path;
  EXPECT_EQ(svc_.Last("GET", "me/locations")->Header("Authorization"), "Bearer tok-bo");
  // The service has auth/login here, so the fallback must stay unused.
  EXPECT_EQ(svc_.Count("POST", "auth/register"), 0u);
}

TEST_F(ApiAccount, LoginFallsBackToRegisterOnAServiceWithoutTheRoute) {
  svc_.AddAccount("cy@example.com", "tok-cy");
  // A plain-text 404 has no error code in it, which is how a missing route is told from a refusal
  // by an existing one.
  svc_.Reply("POST", "auth/login", 404, "404 page not found\n", "text/plain");
  ASSERT_TRUE(New(svc_.BaseUrl(), "").Login(Ctx(), "cy@example.com", "fr"));
  auto reg = svc_.Last("POST", "auth/register");
  ASSERT_TRUE(reg);
  // The fallback sends the same two fields as auth/login and no fullName, which is why an unknown
  // address cannot be registered by it.
  EXPECT_EQ(reg->body, R"({"email":"cy@example.com","language":"fr"})");
  EXPECT_FALSE(svc_.SentCode("cy@example.com").empty());

  // An unknown address is refused by the register route for lack of a name; the
  // caller sees "no account".
  auto unknown = New(svc_.BaseUrl(), "").Login(Ctx(), "nobody@example.com", "fr");
  ASSERT_FALSE(unknown);
  const Error* e = Find(unknown.error());
  ASSERT_NE(e, nullptr);
  // The path shows that the error belongs to the fallback request and not to the auth/login call
  // before it.
  EXPECT_EQ(*e, (Error{"POST", "auth/register", 404, "error.auth.account_not_found", ""}));
}

// The fallback needs both conditions, status 404 and no code. The first case has the status but
// also a code, the second has neither, and the 500 lacks a code but has the wrong status.
TEST_F(ApiAccount, LoginDoesNotFallBackOnOtherAnswers) {
  struct {
    int status;
    std::string body;
  } cases[] = {
      {404, R"({"code":"error.auth.account_not_found"})"},
      {400, R"({"code":"error.auth.invalid_email"})"},
      {500, "oops"},
  };
  for (const auto& c : cases) {
    // Clearing the record makes the register count below belong to this case alone.
    svc_.ClearRequests();
    svc_.Reply("POST", "auth/login", c.status, c.body);
    auto st = New(svc_.BaseUrl(), "").Login(Ctx(), "dee@example.com", "en");
    ASSERT_FALSE(st);
    EXPECT_EQ(StatusOf(st.error()), c.status);
    EXPECT_EQ(svc_.Count("POST", "auth/register"), 0u) << c.body;
  }
  // A register refusal other than the name passes through unchanged.
  svc_.Reply("POST", "auth/login", 404, "");
  // The empty 404 above opens the way to auth/register, whose 403 must then reach the caller with
  // its own code and path.
  svc_.ReplyError("POST", "auth/register", 403, "error.auth.account_blocked");
  auto st = New(svc_.BaseUrl(), "").Login(Ctx(), "dee@example.com", "en");
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsAccountBlocked(st.error()));
  EXPECT_EQ(Find(st.error())->Path, "auth/register");
}

TEST_F(ApiAccount, SignupAndItsFallback) {
  Client anon = New(svc_.BaseUrl(), "");
  ASSERT_TRUE(anon.Signup(Ctx(), "eve@example.com", "Eve Adams", "en"));
  EXPECT_EQ(svc_.Last("POST", "auth/signup")->body,
            R"({"email":"eve@example.com","fullName":"Eve Adams","language":"en",)"
            R"("acceptTerms":true,"termsVersion":"2026-11"})");
  // Signing up twice is refused with a code, so it is an answer of the route and must not lead to
  // a register call.
  auto again = anon.Signup(Ctx(), "eve@example.com", "Eve Adams", "en");
  ASSERT_FALSE(again);
  EXPECT_EQ(AuthError(again.error()).first, "error.auth.account_exists");
  EXPECT_EQ(svc_.Count("POST", "auth/register"), 0u);

  svc_.Reply("POST", "auth/signup", 404, "");
  ASSERT_TRUE(anon.Signup(Ctx(), "fay@example.com", "Fay <Li> & Co", "zh"));
  EXPECT_EQ(svc_.Last("POST", "auth/register")->body,
            R"({"email":"fay@example.com","fullName":"Fay \u003cLi\u003e \u0026 Co",)"
            R"("language":"zh"})");
  EXPECT_TRUE(svc_.HasAccount("fay@example.com"));
}

TEST_F(ApiAccount, ContactAndDeletion) {
  svc_.AddAccount("gus@example.com", "tok-gus");
  Client c = New(svc_.BaseUrl(), "tok-gus");
  // A std::map iterates in key order, so the body starts with "email" and ends with "source"
  // although source is listed first here.
  std::map<std::string, std::string> fields{{"source", "app-linux"},
                                            {"name", "Gus"},
                                            {"message", "The app does not start after the update"},
                                            {"email", "gus@example.com"},
                                            {"locale", "nl"}};
  ASSERT_TRUE(c.SubmitContact(Ctx(), fields, "nl"));
  auto rec = svc_.Last("POST", "contact");
  EXPECT_EQ(rec->body,
            R"({"email":"gus@example.com","locale":"nl","message":"The app does not start after )"
            R"(the update","name":"Gus","source":"app-linux"})");
  EXPECT_EQ(rec->Header("Accept-Language"), "nl");
  EXPECT_EQ(rec->Header("Authorization"), "Bearer tok-gus");

  // The client does not check the length itself: this one-word message is still sent, and the
  // refusal with its text comes from the service.
  fields["message"] = "short";
  auto st = New(svc_.BaseUrl(), "").SubmitContact(Ctx(), fields, "");
  ASSERT_FALSE(st);
  EXPECT_EQ(MessageTooShort(st.error()), std::optional<std::string>("Please tell us a bit more"));
  rec = svc_.Last("POST", "contact");
  // Header() gives "" for a header that is absent, so only a walk over the names proves that
  // Accept-Language was left out and not sent empty.
  bool has_lang = false;
  for (const auto& h : rec->headers) has_lang |= h.first == "Accept-Language";
  EXPECT_FALSE(has_lang);

  svc_.ReplyError("POST", "contact", 401, "error.auth.unauthorized");
  auto unauth = c.SubmitContact(Ctx(), fields, "nl");
  ASSERT_FALSE(unauth);
  EXPECT_TRUE(IsUnauthorized(unauth.error()));

  ASSERT_TRUE(c.DeleteAccount(Ctx()));
  EXPECT_FALSE(svc_.HasAccount("gus@example.com"));
  // Once the account is gone its token is no longer accepted, so a repeated deletion ends as
  // unauthorized, not as a success.
  auto again = c.DeleteAccount(Ctx());
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsUnauthorized(again.error()));
  EXPECT_EQ(svc_.Last("DELETE", "me/account")->body, "");
}

TEST_F(ApiAccount, PasskeyOptionsMustBeAnObject) {
  Client c = New(svc_.BaseUrl(), "");
  auto good = c.PasskeyLoginOptions(Ctx());
  ASSERT_TRUE(good);
  EXPECT_TRUE(core::ParseJson(*good)->contains("challenge"));
  EXPECT_EQ(svc_.Last("POST", "auth/webauthn/login/options")->body, "{}");

  // Only the blanks around the value may go. "z" stays before "a" and 2.50 keeps its zero, which
  // decoding and writing the JSON again might not preserve.
  svc_.Reply("POST", "auth/webauthn/login/options", 200, " {\"z\":1,\"a\":{\"b\":2.50}} \n");
  auto raw = c.PasskeyLoginOptions(Ctx());
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, "{\"z\":1,\"a\":{\"b\":2.50}}");

  // Deep nesting with text after the value: refused as it is read, never walked.
  const std::string deep = std::string(50000, '[') + std::string(50000, ']');
  // One body nests the arrays inside an object and the other has them at the top level, so the
  // depth limit is tested in both places.
  for (const std::string& body : {R"({"challenge":)" + deep + "} trailing", deep + " x"}) {
    svc_.Reply("POST", "auth/webauthn/login/options", 200, body);
    auto r = c.PasskeyLoginOptions(Ctx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(core::kJsonTooDeep)) << r.error().Text();
  }

  // These are valid JSON with status 200, so the failure comes from the client's own object check;
  // its text therefore has no method or status.
  for (const char* body : {"null", "[]", "\"x\"", "12"}) {
    svc_.Reply("POST", "auth/webauthn/register/options", 200, body);
    auto r = New(svc_.BaseUrl(), "tok").PasskeyRegisterOptions(Ctx());
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Text(),
              "api auth/webauthn/register/options: options are not a JSON object");
  }
  svc_.Reply("POST", "auth/webauthn/register/options", 200, "{}");
  auto empty = New(svc_.BaseUrl(), "tok").PasskeyRegisterOptions(Ctx());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "{}");
}

TEST_F(ApiAccount, PasskeyVerifyEmbedsTheCredentialAsItIs) {
  const std::string credential =
      "{ \"id\" : \"cred<1>\",\n \"type\":\"public-key\", \"response\": {\"clientDataJSON\": "
      "\"e30\", \"n\": 1.50 } }";
  svc_.Reply("POST", "auth/webauthn/login/verify", 200, R"({"token":"tok-pk"})");
  auto r = New(svc_.BaseUrl(), "").PasskeyLoginVerify(Ctx(), credential);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Token, "tok-pk");
  // The outer "response" is the client's wrapper and the inner one belongs to the credential.
  // Blanks and the line break are dropped, "<1>" is escaped, and the key order and 1.50 stay as
  // given.
  EXPECT_EQ(svc_.Last("POST", "auth/webauthn/login/verify")->body,
            R"({"response":{"id":"cred\u003c1\u003e","type":"public-key",)"
            R"("response":{"clientDataJSON":"e30","n":1.50}}})");

  // A success status is not enough: an empty token would leave the caller signed in with nothing
  // to send.
  svc_.Reply("POST", "auth/webauthn/login/verify", 200, R"({"token":""})");
  auto no_token = New(svc_.BaseUrl(), "").PasskeyLoginVerify(Ctx(), credential);
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().Text(), "api auth/webauthn/login/verify: no token");

  svc_.ReplyError("POST", "auth/webauthn/login/verify", 404, "error.auth.passkey_not_found");
  auto missing = New(svc_.BaseUrl(), "").PasskeyLoginVerify(Ctx(), credential);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsPasskeyNotFound(missing.error()));

  auto bad = New(svc_.BaseUrl(), "").PasskeyLoginVerify(Ctx(), "{not json");
  ASSERT_FALSE(bad);
  // Find gives null because text that is not JSON fails on the client's side and not as a refusal
  // with a status.
  EXPECT_EQ(Find(bad.error()), nullptr);

  svc_.AddAccount("hal@example.com", "tok-hal");
  Client c = New(svc_.BaseUrl(), "tok-hal");
  ASSERT_TRUE(c.PasskeyRegisterVerify(Ctx(), "{\"id\":\"x\"}", "Linux"));
  EXPECT_EQ(svc_.Last("POST", "auth/webauthn/register/verify")->body,
            R"({"response":{"id":"x"},"deviceName":"Linux"})");
  // A missing "verified" counts the same as false, so only an explicit confirmation registers the
  // passkey.
  for (const char* answer : {R"({"verified":false})", "{}"}) {
    svc_.Reply("POST", "auth/webauthn/register/verify", 200, answer);
    auto st = c.PasskeyRegisterVerify(Ctx(), "{\"id\":\"x\"}", "Linux");
    ASSERT_FALSE(st) << answer;
    EXPECT_EQ(st.error().Text(), "api auth/webauthn/register/verify: not verified");
  }
}

TEST(ApiAccountRules, AuthBusy) {
  auto err = [](int status, std::string code) {
    return ToError(Error{"POST", "auth/login", status, std::move(code), ""});
  };
  EXPECT_EQ(AuthBusy(err(429, "error.auth.otp_busy")), AuthBusyKind::AuthBusyCodeSent);
  EXPECT_EQ(AuthBusy(err(429, "")), AuthBusyKind::AuthBusyRateLimited);
  EXPECT_EQ(AuthBusy(err(429, "error.other")), AuthBusyKind::AuthBusyRateLimited);
  EXPECT_EQ(AuthBusy(err(400, "error.auth.otp_busy")), AuthBusyKind::AuthBusyNone);
  // A wrapped error must still be recognised, since callers may add context before asking.
  EXPECT_EQ(AuthBusy(quarn::Error::Wrap("sign-in", err(429, "error.auth.otp_busy"))),
            AuthBusyKind::AuthBusyCodeSent);
  // An error with no api::Error inside has no status to judge and counts as not busy.
  EXPECT_EQ(AuthBusy(quarn::Error("timeout")), AuthBusyKind::AuthBusyNone);
}

TEST(ApiAccountRules, ContactLongEnough) {
  // Length is counted in UTF-16 units: the emoji case has 19 characters, but the emoji takes two
  // units, which gives 20. Trimming covers U+00A0 and U+3000 too, so 19 units between them stay
  // 19. The row with the long third word has 25 units and fails on its three words.
  const std::pair<std::string, bool> cases[] = {
      {"Supercalifragilistic expialidocious everywhere", false},  // three words
      {"aaaaa bbbbb ccccc ddddd", true},                          // 23 units
      {"aaaa bbbb cccc ddddd", true},                             // exactly 20
      {"aaaa bbbb cccc dddd", false},                             // 19
      {"   aaaa bbbb cccc dddd   ", false},                       // blanks do not count
      {"\u00a0aaaa bbbb cccc dddd\u3000", false},
      {"aaaa bbbb cccc ddd\U0001F600", true},  // an emoji counts two
      {"aaaa bbbb ccccccccccccccc", false},
      {"", false},
  };
  for (const auto& [m, want] : cases) EXPECT_EQ(ContactLongEnough(m), want) << m;
}

TEST(ApiAccountRules, JsonObjectAndCompaction) {
  EXPECT_TRUE(isJSONObject("{}"));
  EXPECT_TRUE(isJSONObject(" {\"a\":1} "));
  // The first four parse but are not objects; the last two do not parse at all.
  for (const char* s : {"null", "[]", "\"s\"", "1", "{", ""}) EXPECT_FALSE(isJSONObject(s)) << s;
  auto c = compactRaw(" [ \"a b\" , {\"k\" : \"\\\" <\\u0041>\"} , 1e3 ] ");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, R"(["a b",{"k":"\" \u003c\u0041\u003e"},1e3])");
  // The three bytes are U+2028 in UTF-8, which must come out as an escape.
  auto sep = compactRaw("\"\xE2\x80\xA8\"");
  ASSERT_TRUE(sep);
  EXPECT_EQ(*sep, "\"\\u2028\"");
  EXPECT_FALSE(compactRaw("{\"a\":}"));
}

}  // namespace
}  // namespace quarn::api
