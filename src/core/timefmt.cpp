/*
 * Converts between wall-clock instants and their text in RFC 3339 and HTTP dates. The RFC 3339
 * parser walks a single cursor through small readers that advance it only on a match, then works
 * in whole seconds and adds the fraction last. The formatters go the other way: they floor to a
 * second, split that into calendar fields and append a zone. HTTP dates are checked for their
 * outline here and then read by libcurl. A bad RFC 3339 text gives an error with a message, a bad
 * HTTP date an empty optional.
 */
#include "core/timefmt.hpp"

#include <curl/curl.h>
#include <time.h>

#include <cctype>

namespace quarn::core {

namespace {

using namespace std::chrono;

// Reads exactly `n` digits at `pos`.
bool Digits(std::string_view s, size_t& pos, size_t n, int& out) {
  // Checked for the whole field first, so the loop needs no bounds test. On failure neither `pos`
  // nor `out` has changed.
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[pos + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  pos += n;
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

struct Civil {
  int year, month, day, hour, minute, second;
};

Civil ToCivil(sys_seconds secs) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: -1 s falls on day -1
  // with 86399 s left, 1969-12-31T23:59:59.
  sys_days day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  return {int(ymd.year()),
          static_cast<int>(unsigned(ymd.month())),
          static_cast<int>(unsigned(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

std::string FormatCivil(const Civil& c) {
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second);
}

// Takes seconds east of UTC and drops any odd seconds: -12600 gives "-03:30". The sign is split
// off first so that the division and remainder work on a positive number.
std::string Offset(long gmtoff) {
  if (gmtoff == 0) return "Z";
  char sign = gmtoff < 0 ? '-' : '+';
  long a = gmtoff < 0 ? -gmtoff : gmtoff;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, (a / 60) % 60);
}

// Checks the outline of one HTTP date form: 'a' a letter, 'd' a digit, '_' a digit or a
// blank, anything else itself.
bool Shape(std::string_view s, std::string_view shape) {
  if (s.size() != shape.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The <cctype> calls are undefined for negative values, which a plain char above 127 can be.
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (shape[i]) {
      case 'a':
        if (!std::isalpha(c)) return false;
        break;
      case 'd':
        if (!std::isdigit(c)) return false;
        break;
      case '_':
        if (!std::isdigit(c) && c != ' ') return false;
        break;
      default:
        if (s[i] != shape[i]) return false;
    }
  }
  return true;
}

bool IsHttpDateForm(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (Shape(s, "aaa, dd aaa dddd dd:dd:dd GMT")) return true;
  // asctime: "Sun Nov  6 08:49:37 1994"
  if (Shape(s, "aaa aaa _d dd:dd:dd dddd")) return true;
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT" (the weekday is spelled out).
  size_t comma = s.find(", ");
  // Weekday names run from 6 letters (Sunday) to 9 (Wednesday). With no comma, `find` returns
  // npos, which is above 9, so `substr` below is never reached.
  if (comma < 6 || comma > 9) return false;
  for (size_t i = 0; i < comma; ++i) {
    if (!std::isalpha(static_cast<unsigned char>(s[i]))) return false;
  }
  return Shape(s.substr(comma + 2), "dd-aaa-dd dd:dd:dd GMT");
}

}  // namespace

Result<WallTime> ParseRfc3339(std::string_view text) {
  auto bad = [&] { return Failf("parsing time \"{}\": not an RFC 3339 time", text); };
  size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!Digits(text, pos, 4, y) || !Expect(text, pos, '-') || !Digits(text, pos, 2, mo) ||
      !Expect(text, pos, '-') || !Digits(text, pos, 2, d) || !Expect(text, pos, 'T') ||
      !Digits(text, pos, 2, h) || !Expect(text, pos, ':') || !Digits(text, pos, 2, mi) ||
      !Expect(text, pos, ':') || !Digits(text, pos, 2, sec)) {
    return bad();
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // `ok` knows month lengths and leap years, so 2023-02-29 is refused. So is a leap second,
  // written as 60.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return bad();
  nanoseconds frac{0};
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    size_t start = pos;
    long long ns = 0;
    int used = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past nanoseconds are dropped.
      if (used < 9) {
        ns = ns * 10 + (text[pos] - '0');
        ++used;
      }
      ++pos;
    }
    if (pos == start) return bad();
    // Scales to nanoseconds: ".5" has ns = 5 after one digit, and eight more tens make it
    // 500000000.
    while (used < 9) {
      ns *= 10;
      ++used;
    }
    frac = nanoseconds(ns);
  }
  seconds offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, pos, 2, oh) || !Expect(text, pos, ':') || !Digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return bad();
    }
    // The sign covers the minutes too: "-03:30" is -12600 s. Subtracting it below turns 12:00
    // local into 15:30 UTC.
    offset = seconds(sign * (oh * 3600 + om * 60));
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  sys_seconds local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec);
  // The wall clock counts nanoseconds in 64 bits (years 1678 to 2262): refuse what it cannot hold.
  constexpr long long kMaxSeconds = duration_cast<seconds>(WallTime::duration::max()).count() - 1;
  // Compared in seconds, before the sum below goes to nanoseconds and could overflow. The limit is
  // one second short of the maximum, which leaves room for a fraction up to .999999999.
  long long at = (local - offset).time_since_epoch().count();
  if (at > kMaxSeconds || at < -kMaxSeconds) {
    return Failf("parsing time \"{}\": out of range", text);
  }
  return time_point_cast<WallTime::duration>(local - offset + frac);
}

std::string FormatRfc3339Utc(WallTime t) { return FormatCivil(ToCivil(floor<seconds>(t))) + "Z"; }

std::string FormatRfc3339Local(WallTime t) {
  sys_seconds secs = floor<seconds>(t);
  time_t tt = secs.time_since_epoch().count();
  struct tm local {};
  localtime_r(&tt, &local);
  Civil c{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
          local.tm_hour,        local.tm_min,     local.tm_sec};
  // `tm_gmtoff` is the offset in force at that instant, so summer time shows in the suffix.
  return FormatCivil(c) + Offset(local.tm_gmtoff);
}

std::string FormatRfc3339NanoUtc(WallTime t) {
  sys_seconds secs = floor<seconds>(t);
  // Since `secs` was floored, this is 0 to 999999999 even before 1970.
  long long ns = duration_cast<nanoseconds>(t - secs).count();
  std::string out = FormatCivil(ToCivil(secs));
  if (ns != 0) {
    // Padding keeps the leading zeros: 5000 ns becomes "000005000", then "000005". The test for
    // zero above guarantees a digit at which the stripping stops.
    std::string frac = fmt::format("{:09d}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<WallTime> ParseHttpDate(std::string_view text) {
  // `curl_getdate` accepts many looser forms, so the outline is checked first.
  if (!IsHttpDateForm(text)) return std::nullopt;
  // A string_view need not end in NUL, which the C call requires.
  std::string s(text);
  time_t t = curl_getdate(s.c_str(), nullptr);
  if (t == -1) return std::nullopt;
  // The wall clock counts nanoseconds in 64 bits (years 1678 to 2262): a date past that is
  // no date, not one wrapped around.
  constexpr time_t kMaxSeconds = duration_cast<seconds>(WallTime::duration::max()).count() - 1;
  if (t > kMaxSeconds || t < -kMaxSeconds) return std::nullopt;
  return system_clock::from_time_t(t);
}

}  // namespace quarn::core
