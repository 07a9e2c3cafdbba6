/*
 * Checks version order, description decoding and the HTTPS rule as plain functions, then the whole
 * fetch against a fake HTTP server on this machine. The fetch tests pass a context with its own
 * deadline or a cancelled one, and treat an empty result as the sole sign of failure. Where a
 * refusal is expected, the served description is mostly one that would otherwise be offered, so
 * that the condition under test is what decides.
 */
#include "update/check.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "config/download.hpp"
#include "kit/http.hpp"

namespace quarn::update {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kRunning = "0.3.23";

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes. The
// urlArm64 value is fixed, and the full decoding case below expects exactly that one.
std::string description(std::string_view version, std::string_view url) {
  return std::string(R"({"version": ")") + std::string(version) + R"(", "url": ")" +
         std::string(url) + R"(", "urlArm64": "https://dl.example/quarn-arm64.deb"})";
}

// The table covers missing parts, signs, stray spaces and overflow. A part that does not parse
// counts as 0, which is why 0.3.24-beta ranks below 0.3.23: its third part is 0 against 23.
TEST(Compare, VersionsPartByPart) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  const Case cases[] = {
      {"0.3.24", "0.3.23", 1},
      {"v0.4", "0.3.23", 1},
      {"0.3.23.1", "0.3.23", 1},
      {"0.3.23", "0.3.23", 0},
      {"0.3.9", "0.3.23", -1},
      {"0.3.24-beta", "0.3.23", -1},
      {"V0.3.23", "v0.3.23", 0},
      {"vV1", "1", 0},
      {"0.3.23.0", "0.3.23", 0},
      {"1", "0.9.9", 1},
      {"", "0", 0},
      {"", "0.0.1", -1},
      {"x.y", "0.0", 0},
      {"0.3.+24", "0.3.23", 1},
      {"0.-1", "0.0", -1},
      {"0.3. 24", "0.3.23", -1},
      {"1.99999999999999999999", "1.1", -1},
      {"10.0", "9.99", 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // Swapping the arguments must flip the sign, so each row also covers the longer or malformed
    // version on the other side.
    EXPECT_EQ(compare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ParseInfo, KeepsOnlyUsableDescriptions) {
  const Info full{"0.3.24", "https://dl.example/quarn.deb", "https://dl.example/quarn-arm64.deb"};
  EXPECT_EQ(parseInfo(description("0.3.24", "https://dl.example/quarn.deb")), full);
  // Keys match without regard to case; the last of equal keys wins; others are ignored.
  EXPECT_EQ(parseInfo(R"({"VERSION": "1", "Url": "HTTPS://x/", "url": "https://y/", "n": 1})"),
            (Info{"1", "https://y/", ""}));
  // A null value counts as an absent key, while the number 5 for the same key is refused below.
  EXPECT_EQ(parseInfo(R"({"version": "1", "url": "https://y/", "urlArm64": null})"),
            (Info{"1", "https://y/", ""}));
  // Only the first JSON value is read, so text after it does no harm. The address keeps its upper
  // case, since folding serves the comparison alone.
  EXPECT_EQ(parseInfo(R"({"version": "1", "url": "HTTPS://Y/"} trailing)"),
            (Info{"1", "HTTPS://Y/", ""}));

  // The scheme must match from the first character: a single slash or a leading space is enough
  // for refusal, as nothing is trimmed.
  const std::string_view refused[] = {
      "",
      "not json",
      "[]",
      "null",
      R"("text")",
      R"({"url": "https://y/"})",
      R"({"version": "", "url": "https://y/"})",
      R"({"version": "1"})",
      R"({"version": "1", "url": ""})",
      R"({"version": 1, "url": "https://y/"})",
      R"({"version": "1", "url": "https://y/", "urlArm64": 5})",
      R"({"version": "1", "url": "http://y/"})",
      R"({"version": "1", "url": "https:/y/"})",
      R"({"version": "1", "url": " https://y/"})",
      R"({"version": "1", "url": "file:///etc/passwd"})",
  };
  for (std::string_view body : refused) EXPECT_EQ(parseInfo(body), std::nullopt) << body;
}

TEST(KeepsHttps, ARedirectMayNotLeaveHttps) {
  EXPECT_TRUE(keepsHttps("https://a/linux/latest.json", "https://b/latest.json"));
  EXPECT_TRUE(keepsHttps("HTTPS://a/", "https://a/"));
  EXPECT_FALSE(keepsHttps("https://a/", "http://a/"));
  // An empty final address does not count as HTTPS.
  EXPECT_FALSE(keepsHttps("https://a/", ""));
  // A plain HTTP request has no HTTPS to lose, which is what lets the tests below use a plain
  // local server.
  EXPECT_TRUE(keepsHttps("http://127.0.0.1:1/", "http://127.0.0.1:1/"));
}

TEST(DescriptionURL, IsOnTheDownloadSite) {
  EXPECT_EQ(DescriptionURL(), "https://download.quarn.app/linux/latest.json");
  {
    // The override lasts for this block only; the check after it shows that the usual address is
    // back.
    config::ScopedDownloadBase base("http://127.0.0.1:9");
    EXPECT_EQ(DescriptionURL(), "http://127.0.0.1:9/linux/latest.json");
  }
  EXPECT_EQ(DescriptionURL(), "https://download.quarn.app/linux/latest.json");
}

TEST(Check, OffersOnlyANewerReleaseWithAnHttpsPage) {
  testkit::FakeHttpServer srv;
  // Declared after the server, so the override ends before the server it points to does.
  config::ScopedDownloadBase base(srv.BaseUrl());
  struct Case {
    std::string name;
    int status;
    std::string body;
    bool offered;
  };
  // The 404 and 500 rows carry a newer version and an HTTPS page, so the status alone refuses
  // them.
  const Case cases[] = {
      {"newer", 200, description("0.3.24", "https://dl.example/quarn.deb"), true},
      {"newer minor with v", 200, description("v0.4", "https://dl.example/quarn.deb"), true},
      {"newer fourth part", 200, description("0.3.23.1", "https://dl.example/q.deb"), true},
      {"equal", 200, description("0.3.23", "https://dl.example/quarn.deb"), false},
      {"older", 200, description("0.3.9", "https://dl.example/quarn.deb"), false},
      {"beta counts as zero", 200, description("0.3.24-beta", "https://dl.example/q"), false},
      {"plain http page", 200, description("0.4.0", "http://dl.example/quarn.deb"), false},
      {"not found", 404, description("0.4.0", "https://dl.example/quarn.deb"), false},
      {"server error", 500, description("0.4.0", "https://dl.example/quarn.deb"), false},
      {"not json", 200, "<html>maintenance</html>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round sets the answer for the same path anew, while the request count runs on across
    // the rounds.
    srv.Reply("GET", "/linux/latest.json", c.status, c.body);
    auto got = Check(Context::Background().WithTimeout(10s), DescriptionURL(), kRunning);
    EXPECT_EQ(got.has_value(), c.offered);
    if (got) {
      EXPECT_EQ(got->URL, parseInfo(c.body)->URL);
    }
  }
  // One request per row, ten in all: a refused answer is not asked for again.
  EXPECT_EQ(srv.Count("GET", "/linux/latest.json"), std::size(cases));
}

TEST(Check, FollowsARedirect) {
  testkit::FakeHttpServer srv;
  // The Location is a bare path, so the client has to resolve it against the server's address. The
  // description exists only at the second path, so getting 0.3.24 proves the redirect was
  // followed.
  srv.Handle("GET", "/linux/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/releases/latest.json");
  });
  srv.Reply("GET", "/releases/latest.json", 200,
            description("0.3.24", "https://dl.example/quarn.deb"));
  auto got =
      Check(Context::Background().WithTimeout(10s), srv.BaseUrl() + "/linux/latest.json", kRunning);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Version, "0.3.24");
}

TEST(Check, NoAnswerWhenNothingListensOrTheContextEnds) {
  // Nothing listens on the discard port of loopback.
  EXPECT_EQ(Check(Context::Background().WithTimeout(5s), "http://127.0.0.1:9/linux/latest.json",
                  kRunning),
            std::nullopt);
  // The server holds a newer release, so the cancelled context is what leaves the result empty.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  testkit::FakeHttpServer srv;
  srv.Reply("GET", "/l", 200, description("9.9", "https://dl.example/q"));
  EXPECT_EQ(Check(done, srv.BaseUrl() + "/l", kRunning), std::nullopt);
}

TEST(Check, ASlowServerGivesNoAnswerWithinTheDeadline) {
  testkit::FakeHttpServer srv;
  testkit::Gate gate;  // declared after the server: opened before the server stops
  srv.Handle("GET", "/linux/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    // The wait outlasts both the 300 ms deadline and the client's 8 s limit, yet it is bounded, so
    // the handler cannot hang for good.
    gate.Wait(20s);
    res.set_content(description("9.9", "https://dl.example/q"), "application/json");
  });
  auto start = Clock::now();
  auto got = Check(Context::Background().WithTimeout(300ms), srv.BaseUrl() + "/linux/latest.json",
                   kRunning);
  auto took = Clock::now() - start;
  EXPECT_EQ(got, std::nullopt);
  // The lower bound shows that the call waited for the deadline instead of failing at once; 50 ms
  // are left for timer slack.
  EXPECT_GE(took, 250ms);
  // Half the client's own limit of 8 s, which an ignored deadline would take.
  EXPECT_LT(took, 4s);
  // The request did reach the server, and running out of time brought no second try.
  EXPECT_EQ(srv.Count("GET", "/linux/latest.json"), 1u);
}

}  // namespace
}  // namespace quarn::update
