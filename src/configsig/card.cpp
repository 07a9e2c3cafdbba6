/*
 * Turns signed bytes into a card in three steps: verifyParts checks the signature and splits the
 * text, the version must be c1, and the four card lines are then parsed out of the body. The line
 * parser works on views into the body and copies values out only once all four have passed.
 * Nothing is kept between calls apart from the key table that VerifyCard looks up.
 */
#include "configsig/card.hpp"

#include <array>

#include "configsig/canonical.hpp"
#include "configsig/errors.hpp"
#include "configsig/verify.hpp"

namespace quarn::configsig {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// RE2's \S: anything but tab, LF, form feed, CR and blank (a vertical tab is allowed).
bool isValueByte(char c) { return c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' '; }

// "act_" followed by 26 characters of the lower-case Base32 alphabet.
bool validActivationID(std::string_view v) {
  if (v.size() != 30 || !v.starts_with("act_")) return false;
  for (char c : v.substr(4)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  }
  return true;
}

// Takes digits only and checks nothing itself; parseExpiry matches the shape first and passes at
// most four digits, so the int cannot overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// "YYYY-MM-DDTHH:MM:SSZ" naming a real time in UTC.
std::optional<std::chrono::system_clock::time_point> parseExpiry(std::string_view v) {
  static constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:ddZ";
  if (v.size() != kShape.size()) return std::nullopt;
  for (size_t i = 0; i < v.size(); ++i) {
    if (kShape[i] == 'd' ? !isDigit(v[i]) : v[i] != kShape[i]) return std::nullopt;
  }
  using namespace std::chrono;
  year_month_day date{year{number(v.substr(0, 4))}, month{unsigned(number(v.substr(5, 2)))},
                      day{unsigned(number(v.substr(8, 2)))}};
  int h = number(v.substr(11, 2)), m = number(v.substr(14, 2)), s = number(v.substr(17, 2));
  // year_month_day keeps an impossible date as given, so ok() has to run before sys_days, which
  // would turn 30 February 2026 into 2 March. Second 60 is refused too, so no leap seconds.
  if (!date.ok() || h > 23 || m > 59 || s > 59) return std::nullopt;
  return time_point_cast<system_clock::duration>(sys_days{date} + hours{h} + minutes{m} +
                                                 seconds{s});
}

}  // namespace

std::string Card::Signed() const { return SignatureLine + "\n" + Body + "\n"; }

std::optional<CardFields> cardFields(std::string_view canonical_body) {
  // The position here is the index into seen, and the checks after the loop rely on it: 0 version,
  // 1 activation, 2 expiry, 3 portal.
  static constexpr std::array<std::string_view, 4> kKeys = {"quarn-card", "quarn-activation",
                                                            "quarn-card-expires", "quarn-portal"};
  std::array<std::optional<std::string_view>, 4> seen;
  for (std::string_view line : splitLF(canonical_body)) {
    if (!line.starts_with("# ")) continue;
    std::string_view rest = line.substr(2);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = rest.substr(0, colon);
    std::string_view after = rest.substr(colon + 1);
    if (!after.starts_with(' ')) continue;
    std::string_view value = after.substr(1);
    if (value.empty()) continue;
    bool clean = true;
    for (char c : value) clean = clean && isValueByte(c);
    // A malformed line is skipped, not refused; if it was the only one for its key, the missing
    // value is caught after the loop.
    if (!clean) continue;
    for (size_t k = 0; k < kKeys.size(); ++k) {
      if (key != kKeys[k]) continue;
      // Refused even when both values are equal, so the result never depends on which line is read
      // first.
      if (seen[k]) return std::nullopt;  // a second line with the same key
      seen[k] = value;
    }
  }
  for (const auto& v : seen) {
    if (!v) return std::nullopt;
  }
  if (*seen[0] != "v1" || !validActivationID(*seen[1])) return std::nullopt;
  auto expires = parseExpiry(*seen[2]);
  if (!expires) return std::nullopt;
  return CardFields{std::string(*seen[1]), *expires, std::string(*seen[3])};
}

Result<Card> verifyCardWith(std::string_view bytes, const KeyTable& keys) {
  auto parts = verifyParts(bytes, keys);
  if (!parts) return Fail(parts.error());
  if (parts->version != kVersionC1) return Fail(Rejection(kNotActivationCard));
  auto f = cardFields(parts->body);
  if (!f) return Fail(Rejection(kBadCardLines));  // verifyParts already checked this
  // The fields are copies, not views, so moving the body away leaves them intact.
  return Card{std::move(parts->body), std::move(parts->signature_line), std::move(f->activation_id),
              f->expires, std::move(f->portal)};
}

Result<Card> VerifyCard(std::string_view bytes) { return verifyCardWith(bytes, ActiveKeys()); }

}  // namespace quarn::configsig
