/*
 * Checks the logger through two views of the same lines: a LogCapture object and the text gtest
 * captures from stderr. The tests cover the line format, the local time zone, several threads
 * logging at once, and the span in which a capture sees lines. The stderr capture is process-wide
 * state, so each CaptureStderr is paired with a GetCapturedStderr before the assertions that
 * follow it.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include <regex>
#include <thread>

#include "kit/kit.hpp"

namespace quarn::core {
namespace {

const std::regex kLine(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");

TEST(Log, LineFormatAndCapture) {
  LogCapture cap;
  testing::internal::CaptureStderr();
  Logf("[quarn] kill switch not applied: {}", "exit status 1");
  LogLine("[quarn-mfa] one line\n");  // a trailing newline does not add a blank line
  std::string err = testing::internal::GetCapturedStderr();

  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, kLine)) << lines[0];
  EXPECT_EQ(m[1], "[quarn] kill switch not applied: exit status 1");
  ASSERT_TRUE(std::regex_match(lines[1], m, kLine)) << lines[1];
  EXPECT_EQ(m[1], "[quarn-mfa] one line");
  // stderr got exactly these lines.
  EXPECT_EQ(err, lines[0] + "\n" + lines[1] + "\n");
  EXPECT_TRUE(cap.Contains("not applied"));
  EXPECT_FALSE(cap.Contains("absent"));
}

TEST(Log, StampIsLocalTime) {
  // A zone 14 hours from UTC, so a UTC stamp cannot pass by chance.
  const char* old = std::getenv("TZ");
  // Copied, because the text getenv points to may change once setenv runs.
  std::string saved = old ? old : "";
  ::setenv("TZ", "QRN-14", 1);
  ::tzset();
  // The logger reuses its stamp within one second: the line is logged once the second
  // of every line before it has passed.
  const time_t earlier = ::time(nullptr);
  ASSERT_TRUE(testkit::Eventually([&] { return ::time(nullptr) != earlier; }));
  LogCapture cap;
  testing::internal::CaptureStderr();
  // The clock is read on both sides of the call, since the second may change in between; a match
  // with either stamp passes.
  time_t before = ::time(nullptr);
  LogLine("[quarn] tz");
  time_t after = ::time(nullptr);
  testing::internal::GetCapturedStderr();
  std::string formatted = FormatLogLine("x");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();

  ASSERT_EQ(cap.Lines().size(), 1u);
  std::string line = cap.Lines()[0];
  auto stamp = [](time_t t) {
    struct tm utc {};
    gmtime_r(&t, &utc);
    // The expected stamp is built without the zone: 20:00 UTC plus 14 gives hour 34, which timegm
    // turns into 10:00 on the next day.
    utc.tm_hour += 14;
    ::timegm(&utc);  // normalises the shifted fields
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &utc);
    return std::string(buf);
  };
  EXPECT_TRUE(line == stamp(before) + " [quarn] tz" || line == stamp(after) + " [quarn] tz")
      << line << " vs " << stamp(before);
  EXPECT_TRUE(std::regex_match(formatted, kLine)) << formatted;
  // Thirteen characters reach through the hour ("2024/01/02 10"), so minutes and seconds are not
  // compared.
  EXPECT_EQ(formatted.substr(0, 13), stamp(after).substr(0, 13));
  EXPECT_TRUE(formatted.ends_with(" x"));
}

TEST(Log, ConcurrentLinesStayWhole) {
  LogCapture cap;
  testing::internal::CaptureStderr();
  {
    // Each jthread joins when the vector goes out of scope, so the 4 * 50 = 200 lines are complete
    // before stderr is read back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        for (int i = 0; i < 50; ++i) Logf("[quarn] worker {} line {}", t, i);
      });
    }
  }
  std::string err = testing::internal::GetCapturedStderr();
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 200u);
  std::string joined;
  for (const auto& l : lines) {
    EXPECT_TRUE(std::regex_match(l, kLine)) << l;
    joined += l + "\n";
  }
  EXPECT_EQ(err, joined);  // same lines, same order
}

TEST(Log, CaptureSeesOnlyItsLifetime) {
  testing::internal::CaptureStderr();
  LogLine("[quarn] before");
  // Declared outside the block so that the lines outlive the capture they come from.
  std::vector<std::string> inner;
  {
    LogCapture cap;
    LogLine("[quarn] during");
    inner = cap.Lines();
  }
  LogLine("[quarn] after");
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(inner.size(), 1u);
  EXPECT_TRUE(inner[0].ends_with(" [quarn] during"));
}

}  // namespace
}  // namespace quarn::core
