// Authenticator enrolment and code attempts over real HTTP against the fake portal, which
// plays the authenticator's other side with RFC 6238 codes.
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "core/hooks.hpp"
#include "fakes/portal/codes.hpp"
#include "fakes/portal/totp.hpp"
#include "gateway/codeentry.hpp"
#include "gateway/hooks.hpp"
#include "gateway/mfa.hpp"

namespace quarn::gateway {
namespace {

using namespace std::chrono_literals;

TEST(Totp, Rfc6238Sha256Vectors) {
  const std::string key = "12345678901234567890123456789012";
  const std::vector<std::pair<int64_t, std::string>> vectors = {
      {59, "46119246"},
      {1111111109, "68084774"},
      {1234567890, "91819424"},
      {2000000000, "90698825"},
  };
  for (const auto& [t, want] : vectors) {
    SCOPED_TRACE(t);
    // Compared without printing: codes stay out of failure messages.
    EXPECT_TRUE(testkit::Totp(key, t, 8) == want);
  }
  EXPECT_EQ(testkit::Totp(key, 59).size(), 6u);
}

TEST(Totp, Base32RoundTrip) {
  const std::string key = "12345678901234567890123456789012";
  EXPECT_EQ(testkit::Base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_EQ(testkit::Base32Decode("mzxw 6ytb oi="), "foobar");
  EXPECT_EQ(testkit::Base32Decode(testkit::Base32Encode(key)), key);
  EXPECT_FALSE(testkit::Base32Decode("MZ1W").has_value());
}

class EnrolOverHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    portal_.SetEnrolled(false);
    totp_.SetTime(kNow);
  }
  std::shared_ptr<Session> newSession() {
    return NewSession(std::make_shared<HTTPClient>(portal_.BaseUrl()), true, clock_);
  }
  // The code an authenticator app shows for the secret as the portal handed it out.
  static std::string appCode(const std::string& secret, int64_t t) {
    auto key = testkit::Base32Decode(CopyKey(secret));
    return key ? testkit::Totp(*key, t) : "";
  }

  static constexpr int64_t kNow = 1234567890;
  Override<std::function<std::string()>> unbound_{hooks().portal_interface,
                                                  [] { return std::string(); }};
  testkit::FakePortal portal_;
  testkit::TotpRoutes totp_{portal_};
  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
};

TEST_F(EnrolOverHttp, EnrolsThenVerifiesWithAppCodesAndRecoveryCodes) {
  auto session = newSession();
  Context ctx = Context::Background();

  gateway::Result started = session->EnrollStart(ctx, "");
  ASSERT_EQ(started.Outcome, Outcome::OutcomeOK);
  ASSERT_TRUE(started.Enrollment.has_value());
  std::string code = appCode(started.Enrollment->Secret, kNow);
  ASSERT_EQ(code.size(), 6u);

  // Typed with a dash and Arabic-Indic digits, as a user might.
  std::string typed;
  for (size_t i = 0; i < code.size(); ++i) {
    if (i == 3) typed += "-";
    typed += std::string("\xd9") + static_cast<char>(0xa0 + (code[i] - '0'));
  }
  CleanedCode cleaned = CleanCode(typed);
  ASSERT_TRUE(cleaned.SixDigits);

  gateway::Result finished = session->EnrollFinish(ctx, cleaned.Code);
  ASSERT_EQ(finished.Outcome, Outcome::OutcomeOK);
  EXPECT_TRUE(finished.RecoveryCodes == totp_.RecoveryCodes());
  EXPECT_EQ(session->Snapshot().Phase, Phase::PhaseAuthorized);
  EXPECT_TRUE(session->Snapshot().Enrolled);
  EXPECT_TRUE(portal_.Enrolled());

  // A second enrolment is refused; the next period's code and a recovery code verify.
  EXPECT_EQ(session->EnrollStart(ctx, "").Outcome, Outcome::OutcomeAlreadyEnrolled);
  totp_.SetTime(kNow + 30);
  EXPECT_EQ(session->Verify(ctx, appCode(started.Enrollment->Secret, kNow + 30)).Outcome,
            Outcome::OutcomeOK);
  EXPECT_EQ(session->Verify(ctx, finished.RecoveryCodes[0]).Outcome, Outcome::OutcomeOK);
  // A recovery code is good once.
  auto again = session->Verify(ctx, finished.RecoveryCodes[0]);
  EXPECT_EQ(again.Outcome, Outcome::OutcomeWrongCode);
  EXPECT_EQ(again.AttemptsLeft, 2);
}

TEST_F(EnrolOverHttp, PortalRateLimitWithItsRetryTime) {
  portal_.SetEnrolled(true);
  totp_.SetRateLimit(2, 12.7);
  auto session = newSession();
  Context ctx = Context::Background();
  EXPECT_EQ(session->Verify(ctx, "000000").Outcome, Outcome::OutcomeWrongCode);
  EXPECT_EQ(session->Verify(ctx, "000001").Outcome, Outcome::OutcomeWrongCode);
  gateway::Result limited = session->Verify(ctx, "000002");
  EXPECT_EQ(limited.Outcome, Outcome::OutcomeRateLimited);
  EXPECT_EQ(limited.RetryAfter, 12);
  EXPECT_EQ(limited.AttemptsLeft, 1);
  EXPECT_EQ(portal_.Count("POST", "/api/mfa/verify"), 3u);

  // Until the retry time, attempts are answered here and the portal is left alone.
  clock_->Advance(5s);
  gateway::Result local = session->Verify(ctx, "000003");
  EXPECT_EQ(local.Outcome, Outcome::OutcomeRateLimited);
  EXPECT_EQ(local.RetryAfter, 7);
  EXPECT_EQ(portal_.Count("POST", "/api/mfa/verify"), 3u);
}

}  // namespace
}  // namespace quarn::gateway
