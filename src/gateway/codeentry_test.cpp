/*
 * Checks the code field helpers with tables of input and expected output. Each function is called
 * directly, with the time passed in as a value, so nothing depends on the clock or on a running
 * session. The cases stay close to the edges: six digits against five or seven, a dash after three
 * characters against one after four, and the first and last second of a period.
 */
#include "gateway/codeentry.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <utility>

#include <gtest/gtest.h>

namespace quarn::gateway {
namespace {

TEST(CodeEntry, CleanCodeAndAutoSubmit) {
  struct Case {
    std::string typed;
    std::string code;
    bool six;
    bool auto_submit;
  };
  const std::vector<Case> cases = {
      {"123456", "123456", true, true},
      {"\u0661\u0662\u0663\u0664\u0665\u0666", "123456", true, true},
      {"\u06F9\u06F8\u06F7\u06F6\u06F5\u06F4", "987654", true, true},
      {"123 456", "123456", true, true},
      {"123-456", "123456", true, true},
      {"123\u2013456", "123456", true, true},
      {"123\u2212456", "123456", true, true},
      {"1234-56", "123456", true, false},
      {"1234\u201456", "123456", true, false},
      {"\u200B123456\u200F", "123456", true, true},
      {"\u2066123456\u2069", "123456", true, true},
      {"\u00A0 12 34 56\t\n", "123456", true, true},
      {"ab12\u2013cd34", "ab12-cd34", false, false},
      {"ab12\u2015cd34", "ab12-cd34", false, false},
      {"12345", "12345", false, false},
      {"1234567", "1234567", false, false},
      {"12 345 67", "1234567", false, false},
      {"", "", false, false},
      {"12345\u0661", "123451", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    CleanedCode cleaned = CleanCode(c.typed);
    EXPECT_EQ(cleaned.Code, c.code);
    EXPECT_EQ(cleaned.SixDigits, c.six);
    EXPECT_EQ(AutoSubmit(c.typed), c.auto_submit);
  }
}

TEST(CodeEntry, IsSixDigitsIsAsciiOnly) {
  EXPECT_TRUE(IsSixDigits("000000"));
  EXPECT_FALSE(IsSixDigits("00000"));
  EXPECT_FALSE(IsSixDigits("00000a"));
  EXPECT_FALSE(IsSixDigits("\u0661\u0662\u0663"));  // six bytes, not digits
}

TEST(CodeEntry, SecretsForCopyAndDisplay) {
  // Only "-" and white space are dropped from a secret. The dash U+2013 stays and counts as one
  // character in the grouping, hence "C" ends the first group.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"jbsw y3dp-ehpk 3pxp", "JBSWY3DPEHPK3PXP", "JBSW Y3DP EHPK 3PXP"},
      {"abcdefghij", "ABCDEFGHIJ", "ABCD EFGH IJ"},
      {"ab\u2013cd", "AB\u2013CD", "AB\u2013C D"},
      {"\tabc\u00A0", "ABC", "ABC"},
      {"", "", ""},
  };
  for (const auto& [secret, copy, group] : cases) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(CopyKey(secret), copy);
    EXPECT_EQ(GroupKey(secret), group);
  }
}

TEST(CodeEntry, SecondsLeftAndStaleWindow) {
  using std::chrono::seconds;
  std::chrono::system_clock::time_point t0{seconds(1700000010)};  // a multiple of 30
  EXPECT_EQ(SecondsLeft(t0), 30);
  EXPECT_EQ(SecondsLeft(t0 + seconds(1)), 29);
  EXPECT_EQ(SecondsLeft(t0 + seconds(29)), 1);
  // Fractions are rounded down, so the period's first second still shows 30.
  EXPECT_EQ(SecondsLeft(t0 + std::chrono::milliseconds(999)), 30);
  EXPECT_EQ(StaleWindow(true), std::chrono::minutes(10));
  EXPECT_EQ(StaleWindow(false), std::chrono::minutes(4));
}

TEST(CodeEntry, BlocksConnected) {
  // PhaseStay appears twice, as it is the one phase where the second value decides.
  const std::vector<std::tuple<Phase, bool, bool>> cases = {
      {Phase::PhaseChecking, false, true},    {Phase::PhaseVerify, false, true},
      {Phase::PhaseUnreachable, false, true}, {Phase::PhaseStay, false, true},
      {Phase::PhaseStay, true, false},        {Phase::PhaseOpen, false, false},
      {Phase::PhaseAuthorized, false, false}, {Phase::PhaseEnded, false, false},
  };
  for (const auto& [phase, stay_authorized, blocks] : cases) {
    Snapshot s;
    s.Phase = phase;
    s.StayAuthorized = stay_authorized;
    // The enum is printed as its number to identify a failing case.
    EXPECT_EQ(s.BlocksConnected(), blocks) << std::to_underlying(phase) << " " << stay_authorized;
  }
}

}  // namespace
}  // namespace quarn::gateway
