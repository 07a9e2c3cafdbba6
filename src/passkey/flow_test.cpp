/*
 * Runs whole ceremonies against a fake service and a scripted page that takes the browser's place.
 * The fixture builds a Flow whose opener hands the URL to the page, which then talks to the real
 * loopback server. Afterwards the tests look at the outcome, the requests the service recorded and
 * whether the port still answers. A page is joined before its recorded statuses are read.
 */
#include "passkey/flow.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api/client.hpp"
#include "core/hooks.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "fakes/service/fake_service.hpp"
#include "fakes/service/scripted_page.hpp"
#include "kit/kit.hpp"
#include "passkey/clientdata.hpp"
#include "passkey/errors.hpp"
#include "passkey/hooks.hpp"

namespace quarn::passkey {
namespace {

using namespace std::chrono_literals;

using fakes::queryValue;
using fakes::ScriptedPage;

class PasskeyFlow : public ::testing::Test {
 protected:
  // The opener keeps `page` by reference, so the page must outlive the flow's Run. Origins stays
  // empty, which selects the built-in list.
  Flow flowFor(const std::string& mode, const std::string& token, ScriptedPage& page) {
    Flow f;
    f.Mode = mode;
    api::Client client = api::New(svc_.BaseUrl(), token);
    if (mode == "register") {
      f.API = std::make_shared<RegisterAPI>(client);
    } else {
      f.API = std::make_shared<LoginAPI>(client);
    }
    // The trailing slash is there to be dropped by PageURL: the prefixes checked below have a
    // single slash before "app-passkey".
    f.ClientBase = "https://my.quarn.app/";
    f.Lang = "he";
    f.Open = [&page](const std::string& url) { return page.Open(url); };
    f.Timeout = 10s;
    return f;
  }

  testkit::TempHome home_;
  fakes::FakeService svc_;
};

TEST_F(PasskeyFlow, SignIn) {
  svc_.AddAccount("ann@example.com", "tok-ann");
  svc_.AddPasskey("ann@example.com", "cred-ann");
  ScriptedPage page;
  Flow f = flowFor("login", "", page);
  f.Open = nullptr;  // the screens' opener, replaced here through the hook
  // With Open empty, Run goes through OpenPage, which looks up the hook at the time of the call;
  // the override therefore has to be in place before Run.
  Override open(hooks().open_browser,
                std::function<Status(const std::string&)>(
                    [&page](const std::string& url) { return page.Open(url); }));
  std::string code;
  f.OnCode = [&code](const std::string& c) { code = c; };

  auto token = f.Run(Context::Background().WithTimeout(20s));
  page.Join();
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-ann");

  const std::string url = page.Url();
  EXPECT_TRUE(core::HasPrefix(url, "https://my.quarn.app/app-passkey?mode=login&port="));
  EXPECT_TRUE(core::HasSuffix(url, "&lng=he"));
  // 24 random bytes in unpadded base64url: 24 / 3 * 4 = 32 characters.
  EXPECT_EQ(queryValue(url, "state").size(), 32u);
  EXPECT_EQ(code, VerificationCode(queryValue(url, "state")));
  EXPECT_EQ(page.options_status, 200);
  // 204 means that this post decided the ceremony; 410 would mean it had already ended.
  EXPECT_EQ(page.result_status, 204);
  auto options = svc_.Last("POST", "auth/webauthn/login/options");
  ASSERT_TRUE(options);
  EXPECT_EQ(options->body, "{}");
  auto verify = svc_.Last("POST", "auth/webauthn/login/verify");
  ASSERT_TRUE(verify);
  auto sent = core::ParseJson(verify->body);
  ASSERT_TRUE(sent);
  // The request wraps the credential in "response", and the credential has a "response" member of
  // its own, hence the doubled key below.
  EXPECT_EQ((*sent)["response"]["id"], "cred-ann");
  EXPECT_EQ((*sent)["response"]["response"]["authenticatorData"], "AAAA");
  EXPECT_TRUE(testkit::RefusesConnections(page.Port()));
}

TEST_F(PasskeyFlow, RegisterThenSignIn) {
  svc_.AddAccount("bo@example.com", "tok-bo");
  ScriptedPage page;
  page.credential_id = "cred-bo";
  // The Flow is a temporary, which lives to the end of the full expression and so through the
  // whole blocking Run.
  auto saved = flowFor("register", "tok-bo", page).Run(Context::Background().WithTimeout(20s));
  page.Join();
  ASSERT_TRUE(saved) << saved.error().Text();
  EXPECT_EQ(*saved, "");
  EXPECT_TRUE(core::HasPrefix(page.Url(), "https://my.quarn.app/app-passkey?mode=register&"));
  EXPECT_TRUE(svc_.HasPasskey("bo@example.com", "cred-bo"));
  auto verify = svc_.Last("POST", "auth/webauthn/register/verify");
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->Header("Authorization"), "Bearer tok-bo");
  EXPECT_EQ((*core::ParseJson(verify->body))["deviceName"], "Linux");
  EXPECT_TRUE(testkit::RefusesConnections(page.Port()));

  // A second page with the same credential id: signing in with it shows that the service really
  // stored what the first ceremony registered.
  ScriptedPage again;
  again.credential_id = "cred-bo";
  auto token = flowFor("login", "", again).Run(Context::Background().WithTimeout(20s));
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(*token, "tok-bo");
}

// Every row must fail with its own sentinel after exactly one options request and no verify
// request, with the port closed again.
TEST_F(PasskeyFlow, EndsWithoutVerify) {
  svc_.AddAccount("ann@example.com", "tok-ann");
  svc_.AddPasskey("ann@example.com", "cred-ann");
  // `page` spoils a page that would otherwise succeed; the defaults leave the time-out long and
  // the context uncancelled, so only the last rows set them.
  struct Case {
    const char* name;
    std::function<void(ScriptedPage&)> page;
    const Sentinel* want;
    std::chrono::milliseconds timeout = 10s;
    bool cancel = false;
  };
  // The mismatch rows get past the server, which looks only at the shape of the post, and fail in
  // CheckClientData. The error rows are turned into sentinels by parseResult. The silent rows
  // never post: the 300 ms timer ends the first, the cancelled context the second.
  const Case cases[] = {
      {"other challenge", [](ScriptedPage& p) { p.challenge = "b3RoZXI"; }, &kMismatch},
      {"other kind", [](ScriptedPage& p) { p.type = "webauthn.create"; }, &kMismatch},
      {"origin not allowed", [](ScriptedPage& p) { p.client_origin = "https://my.quarn.app.evil"; },
       &kMismatch},
      {"user cancelled", [](ScriptedPage& p) { p.error = "NotAllowedError"; }, &kCancelled},
      {"aborted", [](ScriptedPage& p) { p.error = "AbortError"; }, &kCancelled},
      {"browser error", [](ScriptedPage& p) { p.error = "SecurityError"; }, &kBrowserError},
      {"no answer", [](ScriptedPage& p) { p.silent = true; }, &kTimedOut, 300ms},
      {"flow cancelled", [](ScriptedPage& p) { p.silent = true; }, &kCancelled, 10s, true},
  };
  for (const auto& c : cases) {
    // The fake service is shared by the rows; without this the counts below would add up from row
    // to row.
    svc_.ClearRequests();
    ScriptedPage page;
    c.page(page);
    Flow f = flowFor("login", "", page);
    f.Timeout = c.timeout;
    Context ctx = Context::Background().WithCancel();
    // Declared after `page` and `ctx`, so at the end of a row it is joined while the page its
    // thread refers to still exists.
    std::jthread canceller;
    if (c.cancel) {
      // Once the page is open the flow waits for its answer: the cancel ends that wait.
      canceller = std::jthread([ctx, &page] {
        EXPECT_TRUE(testkit::Eventually([&] { return !page.Url().empty(); }, 30s));
        ctx.Cancel();
      });
    }
    auto token = f.Run(ctx);
    page.Join();
    ASSERT_FALSE(token) << c.name;
    EXPECT_TRUE(token.error().Is(*c.want)) << c.name << ": " << token.error().Text();
    EXPECT_EQ(svc_.Count("POST", "auth/webauthn/login/options"), 1u) << c.name;
    EXPECT_EQ(svc_.Count("POST", "auth/webauthn/login/verify"), 0u) << c.name;
    EXPECT_TRUE(testkit::RefusesConnections(page.Port())) << c.name;
  }
}

TEST_F(PasskeyFlow, ServiceAndOpenerFailures) {
  ScriptedPage page;
  // Options the service refuses: no server, no browser.
  svc_.ReplyError("POST", "auth/webauthn/login/options", 403, "error.auth.account_blocked");
  auto blocked = flowFor("login", "", page).Run(Context::Background());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(api::IsAccountBlocked(blocked.error()));
  // An empty URL shows that the opener never ran: Run returned before it started a server.
  EXPECT_EQ(page.Url(), "");

  // A passkey the service does not know passes its error through.
  svc_.Reply("POST", "auth/webauthn/login/options", 200, R"({"challenge":"Y2hhbGxlbmdl"})");
  // This test adds no account or passkey, so the page's credential passes the local checks and is
  // refused only by the service.
  ScriptedPage unknown;
  auto missing = flowFor("login", "", unknown).Run(Context::Background().WithTimeout(20s));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(api::IsPasskeyNotFound(missing.error()));

  // The browser cannot be started: the server it would have talked to is gone.
  std::string opened;
  // flowFor needs a page, but its opener is replaced on the next line, so `page` stays unopened.
  Flow f = flowFor("login", "", page);
  f.Open = [&opened](const std::string& url) {
    opened = url;
    return Status(Fail(Error("passkey: xdg-open: executable file not found")));
  };
  auto no_browser = f.Run(Context::Background());
  ASSERT_FALSE(no_browser);
  EXPECT_EQ(no_browser.error().Text(), "passkey: xdg-open: executable file not found");
  // Stops the test before std::stoi, which throws when it is given no digits.
  ASSERT_FALSE(opened.empty());
  EXPECT_TRUE(testkit::RefusesConnections(std::stoi(queryValue(opened, "port"))));
}

}  // namespace
}  // namespace quarn::passkey
