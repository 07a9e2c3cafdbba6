#include "signup/signup.hpp"

#include <string>

#include <gtest/gtest.h>

namespace quarn::signup {
namespace {

TEST(Signup, FullName) {
  EXPECT_EQ(FullName("  Ann \t Marie ", "\nLee  "), "Ann Marie Lee");
  EXPECT_EQ(FullName("", "Lee"), "Lee");
  EXPECT_EQ(FullName("", ""), "");
}

TEST(Signup, NameTable) {
  struct Case {
    const char* first;
    const char* last;
    bool valid;
  };
  const std::string long_word(30, 'a');
  const Case cases[] = {
      // Latin
      {"Al", "Bo", true},  // two letters each
      {"A", "B", false},   // two single letters: three letters needed
      {"Anne-Marie", "O'Neil", true},
      {"Anne", "D\u2019Arcy", true},  // right single quotation mark
      {"Anne", "-Marie", false},      // a word starting with a hyphen
      {"Anne", "'Lee", false},
      {"Ann3", "Lee", false},            // a digit
      {"Ann", "Lee\u0663", false},       // an Arabic-Indic digit
      {"Jos\u0065\u0301", "Lee", true},  // combining acute accent
      {"J.", "Lee", true},
      {"Ann", "Lee!", false},
      // Hebrew
      {"\u05D3\u05E0\u05D4", "\u05DB\u05D4\u05DF", true},
      {"\u05D2\u05F3\u05D5\u05DF", "\u05DB\u05D4\u05DF", true},  // geresh inside a word
      {"\u05F3\u05D3\u05E0", "\u05DB\u05D4\u05DF", false},       // geresh first
      // Arabic
      {"\u0645\u062D\u0645\u062F", "\u0639\u0644\u064A", true},
      {"\u0645\u064F\u062D\u0645\u062F", "\u0639\u0644\u064A", true},  // a damma mark
      {"\u0641\u0627\u0637\u0645\u0629", "\u0661\u0662", false},       // Arabic digits
      // Persian zero-width non-joiner inside a word
      {"\u0645\u06CC\u200C\u062E\u0648\u0627\u0647\u0645", "\u0639\u0644\u06CC", true},
      // CJK: two Han characters are enough
      {"\u738B", "\u5C0F", true},
      {"\u3055", "\u30AB", true},  // Hiragana and Katakana
      {"\uAE40", "\uBBFC", true},  // Hangul
      // mixed scripts
      {"Ann", "\u05DB\u05D4\u05DF", true},
      {"\u0645\u062D\u0645\u062F", "Lee", true},
      {"A", "\u738B", true},  // one Latin letter and one Han: CJK seen, two letters
      {"Ann", "", false},
      {"", "Lee", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NamesValid(c.first, c.last), c.valid) << c.first << " | " << c.last;
    EXPECT_EQ(ShowNameHint(c.first, c.last), !c.valid && *c.first != '\0' && *c.last != '\0')
        << c.first << " | " << c.last;
  }
  EXPECT_FALSE(IsValidFullName("Annmarie"));                              // a single word
  EXPECT_TRUE(IsValidFullName(long_word + " " + std::string(29, 'b')));   // 60 code points
  EXPECT_FALSE(IsValidFullName(long_word + " " + std::string(30, 'b')));  // 61
  EXPECT_FALSE(IsValidFullName("Ann \xff\xfe"));
}

TEST(Signup, CanSubmit) {
  EXPECT_TRUE(CanSubmit("Ann", "Lee", "ann@example.com", true));
  EXPECT_FALSE(CanSubmit("Ann", "Lee", "ann@example.com", false));
  EXPECT_FALSE(CanSubmit("Ann", "", "ann@example.com", true));
  EXPECT_FALSE(CanSubmit("Ann", "Lee", "ann@example", true));
}

TEST(Signup, TermsMarkup) {
  struct Case {
    const char* sentence;
    const char* want;
  };
  const Case cases[] = {
      {"I accept the %[1]s & the %[2]s.",
       "I accept the <a href=\"https://x.test/terms?a=1&amp;b=&quot;2&quot;\">Terms &amp; "
       "rules</a> &amp; the <a href=\"https://x.test/privacy\">Privacy</a>."},
      {"%[2]s before %[1]s, %[2]s again",
       "<a href=\"https://x.test/privacy\">Privacy</a> before <a "
       "href=\"https://x.test/terms?a=1&amp;b=&quot;2&quot;\">Terms &amp; rules</a>, <a "
       "href=\"https://x.test/privacy\">Privacy</a> again"},
      {"No <links> 'here'", "No &lt;links&gt; &#39;here&#39;"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TermsMarkup(c.sentence, "Terms & rules", "https://x.test/terms?a=1&b=\"2\"",
                          "Privacy", "https://x.test/privacy"),
              c.want)
        << c.sentence;
  }
  EXPECT_EQ(escape("&amp;<>\"'"), "&amp;amp;&lt;&gt;&quot;&#39;");
  EXPECT_EQ(escapeAround("a<|>b", "|", "<br>"), "a&lt;<br>&gt;b");
}

}  // namespace
}  // namespace quarn::signup
