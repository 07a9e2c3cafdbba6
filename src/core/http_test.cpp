#include "core/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kit/http.hpp"

namespace quarn::core {
namespace {

using std::chrono::milliseconds;
using testkit::FakeHttpServer;
using Clock = std::chrono::steady_clock;

HttpRequest Get(const std::string& url, Headers headers = {}) {
  return HttpRequest{"GET", url, std::move(headers), ""};
}

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  FakeHttpServer srv;
  for (const char* m : {"GET", "POST", "PUT", "DELETE", "PATCH"}) {
    srv.Handle(m, "/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 201;
      res.set_header("X-Method", req.method);
      res.set_header("X-Empty", "");
      res.set_content(req.body, "text/plain");
    });
  }
  struct Case {
    std::string method, body;
  };
  const Case cases[] = {
      {"GET", ""},    {"POST", "{\"a\":1}"}, {"PUT", "put-body"}, {"DELETE", ""},
      {"PATCH", "p"}, {"POST", ""},  // an empty POST still sends Content-Length: 0
  };
  HttpClient client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    srv.ClearRequests();
    HttpRequest req{c.method,
                    srv.BaseUrl() + "/echo?q=a%20b&r=1",
                    {{"X-Node-Secret", "s3"}, {"Accept", "application/json"}},
                    c.body};
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 201);
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->Header("x-method"), c.method);
    EXPECT_EQ(resp->Header("X-METHOD"), c.method);
    EXPECT_EQ(resp->Header("Missing"), "");
    EXPECT_EQ(resp->url, req.url);
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, c.method);
    EXPECT_EQ(got[0].path, "/echo?q=a%20b&r=1");
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].Header("x-node-secret"), "s3");
    EXPECT_EQ(got[0].Header("Accept"), "application/json");
    // curl's own defaults must not leak into what is sent.
    EXPECT_EQ(got[0].Header("Content-Type"), "");
    EXPECT_EQ(got[0].Header("Expect"), "");
    EXPECT_EQ(got[0].remote_addr, "127.0.0.1");
    // Without one of its own a request carries no Accept header at all.
    auto bare = client.Do(Context::Background(), Get(srv.BaseUrl() + "/echo"));
    ASSERT_TRUE(bare.has_value()) << bare.error().Text();
    EXPECT_EQ(srv.Requests().back().Header("Accept"), "");
    if (c.method == "POST" || c.method == "PUT" || c.method == "PATCH") {
      EXPECT_EQ(got[0].Header("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST(HttpClient, KeepsHeadersInTheOrderReceived) {
  FakeHttpServer srv;
  srv.Handle("GET", "/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "a=1");
    res.set_header("Set-Cookie", "b=2");
    res.set_content("x", "text/plain");
  });
  auto resp = HttpClient().Do(Context::Background(), Get(srv.BaseUrl() + "/h"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  std::vector<std::string> cookies;
  for (const auto& [k, v] : resp->headers) {
    if (k == "Set-Cookie") cookies.push_back(v);
  }
  EXPECT_EQ(cookies, (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(resp->Header("set-cookie"), "a=1");
  EXPECT_EQ(resp->Header("content-type"), "text/plain");
}

TEST(HttpClient, RefusesHeaderValuesThatWouldSplitTheRequest) {
  FakeHttpServer srv;
  srv.Reply("GET", "/x", 200, "ok");
  auto resp = HttpClient().Do(Context::Background(),
                              Get(srv.BaseUrl() + "/x", {{"X-A", "v\r\nX-Injected: 1"}}));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(srv.Requests().size(), 0u);
}

TEST(HttpClient, DeadlineFromOptionsOrContextEndsASlowAnswer) {
  FakeHttpServer srv;
  testkit::Gate gate;
  srv.Handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    gate.Wait(milliseconds(5000));
    res.set_content("late", "text/plain");
  });
  struct Case {
    const char* name;
    milliseconds client_timeout;
    std::optional<milliseconds> ctx_timeout;
  };
  const Case cases[] = {
      {"client timeout", milliseconds(200), std::nullopt},
      {"context deadline", milliseconds(30000), milliseconds(200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClientOptions o;
    o.timeout = c.client_timeout;
    Context ctx =
        c.ctx_timeout ? Context::Background().WithTimeout(*c.ctx_timeout) : Context::Background();
    auto start = Clock::now();
    auto resp = HttpClient(o).Do(ctx, Get(srv.BaseUrl() + "/slow"));
    auto took = Clock::now() - start;
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kDeadlineExceeded)) << resp.error().Text();
    EXPECT_FALSE(resp.error().Is(kTransport));
    EXPECT_EQ(resp.error().Text(),
              "http: GET " + srv.BaseUrl() + "/slow: context deadline exceeded");
    EXPECT_GE(took, milliseconds(150));
    EXPECT_LT(took, milliseconds(2000));
  }
}

TEST(HttpClient, ExpiredContextSendsNothing) {
  FakeHttpServer srv;
  srv.Reply("GET", "/x", 200, "ok");
  Context ctx = Context::Background().WithTimeout(milliseconds(0));
  auto resp = HttpClient().Do(ctx, Get(srv.BaseUrl() + "/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kDeadlineExceeded)) << resp.error().Text();
  Context canceled = Context::Background().WithCancel();
  canceled.Cancel();
  resp = HttpClient().Do(canceled, Get(srv.BaseUrl() + "/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kCanceled)) << resp.error().Text();
  EXPECT_EQ(srv.Requests().size(), 0u);
}

TEST(HttpClient, CancelEndsAWaitingRequestAtOnce) {
  FakeHttpServer srv;
  testkit::Gate gate;
  std::atomic<int> arrived{0};
  srv.Handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    ++arrived;
    gate.Wait(milliseconds(60000));
    res.set_content("late", "text/plain");
  });
  // Unwoken, the transfer sees a cancel only when curl's wait ends. Once curl's own timer
  // some 200 ms into the transfer has fired, that wait is the one-second idle tick: a
  // cancel 300 ms after the request arrived then takes the try past 1.2 s. One quick try
  // in five shows the wake-up, and a loaded machine does not slow all five.
  std::vector<milliseconds> tries;
  for (int i = 0; i < 5; ++i) {
    Context ctx = Context::Background().WithCancel();
    std::thread canceller([&] {
      (void)testkit::Eventually([&] { return arrived > i; }, std::chrono::seconds(30));
      std::this_thread::sleep_for(milliseconds(300));
      ctx.Cancel();
    });
    auto start = Clock::now();
    auto resp = HttpClient().Do(ctx, Get(srv.BaseUrl() + "/slow"));
    auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    canceller.join();
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kCanceled)) << resp.error().Text();
    EXPECT_FALSE(resp.error().Is(kDeadlineExceeded));
    if (took < milliseconds(900)) return;
    tries.push_back(took);
  }
  std::string spans;
  for (auto t : tries) spans += " " + std::to_string(t.count()) + " ms";
  ADD_FAILURE() << "no cancel ended its request at once:" << spans;
}

TEST(HttpClient, BodyCap) {
  FakeHttpServer srv;
  srv.Reply("GET", "/exact", 200, std::string(1000, 'a'), "text/plain");
  srv.Reply("GET", "/over", 200, std::string(1001, 'a'), "text/plain");
  srv.Handle("GET", "/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      std::string part(300, 'b');
      for (int i = 0; i < 10; ++i) sink.write(part.data(), part.size());
      sink.done();
      return true;
    });
  });
  HttpClientOptions o;
  o.max_body = 1000;
  HttpClient client(o);
  auto ok = client.Do(Context::Background(), Get(srv.BaseUrl() + "/exact"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Text();
  EXPECT_EQ(ok->body.size(), 1000u);
  for (const char* path : {"/over", "/chunked"}) {
    SCOPED_TRACE(path);
    auto resp = client.Do(Context::Background(), Get(srv.BaseUrl() + path));
    ASSERT_FALSE(resp.has_value());
    EXPECT_TRUE(resp.error().Is(kBodyTooLarge)) << resp.error().Text();
    EXPECT_FALSE(resp.error().Is(kTransport));
  }
}

// Answers with a status and a Content-Length of 100, then closes after a few bytes.
void ReplyCutShort(FakeHttpServer& srv, const std::string& path, int status) {
  srv.Handle("GET", path, [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content_provider(100, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("partial", 7);
      return false;
    });
  });
}

TEST(HttpClient, ReadLimitAndBrokenBodies) {
  FakeHttpServer srv;
  srv.Reply("GET", "/long", 200, std::string(5000, 'x'), "text/plain");
  ReplyCutShort(srv, "/short", 401);
  auto upTo = [](std::optional<size_t> n) { return [n](long) { return n; }; };
  struct Case {
    std::string name, path;
    std::function<std::optional<size_t>(long)> limit;
    bool keep_partial;
    bool ok;
    std::string body;
    bool read_error;
  };
  const Case cases[] = {
      {"a limit cuts the body quietly", "/long", upTo(10), false, true, std::string(10, 'x'),
       false},
      {"a limit above max_body still reads to the limit", "/long", upTo(2000), false, true,
       std::string(2000, 'x'), false},
      {"a zero limit reads nothing", "/long", upTo(0), false, true, "", false},
      {"no limit: over max_body is an error", "/long", nullptr, false, false, "", false},
      {"a broken body fails the request", "/short", nullptr, false, false, "", false},
      {"a broken body is kept on request", "/short", nullptr, true, true, "partial", true},
      {"a limit reached before the break", "/short", upTo(4), true, true, "part", false},
      {"the limit is chosen by status", "/short",
       [](long st) { return st >= 400 ? std::optional<size_t>(3) : std::nullopt; }, false, true,
       "par", false},
  };
  HttpClientOptions o;
  o.max_body = 1000;
  HttpClient client(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpRequest req = Get(srv.BaseUrl() + c.path);
    auto resp = client.Do(Context::Background(), req, BodyRead{c.limit, c.keep_partial});
    ASSERT_EQ(resp.has_value(), c.ok) << (resp ? resp->body : resp.error().Text());
    if (!c.ok) continue;
    EXPECT_EQ(resp->body, c.body);
    EXPECT_EQ(resp->status, c.path == "/short" ? 401 : 200);
    ASSERT_EQ(resp->read_error.has_value(), c.read_error);
    if (c.read_error) {
      EXPECT_TRUE(resp->read_error->Is(kTransport)) << resp->read_error->Text();
    }
  }
}

TEST(HttpClient, HeaderBlockCap) {
  FakeHttpServer srv;
  srv.Handle("GET", "/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Big", std::string(2000, 'h'));
    res.set_content("x", "text/plain");
  });
  HttpClientOptions o;
  o.max_header_bytes = 1024;
  auto resp = HttpClient(o).Do(Context::Background(), Get(srv.BaseUrl() + "/big"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kHeadersTooLarge)) << resp.error().Text();
  o.max_header_bytes = 4096;
  resp = HttpClient(o).Do(Context::Background(), Get(srv.BaseUrl() + "/big"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->Header("X-Big").size(), 2000u);
}

void RedirectTo(FakeHttpServer& srv, const std::string& method, const std::string& path, int status,
                std::string location) {
  srv.Handle(method, path, [status, location](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_header("Location", location);
    res.set_content("moved", "text/plain");
  });
}

TEST(HttpClient, NeverPolicyReturnsTheRedirect) {
  FakeHttpServer srv;
  RedirectTo(srv, "GET", "/r", 302, "/target");
  srv.Reply("GET", "/target", 200, "target");
  auto resp = HttpClient().Do(Context::Background(), Get(srv.BaseUrl() + "/r"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->Header("Location"), "/target");
  EXPECT_EQ(resp->url, srv.BaseUrl() + "/r");
  EXPECT_EQ(srv.Count("GET", "/target"), 0u);
}

TEST(HttpClient, SameOriginFollowsWithinTheOriginKeepingCredentials) {
  FakeHttpServer srv;
  for (const char* m : {"GET", "POST"}) {
    srv.Handle(m, "/target", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.method + ":" + req.body, "text/plain");
    });
  }
  struct Case {
    int status;
    std::string location;  // relative or absolute
    std::string method;
    std::string want;  // method and body seen by the target
  };
  const std::string abs = srv.BaseUrl() + "/target";
  const Case cases[] = {
      {302, "/target", "GET", "GET:"},
      {301, "target", "GET", "GET:"},  // relative to /r
      {302, abs, "POST", "GET:"},      // a POST becomes a GET without its body
      {303, "/target", "POST", "GET:"},
      {307, "/target", "POST", "POST:payload"},  // 307/308 keep method and body
      {308, abs, "POST", "POST:payload"},
  };
  HttpClientOptions o;
  o.redirects = RedirectPolicy::kSameOrigin;
  HttpClient client(o);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.location + " " + c.method);
    srv.ClearRequests();
    RedirectTo(srv, c.method, "/r", c.status, c.location);
    HttpRequest req{c.method,
                    srv.BaseUrl() + "/r",
                    {{"Authorization", "Bearer tok-1"}},
                    c.method == "POST" ? "payload" : ""};
    if (c.method == "POST") req.headers.emplace_back("Content-Type", "application/json");
    auto resp = client.Do(Context::Background(), req);
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body, c.want);
    EXPECT_EQ(resp->url, abs);
    auto got = srv.Requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].Header("Authorization"), "Bearer tok-1");
    if (c.want == "GET:") {
      EXPECT_EQ(got[1].Header("Content-Type"), "");
    }
  }
}

TEST(HttpClient, CredentialsNeverFollowARedirectToAnotherHost) {
  FakeHttpServer srv;
  FakeHttpServer other;
  other.Reply("GET", "/steal", 200, "stolen");
  // Another port, another host name for the same loopback address, another scheme.
  const std::string targets[] = {
      other.BaseUrl() + "/steal",
      "http://localhost:" + std::to_string(other.Port()) + "/steal",
      "https://127.0.0.1:" + std::to_string(srv.Port()) + "/steal",
  };
  HttpClientOptions o;
  o.redirects = RedirectPolicy::kSameOrigin;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    RedirectTo(srv, "GET", "/r", 302, target);
    auto resp = HttpClient(o).Do(Context::Background(),
                                 Get(srv.BaseUrl() + "/r", {{"Authorization", "Bearer tok-2"}}));
    ASSERT_TRUE(resp.has_value()) << resp.error().Text();
    EXPECT_EQ(resp->status, 302);
    EXPECT_EQ(resp->Header("Location"), target);
    EXPECT_EQ(other.Requests().size(), 0u);
  }

  // Following anywhere reaches the other host, but without the credentials.
  o.redirects = RedirectPolicy::kAny;
  RedirectTo(srv, "GET", "/r", 302, targets[0]);
  auto resp = HttpClient(o).Do(
      Context::Background(),
      Get(srv.BaseUrl() + "/r", {{"Authorization", "Bearer tok-2"}, {"Cookie", "s=1"}}));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "stolen");
  auto got = other.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Header("Authorization"), "");
  EXPECT_EQ(got[0].Header("Cookie"), "");
}

TEST(HttpClient, RedirectLoopStopsAtTheLimit) {
  FakeHttpServer srv;
  RedirectTo(srv, "GET", "/loop", 302, "/loop");
  HttpClientOptions o;
  o.redirects = RedirectPolicy::kSameOrigin;
  o.max_redirects = 3;
  auto resp = HttpClient(o).Do(Context::Background(), Get(srv.BaseUrl() + "/loop"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text(), "http: GET " + srv.BaseUrl() + "/loop: stopped after 3 redirects");
  EXPECT_EQ(srv.Count("GET", "/loop"), 4u);
}

TEST(HttpClient, BindsToAnInterface) {
  FakeHttpServer srv;
  srv.Reply("GET", "/x", 200, "ok");
  HttpClientOptions o;
  o.interface = "lo";
  auto resp = HttpClient(o).Do(Context::Background(), Get(srv.BaseUrl() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "ok");

  o.interface = "quarnnone0";
  resp = HttpClient(o).Do(Context::Background(), Get(srv.BaseUrl() + "/x"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kTransport)) << resp.error().Text();
  EXPECT_EQ(srv.Count("GET", "/x"), 1u);
}

TEST(HttpClient, OwnResolverReplacesTheSystemsForNamesOnly) {
  FakeHttpServer srv;
  srv.Reply("GET", "/x", 200, "ok");
  std::vector<std::string> asked;
  HttpClientOptions o;
  Result<std::vector<std::string>> answer = std::vector<std::string>{"127.0.0.1"};
  o.resolve = [&](const Context&, const std::string& host) {
    asked.push_back(host);
    return answer;
  };
  const std::string port = std::to_string(srv.Port());
  // A name nobody else could resolve reaches the server through our answer.
  auto resp = HttpClient(o).Do(Context::Background(), Get("http://outside.invalid:" + port + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(resp->body, "ok");
  // A literal is never looked up.
  resp = HttpClient(o).Do(Context::Background(), Get(srv.BaseUrl() + "/x"));
  ASSERT_TRUE(resp.has_value()) << resp.error().Text();
  EXPECT_EQ(asked, std::vector<std::string>{"outside.invalid"});

  struct Case {
    Result<std::vector<std::string>> answer;
    std::string text;
  };
  const Case failures[] = {
      {Fail(Error("lookup outside.invalid: no answer")),
       "http: GET http://outside.invalid:" + port + "/x: lookup outside.invalid: no answer"},
      {std::vector<std::string>{},
       "http: GET http://outside.invalid:" + port + "/x: no address for outside.invalid"},
      {std::vector<std::string>{"127.0.0.1 --x"},
       "http: GET http://outside.invalid:" + port + "/x: bad address \"127.0.0.1 --x\""},
  };
  for (const Case& c : failures) {
    answer = c.answer;
    resp = HttpClient(o).Do(Context::Background(), Get("http://outside.invalid:" + port + "/x"));
    ASSERT_FALSE(resp.has_value());
    EXPECT_EQ(resp.error().Text(), c.text);
  }
  EXPECT_EQ(srv.Count("GET", "/x"), 2u);
}

TEST(HttpClient, TransportFailureNamesTheRequestButNotItsSecrets) {
  int port;
  {
    FakeHttpServer gone;
    port = gone.Port();
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/x";
  HttpRequest req{"POST", url, {{"Authorization", "Bearer very-secret-token"}}, "body-secret"};
  auto resp = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kTransport));
  EXPECT_FALSE(resp.error().Is(kDeadlineExceeded));
  EXPECT_TRUE(resp.error().Text().starts_with("http: POST " + url + ": ")) << resp.error().Text();
  EXPECT_EQ(resp.error().Text().find("secret"), std::string::npos) << resp.error().Text();

  // A password in the URL is not repeated either.
  req.url = "http://user:hunter2@127.0.0.1:" + std::to_string(port) + "/x";
  resp = HttpClient().Do(Context::Background(), req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error().Text().find("hunter2"), std::string::npos) << resp.error().Text();
}

TEST(HttpClient, OnlyHttpSchemes) {
  auto resp = HttpClient().Do(Context::Background(), Get("file:///etc/passwd"));
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(resp.error().Is(kTransport));
}

TEST(HttpText, CanonicalHeaderName) {
  const std::pair<const char*, const char*> cases[] = {
      {"x-node-secret", "X-Node-Secret"},
      {"CONTENT-TYPE", "Content-Type"},
      {"www-authenticate", "Www-Authenticate"},
      {"x--y", "X--Y"},
      {"-x", "-X"},
      {"", ""},
      {"bad name", "bad name"},  // not a token: left as it is
      {"x:y", "x:y"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderName(in), want) << in;
}

TEST(HttpText, Escapes) {
  const char* in = "a b/c;d,e?f$&+:=@~-_.é%";
  EXPECT_EQ(PathEscape(in), "a%20b%2Fc%3Bd%2Ce%3Ff$&+:=@~-_.%C3%A9%25");
  EXPECT_EQ(QueryEscape(in), "a+b%2Fc%3Bd%2Ce%3Ff%24%26%2B%3A%3D%40~-_.%C3%A9%25");
  EXPECT_EQ(PathEscape(""), "");
  EXPECT_EQ(QueryEscape("A-z0_9"), "A-z0_9");
}

}  // namespace
}  // namespace quarn::core
