// What a failed activation step shows, and the card transfer's small decisions.
#include <gtest/gtest.h>

#include <chrono>

#include "ui/gateway/gateway_rules.hpp"

namespace quarn::ui {
namespace {

// Each expected value lists the step, text key, tries left, whether retry is offered and the new
// failure count. Only "invalid" raises the count: from 0 it leaves 2 tries, from 1 it leaves 1,
// and from 2 it ends the attempt.
TEST(ActivationRules, FailureTable) {
  struct Case {
    const char* code;
    bool unreachable;
    int failures;
    ActivationFailure want;
  };
  using S = ActivationStep;
  const Case cases[] = {
      {"invalid", false, 0, {S::CodeForm, "act.err.invalid", 2, false, 1}},
      {"invalid", false, 1, {S::CodeForm, "act.err.invalid", 1, false, 2}},
      {"invalid", false, 2, {S::End, "", 0, false, 3}},
      {"bad_code", false, 2, {S::CodeForm, "act.err.format", 0, false, 2}},
      {"rate_limited", false, 1, {S::CodeForm, "act.err.rateLimited", 0, false, 1}},
      {"code_required", false, 0, {S::CodeFormAsIs, "", 0, false, 0}},
      {"", true, 1, {S::FailView, "act.err.unreachable", 0, true, 1}},
      {"card_expired", false, 0, {S::FailView, "act.err.expired", 0, false, 0}},
      {"already_activated", false, 0, {S::FailView, "act.err.used", 0, false, 0}},
      {"http_500", false, 0, {S::FailView, "act.err.generic", 0, true, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(activationFailure(c.code, c.unreachable, c.failures), c.want)
        << c.code << " after " << c.failures;
  }
}

TEST(TransferRules, ErrorKeysCodesAndFileNames) {
  EXPECT_EQ(replaceErrorKey("invalid"), "replace.invalid");
  EXPECT_EQ(replaceErrorKey("rate_limited"), "act.err.rateLimited");
  EXPECT_EQ(replaceErrorKey("replace_not_available"), "replace.unavailable");
  EXPECT_EQ(replaceErrorKey(""), "replace.failed");
  EXPECT_EQ(replaceErrorKey("http_502"), "replace.failed");

  // Spaces, dashes and tabs are dropped wherever they stand, so a code of separators alone comes
  // out empty.
  EXPECT_EQ(replaceCode(" 123 456 "), "123456");
  EXPECT_EQ(replaceCode("123-456\t"), "123456");
  EXPECT_EQ(replaceCode(" - "), "");

  // A name with a slash or backslash is replaced whole by the default, not cut down to its last
  // part.
  EXPECT_EQ(cardFileName("acme-laptop.quarn"), "acme-laptop.quarn");
  EXPECT_EQ(cardFileName(""), "quarn.quarn");
  EXPECT_EQ(cardFileName("../x.quarn"), "quarn.quarn");
  EXPECT_EQ(cardFileName("dir\\x.quarn"), "quarn.quarn");
}

TEST(TransferRules, ExpiryIsLocalTimeIsolated) {
  // tzset makes the changed zone take effect, so the expected text does not depend on the machine.
  // The 59 seconds are cut, not rounded up, and the isolate marks keep the date's order inside
  // right-to-left text.
  setenv("TZ", "UTC", 1);
  tzset();
  using namespace std::chrono;
  const auto at = sys_days{year{2026} / 11 / 3} + hours{14} + minutes{5} + seconds{59};
  EXPECT_EQ(cardExpiry(at), "\u20662026-11-03 14:05\u2069");
}

}  // namespace
}  // namespace quarn::ui
