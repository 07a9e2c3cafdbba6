#pragma once
// Rules for the e-mail address of the sign-in and sign-up pages: whether it may be sent
// to the service, and the corrected address when its domain looks like a slip on a
// well-known mail domain. Pure functions over fixed tables; safe from any thread.
#include <string>
#include <string_view>
#include <vector>

namespace quarn::emailcheck {

// Trimmed of white space and in lower case.
std::string Normalize(std::string_view address);
bool Valid(std::string_view address);
// 1 when the address is refused (not Valid), 0 when it is acceptable.
int Check(std::string_view address);

struct Suggestion {
  std::string address;  // the address with the suggested domain
  std::string domain;   // the suggested domain
  bool found = false;
};
Suggestion Suggest(std::string_view address);
// The suggested domain, or "" when there is none.
std::string SuggestDomain(std::string_view domain);

// Optimal string alignment distance over code points.
size_t editDistance(std::string_view a, std::string_view b);

// The text between U+2068 and U+2069, so that it reads right inside a sentence of
// either direction.
std::string Isolate(std::string_view text);

// The domains that may be suggested, in the order that decides ties, and whether a
// domain is one of the known real mail domains (the suggested ones included).
const std::vector<std::string_view>& suggestionList();
bool isKnown(std::string_view domain);

}  // namespace quarn::emailcheck
