#pragma once
// Rules of the sign-up form: whether it may be sent, whether the name hint shows, and
// the markup of the terms sentence. Pure functions; safe from any thread.
#include <string>
#include <string_view>

namespace quarn::signup {

// First and last name joined by one space, every run of white space folded to one
// space and none at the ends.
std::string FullName(std::string_view first, std::string_view last);
// 3 to 60 code points, no decimal digit of any script, at least two words each made of
// a letter and then letters, marks and the name punctuation, and at least 3 letters (2
// when a Han, Hangul, Hiragana or Katakana character is present).
bool IsValidFullName(std::string_view name);
bool NamesValid(std::string_view first, std::string_view last);
bool CanSubmit(std::string_view first, std::string_view last, std::string_view email,
               bool terms_accepted);
// No hint while a field is still empty.
bool ShowNameHint(std::string_view first, std::string_view last);

// `sentence` holds "%[1]s" and "%[2]s", replaced by links; everything else is escaped.
std::string TermsMarkup(std::string_view sentence, std::string_view label1,
                        std::string_view address1, std::string_view label2,
                        std::string_view address2);

// & < > " ' as entities, in one pass.
std::string escape(std::string_view text);
// The parts between `separator` escaped, joined with `joiner` as it is.
std::string escapeAround(std::string_view text, std::string_view separator,
                         std::string_view joiner);

}  // namespace quarn::signup
