/*
 * Pins down the exact text, accepted input and error messages of the JSON helpers, mostly through
 * tables of cases. The first half covers writing, parsing, the nesting limit and the lenient field
 * reads, where a refused read must leave the caller's default in place. The second half defines a
 * small record with its own Decode and reads it through DecodeText, so parsing, field lookup, type
 * checks and error wrapping are exercised together.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace quarn::core {
namespace {

TEST(Json, GoEscapingTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"line\xE2\x80\xA8para\xE2\x80\xA9", R"("line\u2028para\u2029")"},
      {"bad\xFFz", "\"bad\xEF\xBF\xBDz\""},
      // A broken sequence gives one U+FFFD per byte, as a rune decoder reads it.
      {"\xF0\x90z", "\"\xEF\xBF\xBD\xEF\xBF\xBDz\""},
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
      {"tab\tnl\n\x01", R"("tab\tnl\n\u0001")"},
      {"quote\"back\\", R"("quote\"back\\")"},
      {"\xC3\xA9\xE2\x80\xA7", "\"\xC3\xA9\xE2\x80\xA7\""},  // other text stays as it is
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DumpJson(Json(c.in), false), c.out) << c.in;
  }
  // Keys are strings too.
  Json obj = Json::object();
  // One key needs both steps: the byte FF is repaired before the dump, and the angle brackets are
  // escaped after it.
  obj["<k\xFF>"] = 1;
  EXPECT_EQ(DumpJson(obj, false), "{\"\\u003ck\xEF\xBF\xBD\\u003e\":1}");
}

// Keys must come out in the order they were set, not sorted: "list" stays ahead of "empty". An
// empty array stays "[]" even when indented.
TEST(Json, OrderedIndentedAndCompact) {
  Json j = Json::object();
  j["id"] = "acct:1";
  j["label"] = "Home";
  j["list"] = Json::array({1, 2});
  j["empty"] = Json::array();
  EXPECT_EQ(DumpJson(j, false), R"({"id":"acct:1","label":"Home","list":[1,2],"empty":[]})");
  EXPECT_EQ(DumpJson(j, true),
            "{\n  \"id\": \"acct:1\",\n  \"label\": \"Home\",\n  \"list\": [\n    1,\n    2\n  ],\n"
            "  \"empty\": []\n}");
  EXPECT_EQ(DumpJson(Json::array(), true), "[]");
}

TEST(Json, ParseStrictAndFirst) {
  auto ok = ParseJson(" {\"a\": [1, \"x\"]} ");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ((*ok)["a"][1], "x");
  // "{} x" and "1 2" begin with a complete value and fail only because ParseJson demands that
  // nothing but whitespace follows it.
  for (const char* bad : {"", "{", "{} x", "[1,]", "{'a':1}", "nul", "1 2"}) {
    auto r = ParseJson(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().Text().starts_with("json: ")) << r.error().Text();
    // The library's own tag must be cut off, leaving just the "json: " prefix.
    EXPECT_EQ(r.error().Text().find("[json.exception"), std::string::npos);
  }
  // Invalid UTF-8 inside a string reads as U+FFFD.
  auto repaired = ParseJson("\"a\xFF\"");
  ASSERT_TRUE(repaired.has_value());
  EXPECT_EQ(*repaired, "a\xEF\xBF\xBD");

  auto first = ParseFirstJson("{\"success\":true} trailing <html>");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)["success"], true);
  // A number has no closing mark, so the space ends it, and 43 is left alone.
  auto num = ParseFirstJson("42 43");
  ASSERT_TRUE(num.has_value());
  EXPECT_EQ(*num, 42);
  // Ignoring what follows doesn't make the value optional: blank text still fails.
  EXPECT_FALSE(ParseFirstJson("  ").has_value());
  EXPECT_FALSE(ParseFirstJson("<html>").has_value());
}

// `depth` arrays or objects, one inside the other, around `inner`.
std::string Nested(size_t depth, bool objects, std::string_view inner = "1") {
  std::string out;
  // Nested(2, true) gives {"k":{"k":1}}: each level adds one opener here and one closing bracket
  // below.
  for (size_t i = 0; i < depth; ++i) out += objects ? "{\"k\":" : "[";
  out += inner;
  out.append(depth, objects ? '}' : ']');
  return out;
}

// Cases sit on both sides of the limit: 64 levels pass and 65 fail. Arrays and objects share one
// count, so 32 objects around 33 arrays make 65 and fail, while two siblings of 63 levels inside
// one array reach just 64 and pass.
TEST(Json, NestingIsBoundedWhileReading) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {Nested(kMaxJsonDepth, false), true},
      {Nested(kMaxJsonDepth, true), true},
      {Nested(kMaxJsonDepth + 1, false), false},
      {Nested(kMaxJsonDepth + 1, true), false},
      {Nested(kMaxJsonDepth / 2, true, Nested(kMaxJsonDepth / 2 + 1, false)), false},
      // Siblings do not add up, and brackets inside a string are text.
      {"[" + Nested(kMaxJsonDepth - 1, false) + "," + Nested(kMaxJsonDepth - 1, true) + "]", true},
      {"[\"" + std::string(100000, '[') + "\"]", true},
      // Far past any stack, and cut off before its end.
      {Nested(50000, false), false},
      {Nested(50000, true), false},
      {std::string(50000, '['), false},
  };
  for (const Case& c : cases) {
    for (const std::string& text : {c.text, c.text + " trailing <html>"}) {
      const bool whole = &text == &c.text;
      auto r = whole ? ParseJson(text) : ParseFirstJson(text);
      ASSERT_EQ(r.has_value(), c.ok) << text.substr(0, 80);
      if (r) {
        // What was read walks and writes back without trouble.
        auto back = ParseJson(DumpJson(*r, true));
        // Writing keeps the nesting as it was, so a value that was accepted once is accepted
        // again.
        ASSERT_TRUE(back) << text.substr(0, 80);
        EXPECT_EQ(*back, *r) << text.substr(0, 80);
      } else {
        // This holds for the cut-off text too: the 65th bracket stops the parse long before the
        // missing end could be reported as a syntax error.
        EXPECT_TRUE(r.error().Is(kJsonTooDeep)) << r.error().Text();
        EXPECT_EQ(r.error().Text(), "json: nested too deep");
      }
    }
  }
  // What follows the first value is not read at all.
  EXPECT_TRUE(ParseFirstJson("{} " + Nested(50000, false)).has_value());
}

// One document serves all the reads. Each `out` starts with a value the document doesn't hold for
// that key, so a refused read that still wrote something would show.
TEST(Json, LenientReadsTable) {
  auto parsed = ParseJson(R"({
    "s": "text", "b": true, "i": 7, "neg": -3, "f": 1.5, "whole": 2.0, "big": 9223372036854775808,
    "wide": 4294967296, "n": null, "arr": [], "obj": {}, "si": "7"
  })");
  ASSERT_TRUE(parsed.has_value());
  const Json& j = *parsed;

  struct StrCase {
    const char* key;
    bool set;
  };
  for (auto [key, set] : {StrCase{"s", true},
                          {"n", false},
                          {"missing", false},
                          {"i", false},
                          {"arr", false},
                          {"obj", false}}) {
    std::string out = "default";
    EXPECT_EQ(ReadField(j, key, out), set) << key;
    EXPECT_EQ(out, set ? "text" : "default") << key;
  }

  struct IntCase {
    const char* key;
    std::optional<long long> value;  // nullopt: the default stays
  };
  // "whole" is 2.0, which parses as a float and is refused although it has no fraction. "big" is
  // one more than the largest long long. "si" holds the text "7", which is not converted to a
  // number.
  const IntCase ints[] = {{"i", 7},
                          {"neg", -3},
                          {"f", std::nullopt},
                          {"whole", std::nullopt},
                          {"big", std::nullopt},
                          {"n", std::nullopt},
                          {"si", std::nullopt},
                          {"b", std::nullopt},
                          {"wide", 4294967296LL}};
  for (const IntCase& c : ints) {
    long long out = 99;
    EXPECT_EQ(ReadField(j, c.key, out), c.value.has_value()) << c.key;
    EXPECT_EQ(out, c.value.value_or(99)) << c.key;
  }
  int small = 5;
  EXPECT_FALSE(ReadField(j, "wide", small));  // does not fit an int
  EXPECT_EQ(small, 5);
  EXPECT_TRUE(ReadField(j, "neg", small));
  EXPECT_EQ(small, -3);

  double d = 0.25;
  EXPECT_TRUE(ReadField(j, "f", d));
  EXPECT_EQ(d, 1.5);
  // The double overload takes any number, so the integer 7 arrives as 7.0.
  EXPECT_TRUE(ReadField(j, "i", d));
  EXPECT_EQ(d, 7.0);
  EXPECT_FALSE(ReadField(j, "s", d));

  bool flag = false;
  EXPECT_TRUE(ReadField(j, "b", flag));
  EXPECT_TRUE(flag);
  // Reset to false, so that the check after the two refused reads can tell if either one wrote to
  // it.
  flag = false;
  // A number doesn't count as a truth value, not even a non-zero one.
  EXPECT_FALSE(ReadField(j, "i", flag));
  EXPECT_FALSE(ReadField(j, "n", flag));
  EXPECT_FALSE(flag);

  // Not an object at all.
  std::string out = "keep";
  // The array contains the string "s", but an element is not a key, so the lookup finds nothing.
  EXPECT_FALSE(ReadField(Json::array({"s"}), "s", out));
  EXPECT_FALSE(ReadField(Json(nullptr), "s", out));
  EXPECT_EQ(out, "keep");
}

// Skipped keys must be absent from the output, not written as "" or false, and the others keep
// their insertion order.
TEST(Json, OmitWhenEmpty) {
  Json j = Json::object();
  j["id"] = "x";
  PutIfNotEmpty(j, "card", "");
  PutIfNotEmpty(j, "label", "L");
  PutIfTrue(j, "activated", false);
  PutIfTrue(j, "enrolled", true);
  EXPECT_EQ(DumpJson(j, false), R"({"id":"x","label":"L","enrolled":true})");
}

}  // namespace
}  // namespace quarn::core

namespace quarn::core {
namespace {

// The fields take different Decode overloads. `count` can tell an absent value from a zero,
// whereas a missing `name` just stays empty.
struct Rec {
  std::string name;
  std::optional<int64_t> count;
  std::vector<std::string> tags;
  std::optional<std::chrono::system_clock::time_point> at;
};

// DecodeText calls Decode unqualified and finds this overload by argument-dependent lookup, so it
// has to stay in the same namespace as Rec. The fields are read in the order given, which decides
// whose error is reported when several are wrong.
Status Decode(const Json& j, Rec& r) {
  return ReadRecord(j, "Rec", [&](FieldReader& f) {
    f("name", r.name)("count", r.count)("tags", r.tags)("at", r.at);
  });
}

TEST(JsonRecord, StrictReadingTable) {
  struct Case {
    std::string text;
    JsonText form;
    bool ok;
    std::string name;
    std::optional<int64_t> count;
    std::vector<std::string> tags;
  };
  // The same text with "trailing" after it passes or fails by its form alone. 4294967296 shows
  // that counts go beyond 32 bits, and 9223372036854775808 is one past the 64-bit limit. The bare
  // "null" succeeds and leaves a default Rec, while month 13 is a string of the right type that
  // fails as a time.
  const Case cases[] = {
      {R"({"name":"a","count":4294967296,"extra":[1]})",
       JsonText::kWhole,
       true,
       "a",
       4294967296,
       {}},
      {R"({"name":null,"count":null,"tags":null,"at":null})", JsonText::kWhole, true, "", {}, {}},
      {R"({"tags":["x",null]})", JsonText::kWhole, true, "", {}, {"x", ""}},
      {"null", JsonText::kWhole, true, "", {}, {}},
      {"{\"name\":\"caf\xE9\"}", JsonText::kWhole, true, "caf\xEF\xBF\xBD", {}, {}},
      {R"({"name":"a"} trailing)", JsonText::kFirstValue, true, "a", {}, {}},
      {R"({"name":"a"} trailing)", JsonText::kWhole, false, "", {}, {}},
      {R"({"name":1})", JsonText::kWhole, false, "", {}, {}},
      {R"({"count":1.5})", JsonText::kWhole, false, "", {}, {}},
      {R"({"count":9223372036854775808})", JsonText::kWhole, false, "", {}, {}},
      {R"({"tags":["x",1]})", JsonText::kWhole, false, "", {}, {}},
      {R"({"at":"2030-13-01T00:00:00Z"})", JsonText::kWhole, false, "", {}, {}},
      {R"(["name"])", JsonText::kWhole, false, "", {}, {}},
      {"", JsonText::kFirstValue, false, "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = DecodeText<Rec>(c.text, c.form);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Text());
    // A failed decode has no record to compare, so the expected fields in those rows are only
    // fillers.
    if (!c.ok) continue;
    EXPECT_EQ(got->name, c.name);
    EXPECT_EQ(got->count, c.count);
    EXPECT_EQ(got->tags, c.tags);
  }
  auto bad = DecodeText<Rec>(R"({"name":1})", JsonText::kWhole);
  ASSERT_FALSE(bad);
  // The message reads from the outside in: Field names the key, then comes the type error from
  // Decode, each with its own "json: " prefix.
  EXPECT_EQ(bad.error().Text(), "json: field \"name\": json: cannot decode number as string");
}

}  // namespace
}  // namespace quarn::core
