/*
 * Checks that sentinels and payloads are found through wrapped errors, that texts are joined from
 * the outside in, and that the failure helpers convert to Result and Status.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

namespace quarn {
namespace {

constexpr Sentinel kRejected{"pkg: rejected"};
constexpr Sentinel kOther{"pkg: other"};

struct WireFailure {
  int status = 0;
  std::string code;
};

TEST(Error, SentinelAndPayloadFoundThroughTwoWraps) {
  Error inner = Error::WithPayload("api GET x: 403", WireFailure{403, "forbidden"});
  Error base("pkg: rejected: bad key", kRejected);
  // Makes a chain of three; only the innermost error holds the sentinel, so Is must follow two
  // causes to find it.
  Error twice = Error::Wrap("outer", Error::Wrap("middle", base));
  EXPECT_TRUE(twice.Is(kRejected));
  EXPECT_FALSE(twice.Is(kOther));
  EXPECT_FALSE(twice.Is(kNotFound));
  EXPECT_EQ(twice.Text(), "outer: middle: pkg: rejected: bad key");

  Error carried = Error::Wrap("outer", Error::Wrap("middle", inner));
  const WireFailure* w = carried.As<WireFailure>();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->status, 403);
  EXPECT_EQ(w->code, "forbidden");
  // The payload is matched by its exact type, so the int inside WireFailure does not count.
  EXPECT_EQ(carried.As<int>(), nullptr);
  EXPECT_EQ(twice.As<WireFailure>(), nullptr);
}

TEST(Error, SentinelsMatchByIdentityNotText) {
  // A plain error with the same words is not the sentinel.
  Error lookalike("file does not exist");
  EXPECT_FALSE(lookalike.Is(kNotFound));
  // Copy-initialization compiles only while the Sentinel constructor is not explicit.
  Error real = kNotFound;
  EXPECT_TRUE(real.Is(kNotFound));
  EXPECT_EQ(real.Text(), "file does not exist");
  Error own("open /x: no such file or directory", kNotFound);
  // Wrap sets no sentinel on the outer error; the match comes from its cause.
  EXPECT_TRUE(Error::Wrap("load", own).Is(kNotFound));
}

TEST(Error, TextsAndHelpers) {
  EXPECT_EQ(Error::Wrap("kill switch removal", Error("exit status 1")).Text(),
            "kill switch removal: exit status 1");
  // WithCause keeps its own text but still matches through the chain.
  Error e = Error::WithCause("configsig: rejected: expired", Error(kRejected));
  EXPECT_EQ(e.Text(), "configsig: rejected: expired");
  EXPECT_TRUE(e.Is(kRejected));
  ASSERT_NE(e.Cause(), nullptr);
  // Compares addresses: the pointer must survive the move into the shared cause.
  EXPECT_EQ(e.Cause()->SentinelOf(), &kRejected);

  Result<int> r = Failf("endpoint {}: {}", "\"x\"", 7);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "endpoint \"x\": 7");
  Status s = Wrapf("heartbeat", Error(kDeadlineExceeded));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Text(), "heartbeat: context deadline exceeded");
  EXPECT_TRUE(s.error().Is(kDeadlineExceeded));
  // Formatting an Error prints its text alone, which already includes the wrapped cause.
  EXPECT_EQ(fmt::format("[quarn] runtime conf: {}", s.error()),
            "[quarn] runtime conf: heartbeat: context deadline exceeded");
}

}  // namespace
}  // namespace quarn
