/*
 * Checks the API client by calling it against a local fake HTTP server and looking at both ends:
 * the result or error the caller gets, and the request the server recorded. Most tests first
 * script an answer for a method and path, then make one call through a client built with New, then
 * inspect the outcome with the error predicates. The fixture supplies an account whose token the
 * calls carry and replaces the device id hook. Later tests cover the date shared between copies of
 * a client, redirects, TLS, timeouts and concurrent calls.
 */
#include "api/client.hpp"

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "api/context_test.hpp"
#include "api/hooks.hpp"
#include "core/hooks.hpp"
#include "fakes/service/fake_service.hpp"
#include "session/deviceid.hpp"

namespace quarn::api {
namespace {

using fakes::FakeService;

// Every test runs with a fixed device id unless it says otherwise.
class ApiClient : public ::testing::Test {
 protected:
  ApiClient() { svc_.AddAccount("ann@example.com", "tok-ann", true); }
  FakeService svc_;
  Override<std::function<std::string()>> device_{hooks().device_id, [] { return "dev-1"; }};
};

TEST(ApiNew, BaseGetsOneClosingSlash) {
  EXPECT_EQ(New("https://api.example/api", "").BaseURL(), "https://api.example/api/");
  EXPECT_EQ(New("https://api.example/api/", "").BaseURL(), "https://api.example/api/");
  EXPECT_EQ(New("", "").BaseURL(), "/");
}

TEST_F(ApiClient, HeadersFollowTokenAndDeviceId) {
  struct {
    std::string token, device;
  } cases[] = {{"", ""}, {"tok-ann", ""}, {"", "dev-9"}, {"tok-ann", "dev-9"}};
  for (const auto& c : cases) {
    // Set over the fixture's own override for this one case. The lambda holds c by reference,
    // which is fine because the call is made and finished within the same iteration.
    Override dev(hooks().device_id, std::function<std::string()>([&] { return c.device; }));
    // Old records are dropped so that Last cannot return the request of the previous case.
    svc_.ClearRequests();
    (void)New(svc_.BaseUrl(), c.token).MyProfile(Ctx());
    auto rec = svc_.Last("GET", "profile");
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Header("Content-Type"), "application/json");
    EXPECT_EQ(rec->Header("Authorization"), c.token.empty() ? "" : "Bearer " + c.token);
    EXPECT_EQ(rec->Header("X-Device-Id"), c.device);
    // Header() gives "" for a header that is missing as well as for one sent empty. Walking the
    // raw list tells the two apart: without a token or device id the header must be left out
    // altogether.
    bool has_auth = false, has_device = false;
    for (const auto& [k, v] : rec->headers) {
      has_auth |= k == "Authorization";
      has_device |= k == "X-Device-Id";
    }
    EXPECT_EQ(has_auth, !c.token.empty());
    EXPECT_EQ(has_device, !c.device.empty());
    EXPECT_EQ(rec->body, "");
  }
}

TEST_F(ApiClient, SuccessDecodesFirstValueAndIgnoresUnknownKeys) {
  // One answer covers three rules: the unknown "extra" is skipped, a null leaves the optional
  // empty, and the text after the closing brace does not spoil the first value.
  svc_.Reply("GET", "profile", 200,
             R"({"email":"ann@example.com","extra":{"a":[1]},"hadSubscription":null} trailing)");
  auto p = New(svc_.BaseUrl(), "tok-ann").MyProfile(Ctx());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Email, "ann@example.com");
  EXPECT_FALSE(p->HadSubscription.has_value());
}

// Each body arrives with status 200, so the failure has to come from reading it: nothing at all,
// no JSON, a wrong type for a field, an array in place of the record, and a string that never
// ends.
TEST_F(ApiClient, BadSuccessAnswersAreErrorsNotCrashes) {
  const std::pair<int, std::string> bodies[] = {
      {200, ""},
      {200, "<html><body>maintenance</body></html>"},
      {200, R"({"email":42})"},
      {200, R"(["ann@example.com"])"},
      {200, R"({"email":"ann@example.com","hadSubscription":"yes"})"},
      {200, R"({"email":"unterminated)"},
  };
  for (const auto& [status, body] : bodies) {
    svc_.Reply("GET", "profile", status, body, "text/html");
    auto p = New(svc_.BaseUrl(), "tok-ann").MyProfile(Ctx());
    EXPECT_FALSE(p) << body;
    if (!p) {
      EXPECT_EQ(Find(p.error()), nullptr) << body;  // a decoding error, not a status
    }
  }
  // Without a record to decode, an empty 200 is success.
  svc_.Reply("DELETE", "me/account", 200, "");
  EXPECT_TRUE(New(svc_.BaseUrl(), "tok-ann").DeleteAccount(Ctx()));
}

// Each row gives an answer and what every predicate must say about it. Status and code count
// separately: the 403 row is blocked by its status although its code is another one, while the 400
// row with "error.auth.account_blocked" is blocked by its code alone. A code or message that is
// not a string, such as 7 or null, reads as empty without spoiling the other field.
TEST_F(ApiClient, ErrorTable) {
  struct Case {
    int status;
    std::string body;
    std::string code, message;
    bool blocked, not_found, unauthorized;
    // Empty when the code is a different one, which is not the same as a message that is present
    // but blank.
    std::optional<std::string> too_short;
  } cases[] = {
      {404, "404 page not found\n", "", "", false, true, false, {}},
      {400,
       R"({"code":7,"message":"  Try again later.  "})",
       "",
       "Try again later.",
       false,
       false,
       false,
       {}},
      {403, R"({"code":"error.auth.whatever"})", "error.auth.whatever", "", true, false, false, {}},
      {400,
       R"({"code":"error.auth.account_blocked","message":"Blocked"})",
       "error.auth.account_blocked",
       "Blocked",
       true,
       false,
       false,
       {}},
      {401,
       R"({"code":"error.auth.unauthorized","message":null})",
       "error.auth.unauthorized",
       "",
       false,
       false,
       true,
       {}},
      {400, R"({"code":"error.contact.message_too_short","message":" Say more "})",
       "error.contact.message_too_short", "Say more", false, false, false, "Say more"},
      {500, "<html><h1>Internal Server Error</h1></html>", "", "", false, false, false, {}},
      {422, R"([{"code":"x"}])", "", "", false, false, false, {}},
      {409,
       R"({"code":" spaced ","message":{"text":"x"}})",
       " spaced ",
       "",
       false,
       false,
       false,
       {}},
      // Cut at 65,536 bytes, the JSON no longer parses.
      {400,
       R"({"code":"error.big","message":")" + std::string(70000, 'x') + "\"}",
       "",
       "",
       false,
       false,
       false,
       {}},
  };
  for (const auto& c : cases) {
    svc_.Reply("DELETE", "me/account", c.status, c.body);
    auto st = New(svc_.BaseUrl(), "tok-ann").DeleteAccount(Ctx());
    ASSERT_FALSE(st) << c.status;
    const Error* e = Find(st.error());
    ASSERT_NE(e, nullptr) << c.status;
    EXPECT_EQ(*e, (Error{"DELETE", "me/account", c.status, c.code, c.message}));
    // Neither code nor message may show up in the text, so the expected string is built from the
    // status alone.
    EXPECT_EQ(st.error().Text(), "api DELETE me/account: " + std::to_string(c.status));
    EXPECT_EQ(StatusOf(st.error()), c.status);
    EXPECT_EQ(AuthError(st.error()), std::make_pair(c.code, c.message));
    EXPECT_EQ(IsAccountBlocked(st.error()), c.blocked) << c.status << " " << c.code;
    EXPECT_EQ(IsNotFound(st.error()), c.not_found);
    EXPECT_EQ(IsPasskeyNotFound(st.error()), c.not_found);
    EXPECT_EQ(IsUnauthorized(st.error()), c.unauthorized);
    EXPECT_EQ(MessageTooShort(st.error()), c.too_short);
    // The 404 row has a plain text body, so its code is "" but the optional is set. For other
    // statuses the optional itself is empty.
    EXPECT_EQ(NotFoundCode(st.error()),
              c.not_found ? std::optional<std::string>("") : std::optional<std::string>());
  }
}

// Sends `body` under a Content-Length ten bytes longer, then closes the connection.
fakes::Handler CutShort(int status, std::string body) {
  // The handler keeps its own copies of status and body, because it runs after this function has
  // returned.
  return [status, body](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(body.size() + 10, "application/json",
                             [body](size_t, size_t, httplib::DataSink& sink) {
                               // Returning false after the write makes httplib give up the answer,
                               // so the promised ten bytes never arrive and the client sees the
                               // body end early.
                               sink.write(body.data(), body.size());
                               return false;
                             });
  };
}

// The JSON sent with the 401 is complete; only the announced length is not reached. The error path
// therefore still finds code and message in what was read, and the status survives the failed
// read.
TEST_F(ApiClient, BodiesCutShortKeepWhatWasRead) {
  const std::string blocked = R"({"code":"error.auth.account_blocked","message":" Blocked "})";
  svc_.Handle("DELETE", "me/account", CutShort(401, blocked));
  auto del = New(svc_.BaseUrl(), "tok-ann").DeleteAccount(Ctx());
  ASSERT_FALSE(del);
  EXPECT_TRUE(IsUnauthorized(del.error())) << del.error().Text();
  EXPECT_EQ(AuthError(del.error()),
            std::make_pair(std::string("error.auth.account_blocked"), std::string("Blocked")));

  // A call that decodes nothing does not read the body.
  svc_.Handle("DELETE", "me/account", CutShort(200, "{"));
  EXPECT_TRUE(New(svc_.BaseUrl(), "tok-ann").DeleteAccount(Ctx()));

  // One that decodes fails with the read error, not with a status.
  svc_.Handle("GET", "profile", CutShort(200, R"({"email":"ann@example.com"})"));
  // The record arrived whole here too, yet the call must fail: on success a body that ended early
  // is not accepted, even if its beginning would parse.
  auto p = New(svc_.BaseUrl(), "tok-ann").MyProfile(Ctx());
  ASSERT_FALSE(p);
  EXPECT_EQ(Find(p.error()), nullptr);
  EXPECT_EQ(StatusOf(p.error()), 0);
}

TEST(ApiErrors, WrappedAndPlainErrors) {
  quarn::Error direct = ToError(Error{"GET", "me/locations?x=1", 404, "error.x", ""});
  quarn::Error wrapped = quarn::Error::Wrap("account sync", direct);
  EXPECT_EQ(StatusOf(direct), 404);
  // Find looks through the wrapping, StatusOf does not. The same 404 thus counts for IsNotFound
  // while StatusOf of the outer error is 0.
  EXPECT_EQ(StatusOf(wrapped), 0);
  EXPECT_TRUE(IsNotFound(wrapped));
  EXPECT_EQ(NotFoundCode(wrapped), std::optional<std::string>("error.x"));
  EXPECT_EQ(wrapped.Text(), "account sync: api GET me/locations?x=1: 404");

  // An error without an api::Error inside must give the neutral answer everywhere: 0, false, empty
  // strings or an empty optional.
  quarn::Error plain("http: GET https://x/: connection refused");
  EXPECT_EQ(StatusOf(plain), 0);
  EXPECT_FALSE(IsNotFound(plain));
  EXPECT_FALSE(IsAccountBlocked(plain));
  EXPECT_EQ(AuthError(plain), std::make_pair(std::string(), std::string()));
  EXPECT_FALSE(MessageTooShort(plain));
  EXPECT_FALSE(NotFoundCode(plain));
}

TEST(ApiErrors, StringFields) {
  EXPECT_EQ(ErrorCode(R"({"code":" a "})"), " a ");
  EXPECT_EQ(ErrorMessage(R"({"message":"\t hi \n"})"), "hi");
  EXPECT_EQ(ErrorCode(R"({"code":true})"), "");
  EXPECT_EQ(ErrorCode(R"({"error":{"code":"nested"}})"), "");
  // Error bodies are parsed as one whole text, unlike the bodies of successful answers, so a
  // second value makes the parse fail and the code comes out empty.
  EXPECT_EQ(ErrorCode(R"({"code":"a"} {"code":"b"})"), "");
  EXPECT_EQ(ErrorCode(""), "");
  // Of a repeated key the last value is kept.
  EXPECT_EQ(stringField(R"({"k":"v","k":"w"})", "k"), "w");
}

// The three spellings HTTP allows for a date all name the same second, 784111777 after the epoch.
// The middle one has a two-digit year, and 94 has to come out as 1994.
TEST_F(ApiClient, ServerDateFromTheThreeForms) {
  const auto want = std::chrono::system_clock::from_time_t(784111777);
  const char* forms[] = {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                         "Sun Nov  6 08:49:37 1994"};
  for (const char* form : forms) {
    // A new client for each form starts without a date, so a form that failed to parse could not
    // pass on the value left by the one before.
    Client c = New(svc_.BaseUrl(), "tok-ann");
    svc_.Handle("GET", "profile", [form](const httplib::Request&, httplib::Response& res) {
      res.set_header("Date", form);
      res.set_content(R"({"email":"a@b.c"})", "application/json");
    });
    EXPECT_FALSE(c.LastServerDate().has_value());
    ASSERT_TRUE(c.MyProfile(Ctx()));
    ASSERT_TRUE(c.LastServerDate().has_value()) << form;
    EXPECT_EQ(*c.LastServerDate(), want) << form;
  }
}

TEST_F(ApiClient, ServerDateKeptAcrossAnswersWithoutOne) {
  Client c = New(svc_.BaseUrl(), "tok-ann");
  std::string date = "Tue, 15 Nov 1994 08:12:31 GMT";
  int status = 500;
  // The handler reads date and status by reference, so the test changes the next answer by
  // assigning to them between calls.
  svc_.Handle("DELETE", "me/account", [&](const httplib::Request&, httplib::Response& res) {
    if (!date.empty()) res.set_header("Date", date);
    res.status = status;
  });
  EXPECT_FALSE(c.DeleteAccount(Ctx()));  // a 500 with a Date still counts
  auto first = c.LastServerDate();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::chrono::system_clock::from_time_t(784887151));
  date = "";
  status = 200;
  EXPECT_TRUE(c.DeleteAccount(Ctx()));
  EXPECT_EQ(c.LastServerDate(), first);
  // Neither a date that is no date nor one the clock cannot hold replaces it.
  for (const char* bad :
       {"yesterday at noon", "Fri, 31 Dec 9999 23:59:59 GMT", "Mon, 01 Jan 2300 00:00:00 GMT"}) {
    // The first text is no date at all. The other two are well formed but lie beyond 2262, where a
    // system_clock counting nanoseconds in 64 bits ends, so converting them would overflow.
    date = bad;
    EXPECT_TRUE(c.DeleteAccount(Ctx()));
    EXPECT_EQ(c.LastServerDate(), first) << bad;
  }
  // Copies share the date.
  Client copy = c;
  date = "Wed, 16 Nov 1994 08:12:31 GMT";
  EXPECT_TRUE(copy.DeleteAccount(Ctx()));
  // The call went through the copy and the date is read from the original; it is one day, 86,400
  // seconds, after the first.
  EXPECT_EQ(*c.LastServerDate(), std::chrono::system_clock::from_time_t(784973551));
}

TEST_F(ApiClient, RedirectToAnotherHostIsNotFollowed) {
  testkit::FakeHttpServer elsewhere;
  // Both replies here would count as success, so a client that followed the redirect would be
  // caught twice: by its result and by the request recorded on this server.
  elsewhere.Reply("GET", "/api/profile", 200, R"({"email":"evil@example.com"})");
  elsewhere.Reply("DELETE", "/api/me/account", 200, "{}");
  svc_.Handle("GET", "profile", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere.BaseUrl() + "/api/profile");
  });
  svc_.Handle("DELETE", "me/account", [&](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method, so following it would repeat the DELETE on the other server.
    res.status = 307;
    res.set_header("Location", elsewhere.BaseUrl() + "/api/me/account");
  });
  Client c = New(svc_.BaseUrl(), "tok-ann");
  auto p = c.MyProfile(Ctx());
  ASSERT_FALSE(p);
  EXPECT_EQ(StatusOf(p.error()), 302);
  // A call that decodes nothing must not take the unfollowed redirect for success.
  auto d = c.DeleteAccount(Ctx());
  ASSERT_FALSE(d);
  EXPECT_EQ(StatusOf(d.error()), 307);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(ApiClient, RedirectOnTheSameOriginIsFollowedWithItsHeaders) {
  svc_.Handle("GET", "profile", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // The location is a bare path, to be resolved against the origin of the first request. It
    // still lies under the fake's API base, which is why the reply is registered as "v2/profile".
    res.set_header("Location", "/api/v2/profile");
  });
  svc_.Reply("GET", "v2/profile", 200, R"({"email":"ann@example.com"})");
  auto p = New(svc_.BaseUrl(), "tok-ann").MyProfile(Ctx());
  ASSERT_TRUE(p) << p.error().Text();
  auto rec = svc_.Last("GET", "v2/profile");
  ASSERT_TRUE(rec);
  // The second request needs the token and device id as well, since it is the one that gets
  // answered with the record.
  EXPECT_EQ(rec->Header("Authorization"), "Bearer tok-ann");
  EXPECT_EQ(rec->Header("X-Device-Id"), "dev-1");
}

TEST_F(ApiClient, TlsWithTheTestCa) {
  svc_.StartTls();
  // The default client does not know the fake's test CA, so the call has to fail as a transport
  // error, and the error text must not give away the token.
  auto untrusted = New(svc_.TlsBaseUrl(), "tok-ann").MyProfile(Ctx());
  ASSERT_FALSE(untrusted);
  EXPECT_TRUE(untrusted.error().Is(core::kTransport)) << untrusted.error().Text();
  EXPECT_EQ(untrusted.error().Text().find("tok-ann"), std::string::npos);

  // Starts from the client's usual options and changes only the CA file, so the second call
  // differs from the first in nothing but whom it trusts.
  core::HttpClientOptions opts = DefaultHTTPOptions();
  opts.ca_file = svc_.CaFile();
  auto p = New(svc_.TlsBaseUrl(), "tok-ann")
               .WithHTTPClient(std::make_shared<core::HttpClient>(opts))
               .MyProfile(Ctx());
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(p->Email, "ann@example.com");
  EXPECT_EQ(p->HadSubscription, std::optional<bool>(true));
  auto recs = svc_.Requests();
  ASSERT_FALSE(recs.empty());
  EXPECT_EQ(recs.back().Header("Authorization"), "Bearer tok-ann");
}

TEST_F(ApiClient, WithHTTPClientKeepsTheDefaultWhenEmpty) {
  Client c = New(svc_.BaseUrl(), "tok-ann").WithHTTPClient(nullptr);
  EXPECT_TRUE(c.MyProfile(Ctx()));
}

TEST_F(ApiClient, TransportFailuresAndCancelledCalls) {
  // A port nobody listens on: the fake's own port after it is gone.
  std::string base;
  {
    testkit::FakeHttpServer gone;
    base = gone.BaseUrl() + "/api/";
  }
  auto p = New(base, "tok-ann").MyProfile(Ctx());
  ASSERT_FALSE(p);
  // No answer came, so there is no status and no api::Error to find.
  EXPECT_EQ(Find(p.error()), nullptr);
  EXPECT_EQ(p.error().Text().find("tok-ann"), std::string::npos);

  // Shared: the handler may start only after the call gave up.
  auto gate = std::make_shared<testkit::Gate>();
  svc_.Handle("GET", "profile", [gate](const httplib::Request&, httplib::Response& res) {
    gate->Wait(std::chrono::seconds(60));  // a call that ignores its context waits a minute
    res.set_content("{}", "application/json");
  });
  auto start = std::chrono::steady_clock::now();
  auto slow = New(svc_.BaseUrl(), "tok-ann")
                  .MyProfile(Context::Background().WithTimeout(std::chrono::milliseconds(200)));
  auto took = std::chrono::steady_clock::now() - start;
  // Opened before the assertions: a failing ASSERT leaves the test at once, and the handler would
  // then keep waiting for up to a minute.
  gate->Open();
  ASSERT_FALSE(slow);
  EXPECT_TRUE(slow.error().Is(kDeadlineExceeded)) << slow.error().Text();
  // The limit is far above the 200 ms timeout, to allow for a slow machine, and far below the
  // handler's 60 seconds, so it still shows whether the call waited for the answer.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// Six threads make five calls each on the same client, so 30 must succeed. Each call stores a
// server date while other threads may be reading it, which exercises the state the client shares.
TEST_F(ApiClient, ConcurrentCallsOnOneClient) {
  svc_.Handle("GET", "profile", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
    res.set_content(R"({"email":"ann@example.com"})", "application/json");
  });
  Client c = New(svc_.BaseUrl(), "tok-ann");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // Successes are only counted here and checked after the join, so the threads need no
        // assertions of their own.
        if (c.MyProfile(Ctx())) ++ok;
        (void)c.LastServerDate();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 30);
  EXPECT_TRUE(c.LastServerDate().has_value());
}

// Does without the fixture on purpose, because its override would hide the default hook. Two
// separate clients must send the same 32-character id, and it must be the one session::DeviceID()
// returns.
TEST(ApiDeviceId, DefaultIsTheSessionsStoredId) {
  testkit::TempHome home;
  FakeService svc;
  svc.AddAccount("ann@example.com", "tok-ann");
  ASSERT_TRUE(New(svc.BaseUrl(), "tok-ann").MyProfile(Ctx()));
  ASSERT_TRUE(New(svc.BaseUrl(), "tok-ann").MyProfile(Ctx()));
  auto recs = svc.RequestsTo("GET", "profile");
  ASSERT_EQ(recs.size(), 2u);
  std::string id = recs[0].Header("X-Device-Id");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(recs[1].Header("X-Device-Id"), id);
  EXPECT_EQ(id, session::DeviceID());
}

}  // namespace
}  // namespace quarn::api
