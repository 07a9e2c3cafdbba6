/*
 * Decides whether an e-mail address is acceptable and proposes a corrected one when its domain is
 * a single edit from a listed mail domain. Valid, SuggestDomain and Suggest normalise their input
 * first, so the lower-case tables and pattern suffice. Suggest splits off the domain and hands it
 * to SuggestDomain, which passes over known domains and short names before measuring edit
 * distance. A suggestion does not depend on Valid, so an address can get one without being
 * acceptable.
 */
#include "emailcheck/emailcheck.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "core/text.hpp"
#include "emailcheck/pattern.hpp"

namespace quarn::emailcheck {

namespace {

// Large international webmail providers with their alias and regional domains, then
// large national providers (Russia, Ukraine, Germany, France, Italy, Israel).
const std::vector<std::string_view> kSuggested = {
    "gmail.com",  "googlemail.com", "yahoo.com",      "yahoo.co.uk", "yahoo.fr",      "yahoo.de",
    "yahoo.it",   "ymail.com",      "outlook.com",    "hotmail.com", "hotmail.co.uk", "hotmail.fr",
    "hotmail.de", "live.com",       "msn.com",        "icloud.com",  "me.com",        "mac.com",
    "aol.com",    "proton.me",      "protonmail.com", "zoho.com",    "gmx.com",       "mail.com",
    "yandex.com", "yandex.ru",      "mail.ru",        "rambler.ru",  "bk.ru",         "inbox.ru",
    "list.ru",    "ukr.net",        "i.ua",           "gmx.de",      "web.de",        "t-online.de",
    "orange.fr",  "free.fr",        "laposte.net",    "libero.it",   "walla.co.il",
};

// Real mail domains that are never suggested, most of them one slip away from a
// suggested one; an address there must not be "corrected".
constexpr std::array<std::string_view, 8> kAlsoKnown = {
    "email.com", "yahoo.in",   "yahoo.es",   "yahoo.gr",
    "yahoo.dk",  "hotmail.es", "hotmail.be", "gmx.net",
};

// Built once, on first use, from both tables. It holds views of string literals, so nothing is
// copied and nothing dangles.
const std::set<std::string_view>& knownSet() {
  static const std::set<std::string_view> set = [] {
    std::set<std::string_view> s(kSuggested.begin(), kSuggested.end());
    s.insert(kAlsoKnown.begin(), kAlsoKnown.end());
    return s;
  }();
  return set;
}

// Compiled once, on first use. The local part is one letter or digit, or 2 to 64 characters with a
// letter or digit at both ends. In a domain label each hyphen must be followed by a letter or
// digit, which rules out "exa--mple" and "exa-". The last label is letters only.
const Pattern& addressPattern() {
  static const Pattern p(
      R"(^[a-z0-9]([a-z0-9._%+-]{0,62}[a-z0-9])?@([a-z0-9](-?[a-z0-9]){0,62}\.)+[a-z]{2,24}$)");
  return p;
}

}  // namespace

const std::vector<std::string_view>& suggestionList() { return kSuggested; }

bool isKnown(std::string_view domain) { return knownSet().count(domain) != 0; }

std::string Normalize(std::string_view address) {
  return core::UnicodeLower(core::TrimSpace(address));
}

bool Valid(std::string_view address) {
  const std::string a = Normalize(address);
  if (a.size() < 6 || a.size() > 254) return false;
  // The pattern's local part would accept two dots in a row, so they are refused here.
  if (a.find("..") != std::string::npos) return false;
  // Without an "@" this is the whole length; such an address may pass the length test and is then
  // refused by the pattern.
  const size_t local = std::min(a.find('@'), a.size());
  if (local < 1 || local > 64) return false;
  return addressPattern().Search(a);
}

int Check(std::string_view address) { return Valid(address) ? 0 : 1; }

// d[i][j] is the cost of turning the first i code points of `a` into the first j of `b`; row and
// column 0 are pure deletions and insertions.
size_t editDistance(std::string_view a, std::string_view b) {
  const std::u32string x = core::DecodeUtf8(a), y = core::DecodeUtf8(b);
  const size_t n = x.size(), m = y.size();
  std::vector<std::vector<size_t>> d(n + 1, std::vector<size_t>(m + 1));
  for (size_t i = 0; i <= n; ++i) d[i][0] = i;
  for (size_t j = 0; j <= m; ++j) d[0][j] = j;
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      const size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two neighbours swapped count as one edit: "gmial" to "gmail" costs 1, not 2. A swapped
      // pair is not edited again, so "ca" to "abc" stays 3.
      if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[n][m];
}

std::string SuggestDomain(std::string_view domain) {
  const std::string d = Normalize(domain);
  if (d.empty() || isKnown(d)) return "";
  // In a very short name one edit is too large a share to be taken for a slip.
  if (core::DecodeUtf8(d).size() < 6) return "";
  for (std::string_view s : kSuggested) {
    // The first match in table order wins: "xmail.com" is one edit from gmail.com, ymail.com and
    // mail.com, and gives gmail.com.
    if (editDistance(d, s) == 1) return std::string(s);
  }
  return "";
}

Suggestion Suggest(std::string_view address) {
  const std::string a = Normalize(address);
  const size_t at = a.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 == a.size()) return {};
  std::string domain = SuggestDomain(std::string_view(a).substr(at + 1));
  if (domain.empty()) return {};
  return Suggestion{a.substr(0, at + 1) + domain, domain, true};
}

std::string Isolate(std::string_view text) { return "\u2068" + std::string(text) + "\u2069"; }

}  // namespace quarn::emailcheck
