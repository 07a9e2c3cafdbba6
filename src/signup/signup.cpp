/*
 * Decides whether the sign-up form's names are acceptable and builds the HTML of its terms
 * sentence. The name checks fold white space first and then look at code points and words, so the
 * form's submit rule and its hint rest on the same verdict. The markup functions split the text at
 * its placeholders before escaping, which keeps inserted links intact.
 */
#include "signup/signup.hpp"

#include <vector>

#include "core/text.hpp"
#include "emailcheck/emailcheck.hpp"
#include "emailcheck/pattern.hpp"

namespace quarn::signup {

namespace {

using emailcheck::Pattern;

// The pattern is built on the first call and then reused; initialisation of a local static is
// thread-safe. The anchors make the whole word match, and the hyphen stands last in the class so
// that it is literal.
const Pattern& namePart() {
  static const Pattern p(R"(^\pL[\pL\pM'\x{2019}\x{02BC}\x{05F3}.\x{200C}-]*$)");
  return p;
}
const Pattern& digit() {
  static const Pattern p(R"(\p{Nd})");
  return p;
}
const Pattern& letter() {
  static const Pattern p(R"(\pL)");
  return p;
}
const Pattern& cjk() {
  static const Pattern p(R"([\p{Han}\p{Hangul}\p{Hiragana}\p{Katakana}])");
  return p;
}

std::string fold(std::string_view text) {
  std::string out;
  for (std::string_view word : core::Fields(text)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Keeps empty parts: a text that starts with the separator yields an empty first part, and an
// empty text yields one empty part. The separator must not be empty, or the search would never
// advance. The parts are views into the text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t at; (at = text.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    parts.push_back(text.substr(start, at - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

std::string link(std::string_view label, std::string_view address) {
  return "<a href=\"" + escape(address) + "\">" + escape(label) + "</a>";
}

}  // namespace

std::string FullName(std::string_view first, std::string_view last) {
  return fold(std::string(first) + " " + std::string(last));
}

bool IsValidFullName(std::string_view name) {
  const std::string folded = fold(name);
  // Invalid UTF-8 could never match the name pattern; refusing it here keeps the
  // per-character checks below on whole code points.
  if (!core::IsValidUtf8(folded)) return false;
  const size_t runes = core::DecodeUtf8(folded).size();
  if (runes < 3 || runes > 60) return false;
  size_t letters = 0;
  bool seen_cjk = false;
  // Moves by whole code points, so each match starts at the beginning of a character and not
  // inside its bytes.
  for (size_t i = 0; i < folded.size();) {
    if (digit().MatchAt(folded, i)) return false;
    if (letter().MatchAt(folded, i)) ++letters;
    if (cjk().MatchAt(folded, i)) seen_cjk = true;
    i += core::DecodeRune(folded, i).second;
  }
  const auto words = split(folded, " ");
  if (words.size() < 2) return false;
  for (std::string_view w : words) {
    if (!namePart().Search(w)) return false;
  }
  // "A B" is long enough but has two letters and fails; one Latin letter and one Han character
  // also make two, and pass.
  return letters >= (seen_cjk ? 2u : 3u);
}

bool NamesValid(std::string_view first, std::string_view last) {
  // Both fields are checked before joining. Otherwise "Ann Lee" in the first field with an empty
  // second one would pass as two words.
  if (core::TrimSpace(first).empty() || core::TrimSpace(last).empty()) return false;
  return IsValidFullName(FullName(first, last));
}

bool CanSubmit(std::string_view first, std::string_view last, std::string_view email,
               bool terms_accepted) {
  // Of the results of the email check, 1 is the one that blocks sending.
  return terms_accepted && NamesValid(first, last) && emailcheck::Check(email) != 1;
}

bool ShowNameHint(std::string_view first, std::string_view last) {
  // NamesValid is also false for an empty field, so without this test the hint would show on an
  // untouched form.
  if (core::TrimSpace(first).empty() || core::TrimSpace(last).empty()) return false;
  return !NamesValid(first, last);
}

std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // An ampersand is escaped even when it begins an entity: "&amp;" becomes "&amp;amp;".
      // Callers must pass plain text, not markup.
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string escapeAround(std::string_view text, std::string_view separator,
                         std::string_view joiner) {
  std::string out;
  bool first = true;
  for (std::string_view part : split(text, separator)) {
    // The joiner goes between parts, not before the first, and is not escaped, so it must already
    // be valid markup.
    if (!first) out += joiner;
    first = false;
    out += escape(part);
  }
  return out;
}

std::string TermsMarkup(std::string_view sentence, std::string_view label1,
                        std::string_view address1, std::string_view label2,
                        std::string_view address2) {
  const std::string link1 = link(label1, address1), link2 = link(label2, address2);
  std::string out;
  bool first = true;
  // The outer split handles the first link and escapeAround the second, so the placeholders may
  // come in either order or repeat. Inserted links are not searched again, so a label containing
  // "%[2]s" stays as text.
  for (std::string_view piece : split(sentence, "%[1]s")) {
    if (!first) out += link1;
    first = false;
    out += escapeAround(piece, "%[2]s", link2);
  }
  return out;
}

}  // namespace quarn::signup
