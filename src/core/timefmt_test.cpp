/*
 * Pins down the time formats against fixed Unix seconds, so no case depends on the day the tests
 * run. RFC 3339 parsing is driven by a table in which a missing time stands for a refusal, and
 * refusals are compared by their full error text. The formatters are checked for truncation,
 * dropped zeros and the local offset, which needs the process-wide TZ changed and put back. HTTP
 * dates go through three spellings of one instant and then a list of near misses.
 */
#include "core/timefmt.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace quarn::core {
namespace {

using namespace std::chrono;

WallTime At(long long unix_seconds, long long nanos = 0) {
  // The sum is cut to the clock's own tick; with nanosecond ticks, At(1136214245, 1) keeps its
  // last digit.
  return WallTime(duration_cast<WallTime::duration>(seconds(unix_seconds) + nanoseconds(nanos)));
}

// An offset is subtracted to reach UTC, so +07:00 takes 25200 seconds off and -00:30 adds 1800. A
// tenth fraction digit is dropped, not rounded or refused.
TEST(Rfc3339, ParseTable) {
  struct Case {
    const char* text;
    std::optional<WallTime> at;
  };
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", At(1136214245)},
      {"2006-01-02T15:04:05+07:00", At(1136214245 - 7 * 3600)},
      {"2006-01-02T15:04:05-00:30", At(1136214245 + 1800)},
      {"2006-01-02T15:04:05.5Z", At(1136214245, 500000000)},
      {"2006-01-02T15:04:05.123456789Z", At(1136214245, 123456789)},
      {"2006-01-02T15:04:05.1234567891Z", At(1136214245, 123456789)},
      {"1970-01-01T00:00:00Z", At(0)},
      {"2024-02-29T23:59:59Z", At(1709251199)},
      {"2023-02-29T00:00:00Z", std::nullopt},  // no such day
      {"2006-01-02T24:00:00Z", std::nullopt},
      {"2006-01-02T15:04:60Z", std::nullopt},
      {"2006-01-02 15:04:05Z", std::nullopt},
      {"2006-01-02t15:04:05z", std::nullopt},
      {"2006-01-02T15:04:05", std::nullopt},  // zone required
      {"2006-01-02T15:04:05.Z", std::nullopt},
      {"2006-01-02T15:04:05+0700", std::nullopt},
      {"2006-01-02T15:04:05Z ", std::nullopt},
      {"2006-1-02T15:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  // Beyond what the 64-bit nanosecond clock holds: refused, not wrapped around.
  for (const char* far : {"2903-01-01T00:00:00Z", "1000-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    auto r = ParseRfc3339(far);
    // Must stop here on success, because error() is read next.
    ASSERT_FALSE(r.has_value()) << far;
    EXPECT_EQ(r.error().Text(), std::string("parsing time \"") + far + "\": out of range");
  }
  // A 64-bit nanosecond count reaches 9223372036 seconds, in April 2262, so January of that year
  // still fits.
  EXPECT_TRUE(ParseRfc3339("2262-01-01T00:00:00Z").has_value());
  for (const Case& c : cases) {
    auto r = ParseRfc3339(c.text);
    // Fatal, so that *c.at below is not read for a text that should have been refused.
    ASSERT_EQ(r.has_value(), c.at.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(*r, *c.at) << c.text;
    } else {
      EXPECT_EQ(r.error().Text(),
                std::string("parsing time \"") + c.text + "\": not an RFC 3339 time");
    }
  }
}

TEST(Rfc3339, Formatters) {
  // Nanoseconds are cut off: .999999999 does not round up to :06.
  EXPECT_EQ(FormatRfc3339Utc(At(1136214245, 999999999)), "2006-01-02T15:04:05Z");
  // One second before the epoch belongs to the previous day, as its second 86399.
  EXPECT_EQ(FormatRfc3339Utc(At(-1)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRfc3339NanoUtc(At(1136214245, 120000000)), "2006-01-02T15:04:05.12Z");
  EXPECT_EQ(FormatRfc3339NanoUtc(At(1136214245)), "2006-01-02T15:04:05Z");
  // Zeros are dropped only at the end; the eight leading ones carry the value.
  EXPECT_EQ(FormatRfc3339NanoUtc(At(1136214245, 1)), "2006-01-02T15:04:05.000000001Z");

  const char* old = std::getenv("TZ");
  // Copied before setenv, which may change the storage getenv pointed into; afterwards `old` only
  // tells whether TZ was set.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC0", 1);
  ::tzset();
  std::string utc = FormatRfc3339Local(At(1136214245));
  ::setenv("TZ", "QRN+05:30", 1);  // 5:30 west of UTC
  ::tzset();
  std::string west = FormatRfc3339Local(At(1136214245));
  // Put back before the checks. A TZ that was unset is removed again, since an empty value is not
  // the same as none.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
  EXPECT_EQ(utc, "2006-01-02T15:04:05Z");
  // 15:04:05 less 5:30 is 09:34:05; POSIX TZ counts west as positive, the printed offset as
  // negative.
  EXPECT_EQ(west, "2006-01-02T09:34:05-05:30");
  // Round trip through the parser.
  EXPECT_EQ(*ParseRfc3339(west), At(1136214245));
}

TEST(HttpDate, ThreeFormsAndNothingElse) {
  const WallTime want = At(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  // The two-digit year 94 must read as 1994, and the asctime form pads a one-digit day with a
  // space.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"}) {
    auto r = ParseHttpDate(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(*r, want) << text;
  }
  for (const char* text : {"", "120", "Sun, 06 Nov 1994", "2006-01-02T15:04:05Z",
                           "Sun, 06 Nov 1994 08:49:37 GMT extra", "Sun, 06 Nov 1994 08:49:37 PST",
                           "Sun, 06 Xyz 1994 08:49:37 GMT",
                           // Past what the clock holds, in each form.
                           "Fri, 31 Dec 9999 23:59:59 GMT", "Fri, 01 Jan 2300 00:00:00 GMT",
                           "Sat, 12 Apr 2262 00:00:00 GMT", "Fri Dec 31 23:59:59 9999"}) {
    EXPECT_FALSE(ParseHttpDate(text).has_value()) << text;
  }
  // The last day it does hold still reads.
  EXPECT_EQ(ParseHttpDate("Sat, 10 Apr 2262 00:00:00 GMT"), At(9223200000));
}

}  // namespace
}  // namespace quarn::core
