/*
 * Checks the text helpers mostly through tables of input and expected result, each walked by one
 * loop that labels failures with the input. Refused input appears in the Base64 tables as nullopt,
 * and error texts are compared where their position or wording matters. Several checks set two
 * functions against each other, such as encoding against decoding, so a change to one side alone
 * shows up. The choice between views and copies is tested at compile time with static_assert. Many
 * literals spell out raw bytes, because the exact UTF-8 sequence is what is being tested.
 */
#include "core/text.hpp"

#include <gtest/gtest.h>

namespace quarn::core {
namespace {

TEST(Utf8, ValidationAndDecodingTable) {
  struct Case {
    std::string in;
    bool valid;
    std::u32string runes;
  };
  // Refused sequences expect one U+FFFD per byte, not one per sequence, because decoding resumes
  // at the byte after the one that failed.
  const Case cases[] = {
      {"", true, U""},
      {"abc", true, U"abc"},
      {"\xC3\xA9", true, U"\u00E9"},
      {"\xE2\x82\xAC", true, U"\u20AC"},
      {"\xF0\x9F\x98\x80", true, U"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", true, U"\U0010FFFF"},
      {"\xC0\xAF", false, U"\uFFFD\uFFFD"},                      // overlong '/'
      {"\xE0\x80\xAF", false, U"\uFFFD\uFFFD\uFFFD"},            // overlong 3-byte
      {"\xED\xA0\x80", false, U"\uFFFD\uFFFD\uFFFD"},            // surrogate U+D800
      {"\xF4\x90\x80\x80", false, U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", false, U"\uFFFD\uFFFD"},                      // truncated
      {"a\x80z", false, U"a\uFFFDz"},                            // stray continuation
      {"\xFF", false, U"\uFFFD"},
      {"\xEF\xBF\xBD", true, U"\uFFFD"},  // a real U+FFFD is valid
  };
  for (const Case& c : cases) {
    // PrintToString escapes the bytes, so broken UTF-8 stays readable in a failure message.
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(IsValidUtf8(c.in), c.valid);
    EXPECT_EQ(DecodeUtf8(c.in), c.runes);
    // Two routes to the same text: through decoded runes, and through ToValidUtf8, which copies
    // valid bytes directly. They must agree on broken input too.
    EXPECT_EQ(EncodeUtf8(c.runes), ToValidUtf8(c.in));
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
  }
  // The '!' after the sequence shows that the length stops at the end of the rune.
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98\x80!", 0), std::make_pair(char32_t{0x1F600}, size_t{4}));
  EXPECT_EQ(DecodeRune("\xF0\x9F\x98", 0), std::make_pair(kReplacementChar, size_t{1}));
  std::string out;
  // AppendUtf8 returns no error; each of these two values adds the three bytes of U+FFFD instead.
  AppendUtf8(out, 0xD800);  // not encodable
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xEF\xBF\xBD\xEF\xBF\xBD");
  // One unit each for a, U+00E9 and the broken byte, and two for U+1F600, make 5.
  EXPECT_EQ(Utf16Length("a\xC3\xA9\xF0\x9F\x98\x80\xFF"), 5u);
}

TEST(Text, WhiteSpaceSetsTable) {
  struct Case {
    char32_t r;
    bool go_space;
    bool sig_space;
  };
  // The two columns differ only for U+0085 and U+FEFF. Neighbours such as U+200B, just past the
  // U+2000 to U+200A range, guard the edges.
  const Case cases[] = {
      {'\t', true, true},    {'\n', true, true},     {'\v', true, true},     {'\f', true, true},
      {'\r', true, true},    {' ', true, true},      {0x85, true, false},    {0xA0, true, true},
      {0x1680, true, true},  {0x2000, true, true},   {0x200A, true, true},   {0x2028, true, true},
      {0x2029, true, true},  {0x202F, true, true},   {0x205F, true, true},   {0x3000, true, true},
      {0xFEFF, false, true}, {0x200B, false, false}, {0x180E, false, false}, {'a', false, false},
      {0x1C, false, false},  {0x00, false, false},   {0x2060, false, false}, {0xFFFD, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsSpace(c.r), c.go_space) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsSignatureSpace(c.r), c.sig_space) << std::hex << static_cast<uint32_t>(c.r);
  }
  // Catches any extra rune the table does not name: 14 single values plus the 11 from U+2000 to
  // U+200A make 25.
  int go_count = 0;
  for (char32_t r = 0; r < 0x10000; ++r) go_count += IsSpace(r);
  EXPECT_EQ(go_count, 25);
  EXPECT_TRUE(IsAsciiSpace('\f'));
  EXPECT_FALSE(IsAsciiSpace('\v'));  // RE2's \s has no vertical tab
}

TEST(Text, TrimFieldsLines) {
  // Trims U+3000, a tab and a space on the left, and a space, U+0085 and U+2028 on the right; the
  // spaces around '=' stay.
  EXPECT_EQ(TrimSpace("\xE3\x80\x80\t key = v \xC2\x85\xE2\x80\xA8"), "key = v");
  EXPECT_EQ(TrimSpace("\xEF\xBB\xBFx"), "\xEF\xBB\xBFx");  // BOM is not a Go space
  // The broken byte decodes to U+FFFD, which is not a space, so trimming stops there from both
  // sides.
  EXPECT_EQ(TrimSpace(" \xFF "), "\xFF");
  EXPECT_EQ(TrimSpace("  "), "");
  // Without its C2 lead byte, A0 is a stray continuation byte.
  EXPECT_EQ(TrimSpace("x\xA0"), "x\xA0");  // a lone byte, not U+00A0
  // The two vertical tabs form one separator run, so no empty field appears between b and c.
  EXPECT_EQ(Fields(" a\u00A0b\v\vc "), (std::vector<std::string_view>{"a", "b", "c"}));
  EXPECT_TRUE(Fields(" \t ").empty());
  EXPECT_EQ(SplitLines(""), (std::vector<std::string_view>{""}));
  // The newline at the end opens a last, empty line.
  EXPECT_EQ(SplitLines("a\r\nb\n"), (std::vector<std::string_view>{"a\r", "b", ""}));
  EXPECT_TRUE(HasPrefix("# quarn-card: x", "# quarn-"));
  // A suffix longer than the text is simply not a match.
  EXPECT_FALSE(HasSuffix("a", "ab"));
}

TEST(Text, TrimAndFieldsByPredicate) {
  // The signature set keeps U+0085 and drops U+FEFF; broken bytes next to a space stay.
  EXPECT_EQ(TrimFunc("\xEF\xBB\xBF x\xC2\x85 \xEF\xBB\xBF", IsSignatureSpace), "x\xC2\x85");
  // The leading U+2000 and space go, while the trailing space shows that only one end is touched.
  EXPECT_EQ(TrimLeftFunc("\xE2\x80\x80 x ", IsSignatureSpace), "x ");
  // The last 80 does not belong to the U+2000 before it, so the tail counts as broken and nothing
  // is trimmed.
  EXPECT_EQ(TrimRightFunc(" x\xE2\x80\x80\x80", IsSignatureSpace), " x\xE2\x80\x80\x80");
  // The complete U+3000 at the end is removed first; the E2 left behind is a cut-off sequence and
  // stops the trimming.
  EXPECT_EQ(TrimRightFunc("x\xE2\xE3\x80\x80", IsSignatureSpace), "x\xE2");
  // The literals are split because b and c are hex digits and would be read as part of the escape
  // before them.
  EXPECT_EQ(FieldsFunc("a\xEF\xBB\xBF"
                       "b\xC2\x85"
                       "c",
                       IsSignatureSpace),
            (std::vector<std::string_view>{"a",
                                           "b\xC2\x85"
                                           "c"}));
}

// A string that dies with the statement gives copies, never views into it; one that lives
// on gives views.
TEST(Text, TemporaryStringsGiveCopies) {
  // A prvalue deduces T as plain std::string, which satisfies TemporaryString and selects the
  // copying overload.
  static_assert(std::is_same_v<decltype(TrimSpace(std::string())), std::string>);
  static_assert(std::is_same_v<decltype(TrimFunc(std::string(), IsSpace)), std::string>);
  static_assert(std::is_same_v<decltype(TrimLeftFunc(std::string(), IsSpace)), std::string>);
  static_assert(std::is_same_v<decltype(TrimRightFunc(std::string(), IsSpace)), std::string>);
  static_assert(std::is_same_v<decltype(Fields(std::string())), std::vector<std::string>>);
  static_assert(
      std::is_same_v<decltype(FieldsFunc(std::string(), IsSpace)), std::vector<std::string>>);
  static_assert(std::is_same_v<decltype(SplitLines(std::string())), std::vector<std::string>>);
  const std::string kept = " a b ";
  // A named string deduces a reference type, which the concept rejects, so the view overload is
  // chosen.
  static_assert(std::is_same_v<decltype(TrimSpace(kept)), std::string_view>);
  static_assert(std::is_same_v<decltype(Fields(kept)), std::vector<std::string_view>>);
  // A string literal is not a std::string and lives for the whole program, so a view of it stays
  // valid.
  static_assert(std::is_same_v<decltype(TrimSpace("x")), std::string_view>);

  // Each call makes a fresh temporary, so the checks below use the copying overloads at run time
  // as well.
  auto made = [] { return std::string(" a\tb \n c "); };
  EXPECT_EQ(TrimSpace(made()), "a\tb \n c");
  EXPECT_EQ(TrimRightFunc(made(), IsSpace), " a\tb \n c");
  EXPECT_EQ(Fields(made()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(SplitLines(made()), (std::vector<std::string>{" a\tb ", " c "}));
  // Equal addresses prove that the result points into kept, one byte past its leading space.
  EXPECT_EQ(TrimSpace(kept).data(), kept.data() + 1);
}

TEST(Text, CaseMappingAndFolding) {
  EXPECT_EQ(AsciiLower("PrivateKey \xC3\x89"), "privatekey \xC3\x89");
  EXPECT_TRUE(EqualFoldAscii("X-Node-Secret", "x-node-secret"));
  // The two letters differ in case only, but their second bytes are outside ASCII and so must
  // match exactly.
  EXPECT_FALSE(EqualFoldAscii("\xC3\x89", "\xC3\xA9"));
  // Capital sigma becomes the ordinary small sigma; each rune is mapped without looking at its
  // neighbours.
  EXPECT_EQ(UnicodeLower("\xC3\x89T\xC3\x89 \xCE\xA3"), "\xC3\xA9t\xC3\xA9 \xCF\x83");
  EXPECT_EQ(UnicodeUpper("stra\xC3\x9F"
                         "e"),
            "STRA\xC3\x9F"
            "E");  // no ß -> SS
  // The broken byte takes the text off the ASCII path, and the rune mapping then writes it as
  // U+FFFD.
  EXPECT_EQ(UnicodeUpper("a\xFF"), "A\xEF\xBF\xBD");

  struct Fold {
    const char* a;
    const char* b;
    bool equal;
  };
  // Several pairs differ in byte length, such as the Kelvin sign with three bytes against k with
  // one, so a comparison by size would fail here.
  const Fold folds[] = {
      {"Gateway", "gATEWAY", true},
      {"\xE2\x84\xAA", "k", true},         // Kelvin sign
      {"\xC5\xBF", "S", true},             // long s
      {"\xCF\x82", "\xCE\xA3", true},      // final sigma
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // ß and capital ẞ
      {"\xC4\xB0", "i", false},            // dotted capital I folds to itself only
      {"\xC4\xB1", "I", false},            // dotless i too
      {"ab", "abc", false},
      {"\xC3\xA9", "\xC3\x89", true},
      {"ss", "\xC3\x9F", false},  // simple folding only
  };
  for (const Fold& f : folds) EXPECT_EQ(EqualFold(f.a, f.b), f.equal) << f.a << " vs " << f.b;
}

TEST(Base64, StrictStandardTable) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;  // nullopt: refused
  };
  // Accepted and refused texts often differ in one character, to pin the unused-bits rule: 8 is
  // 60, whose low two bits are zero, while 9 is 61. Values with a NUL byte are built with an
  // explicit length, as a plain literal would end there.
  const Case cases[] = {
      {"", ""},
      {"AA==", std::string("\0", 1)},
      {"AB==", std::nullopt},  // unused bits not zero
      {"AAB=", std::nullopt},
      {"AAA=", std::string(2, '\0')},
      {"/w==", "\xFF"},
      {"/x==", std::nullopt},
      {"//8=", "\xFF\xFF"},
      {"//9=", std::nullopt},
      {"aGVsbG8=", "hello"},
      {"aGVsbG8", std::nullopt},    // padding required
      {"aGVsbG8==", std::nullopt},  // too much padding
      {"aGVs bG8=", std::nullopt},  // no white space
      {"aGVsbG8=\n", std::nullopt},
      {"aG=sbG8=", std::nullopt},  // padding in the middle
      {"====", std::nullopt},
      {"A===", std::nullopt},
      {"aGVs-G8=", std::nullopt},  // URL alphabet is not standard
      {"aGVsbA==", "hell"},
  };
  for (const Case& c : cases) {
    auto r = Base64Decode(c.text);
    // ASSERT stops the test on a mismatch, so *c.bytes below is read only when it holds a value.
    ASSERT_EQ(r.has_value(), c.bytes.has_value()) << testing::PrintToString(c.text);
    if (r) {
      EXPECT_EQ(*r, *c.bytes);
      // Strict decoding leaves one text per byte string, so encoding again must give back the
      // input exactly.
      EXPECT_EQ(Base64Encode(*r), c.text);
    } else {
      EXPECT_TRUE(r.error().Text().starts_with("base64: illegal data at input byte "));
    }
  }
  // The position names the character with the stray bits, B at index 1, not the padding.
  EXPECT_EQ(Base64Decode("AB==").error().Text(), "base64: illegal data at input byte 1");
  // A 32-byte key round trip.
  std::string key;
  // The multiplier is odd, so the 32 values stay distinct modulo 256, and they include bytes above
  // 0x7F.
  for (int i = 0; i < 32; ++i) key.push_back(static_cast<char>(i * 37 + 11));
  auto back = Base64Decode(Base64Encode(key));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, key);
  // 32 bytes make 11 started groups of three, hence 44 characters.
  EXPECT_EQ(Base64Encode(key).size(), 44u);
}

TEST(Base64, UrlSafeVariants) {
  // These 24 bits split into the values 62, 62, 63 and 63, which covers both characters that
  // differ from the standard alphabet.
  std::string bytes = "\xFB\xEF\xFF";
  EXPECT_EQ(Base64UrlEncode(bytes, false), "--__");
  EXPECT_EQ(Base64UrlEncode("\xFF", true), "_w==");
  EXPECT_EQ(Base64UrlEncode("\xFF", false), "_w");
  struct Case {
    std::string text;
    bool pad;
    std::optional<std::string> bytes;
  };
  // The same text is tried with both settings of pad: "_w==" is right only with padding, "_w" only
  // without. "_x" has stray unused bits, and a single "A" is too short for a byte.
  const Case cases[] = {
      {"_w", false, "\xFF"},      {"_w==", true, "\xFF"},      {"_w==", false, std::nullopt},
      {"_w", true, std::nullopt}, {"_x", false, std::nullopt}, {"/w==", true, std::nullopt},
      {"A", false, std::nullopt}, {"--__", false, bytes},      {"", false, ""},
  };
  for (const Case& c : cases) {
    auto r = Base64UrlDecode(c.text, c.pad);
    ASSERT_EQ(r.has_value(), c.bytes.has_value()) << c.text << " pad=" << c.pad;
    if (r) {
      EXPECT_EQ(*r, *c.bytes);
    }
  }
}

TEST(Hex, EncodeLowerDecodeEither) {
  // The explicit length keeps the leading NUL byte in the string.
  EXPECT_EQ(HexEncode(std::string("\x00\xAB\xff", 3)), "00abff");
  auto r = HexDecode("00AbFf");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, std::string("\x00\xAB\xFF", 3));
  // All three characters are valid digits, so only the length is left to complain about.
  EXPECT_EQ(HexDecode("abc").error().Text(), "hex: odd length");
  EXPECT_EQ(HexDecode("zz").error().Text(), "hex: invalid byte 0x7a");
  // The length is even and the first pair is fine; the space starts the second pair and is named
  // before the g.
  EXPECT_EQ(HexDecode("ab g").error().Text(), "hex: invalid byte 0x20");
  EXPECT_EQ(*HexDecode(""), "");
}

TEST(Quote, GoStyleEscapes) {
  // The expected texts are mostly raw strings, so their backslashes are the ones Quote writes. In
  // the row with two invalid bytes, FF can never start a sequence and C3 lacks its second byte.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("x\0y", 3), R"("x\x00y")"},
      {"\x7f", R"("\x7f")"},
      {"\xff\xc3", R"("\xff\xc3")"},              // invalid bytes, one by one
      {"\xc2\x85\xc2\xa0", R"("\u0085\u00a0")"},  // controls and spaces beyond ASCII
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

}  // namespace
}  // namespace quarn::core
