#include "emailcheck/emailcheck.hpp"

#include <gtest/gtest.h>

namespace quarn::emailcheck {
namespace {

TEST(EmailCheck, Valid) {
  struct Case {
    const char* address;
    bool valid;
  };
  const std::string local64(64, 'a'), local65(65, 'a');
  const Case cases[] = {
      {"ann@example.com", true},
      {"  Ann.Lee@Example.COM \n", true},  // normalised first
      {"a.b+tag%x@mail.example.org", true},
      {"a@b.cd", true},          // 6 bytes
      {"a@b.c", false},          // 5 bytes: refused before the pattern
      {"ann@example.c", false},  // one-letter last label
      {"ann..lee@example.com", false},
      {"ann@example..com", false},
      {"+ann@example.com", false},
      {"ann+@example.com", false},
      {"%ann@example.com", false},
      {"ann.example.com", false},  // no "@"
      {"ann@-example.com", false},
      {"ann@exa--mple.com", false},
      {"ann@exa-mple.com", true},
      {"änn@example.com", false},
      {"ann@example.com\nx", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Valid(c.address), c.valid) << c.address;
    EXPECT_EQ(Check(c.address), c.valid ? 0 : 1) << c.address;
  }
  EXPECT_TRUE(Valid(local64 + "@example.com"));
  EXPECT_FALSE(Valid(local65 + "@example.com"));
  EXPECT_FALSE(Valid("\xff\xfe@example.com"));
}

TEST(EmailCheck, Suggestions) {
  struct Case {
    const char* address;
    const char* corrected;  // "" for no suggestion
  };
  const Case cases[] = {
      {"ann@gmial.com", "ann@gmail.com"},  // two swapped letters: one edit
      {"Ann@GMAL.com ", "ann@gmail.com"},  // normalised, one letter missing
      {"ann@hotmial.com", "ann@hotmail.com"},
      {"ann@yandex.ry", "ann@yandex.ru"},
      {"ann@gmail.com", ""},  // suggested domain itself
      {"ann@ymail.com", ""},  // known, though one edit from gmail.com
      {"ann@yahoo.es", ""},   // known only, one edit from yahoo.de
      {"ann@hotmail.be", ""},
      {"ann@gmx.dr", "ann@gmx.de"},  // 6 code points, one edit
      {"ann@gmx.xy", ""},            // two edits from every suggestion
      {"ann@bkk.r", ""},             // 5 code points: too short to correct
      {"ann@gmaill.con", ""},        // two separate slips
      {"ann@", ""},
      {"@gmial.com", ""},
      {"a@b@gmial.com", "a@b@gmail.com"},  // the last "@" splits
      {"", ""},
  };
  for (const auto& c : cases) {
    Suggestion s = Suggest(c.address);
    EXPECT_EQ(s.found, *c.corrected != '\0') << c.address;
    EXPECT_EQ(s.address, c.corrected) << c.address;
  }
  EXPECT_EQ(Suggest("ann@gmial.com").domain, "gmail.com");
  EXPECT_EQ(SuggestDomain(" OUTLOK.COM"), "outlook.com");
  EXPECT_EQ(SuggestDomain(""), "");
}

TEST(EmailCheck, DomainTables) {
  const auto& list = suggestionList();
  EXPECT_EQ(list.size(), 41u);
  for (std::string_view d : list) {
    EXPECT_TRUE(isKnown(d)) << d;
    EXPECT_TRUE(Valid(std::string("ann@") + std::string(d))) << d;
  }
  size_t known = 0;
  for (std::string_view d : list) known += isKnown(d);
  // Every known domain, suggested or not, is left alone.
  for (std::string_view d : {"email.com", "yahoo.in", "yahoo.es", "yahoo.gr", "yahoo.dk",
                             "hotmail.es", "hotmail.be", "gmx.net"}) {
    EXPECT_TRUE(isKnown(d)) << d;
    EXPECT_EQ(SuggestDomain(d), "") << d;
    ++known;
  }
  for (std::string_view d : list) EXPECT_EQ(SuggestDomain(d), "") << d;
  EXPECT_EQ(known, 49u);
}

TEST(EmailCheck, EditDistance) {
  struct Case {
    const char* a;
    const char* b;
    size_t want;
  };
  const Case cases[] = {
      {"", "", 0},      {"abc", "", 3},           {"gmail", "gmial", 1},
      {"ca", "abc", 3}, {"kitten", "sitting", 3}, {"שלום", "שולם", 1},
      {"ab", "ba", 1},  {"abcd", "badc", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(editDistance(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(EmailCheck, Isolate) {
  EXPECT_EQ(Isolate("gmail.com"), "\u2068gmail.com\u2069");
  EXPECT_EQ(Isolate(""), "\u2068\u2069");
}

}  // namespace
}  // namespace quarn::emailcheck
