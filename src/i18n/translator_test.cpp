/*
 * Tests the embedded locale files first as data and then through the translator. The data tests
 * run over kCodes and compare each file with a key list in testdata, with the English table and
 * with the key-like literals found in the source tree. The translator tests cover tag matching,
 * the fallback from chosen language to English to key, and broken input. The key list and the
 * sources are read at run time, so QUARN_SOURCE_DIR must point to an existing source tree.
 */
#include "i18n/translator.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/language.hpp"

namespace quarn::i18n {
namespace {

std::vector<std::string> readLines(const std::string& name) {
  // A file that cannot be opened gives no lines rather than an error, so the caller has to check
  // the count.
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/src/i18n/testdata/" + name);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string fileText(std::string_view code) {
  auto bytes = localeFile(code);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The top-level keys in the order they stand in the file, duplicates included.
std::vector<std::string> keysInOrder(const std::string& text) {
  std::vector<std::string> keys;
  nlohmann::json::parser_callback_t cb = [&](int depth, nlohmann::json::parse_event_t ev,
                                             nlohmann::json& parsed) {
    // Depth 1 is the outermost object; keys of nested objects arrive with a greater depth and are
    // left out.
    if (depth == 1 && ev == nlohmann::json::parse_event_t::key) {
      // Keys are collected while parsing because the finished json object sorts its keys and holds
      // each only once, which would hide both order and duplicates.
      keys.push_back(parsed.get<std::string>());
    }
    // Returning true keeps the parsed element in the document.
    return true;
  };
  nlohmann::json doc = nlohmann::json::parse(text, cb, /*allow_exceptions=*/false);
  EXPECT_FALSE(doc.is_discarded());
  return keys;
}

// The formatting directives and named slots a text carries, sorted.
std::vector<std::string> placeholders(const std::string& text) {
  static const std::regex re(R"(%\[[0-9]+\][sd]|%[sd]|\{domain\})");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it) {
    out.push_back(it->str());
  }
  // Sorting lets a translation change the word order: "%[2]s ... %[1]s" gives the same list as
  // "%[1]s ... %[2]s". Repeats stay in the list, so a slot used twice in one language and once in
  // another still differs.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Locales, EveryFileParsesWithTheSameKeysInTheSameOrder) {
  const std::vector<std::string> want = readLines("keys.txt");
  // Adding or removing a key means changing keys.txt, each locale file and this number together.
  // The check also stops the test when the list could not be read.
  ASSERT_EQ(want.size(), 384u);
  for (std::string_view code : kCodes) {
    SCOPED_TRACE(std::string(code));
    const std::string text = fileText(code);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(keysInOrder(text), want);
    const Table table = load(code);
    // load returns an empty table if any value is not a text, so such a file fails here even
    // though its keys are right.
    EXPECT_EQ(table.size(), want.size());
    for (const auto& [key, value] : table) EXPECT_FALSE(value.empty()) << key;
    // Flat, UTF-8, two-space indent.
    auto doc = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(text, doc.dump(2) + "\n");
  }
}

TEST(Locales, OtherLanguagesAreTranslated) {
  const Table en = load("en");
  for (std::string_view code : kCodes) {
    if (code == "en") continue;
    SCOPED_TRACE(std::string(code));
    const Table table = load(code);
    int same = 0;
    // at throws for a key that English lacks, which fails the test instead of skipping the key.
    for (const auto& [key, value] : table) same += value == en.at(key) ? 1 : 0;
    // Only names and a few short words may equal the English text.
    EXPECT_LE(same, 8);
    EXPECT_EQ(table.at("app.name"), "Quarn");
  }
}

TEST(Locales, PlaceholdersMatchEnglishInEveryLanguage) {
  const Table en = load("en");
  // Keys whose English text carries a directive, with the directives it carries.
  const std::vector<std::pair<std::string, std::vector<std::string>>> directives = {
      {"about.version", {"%s"}},
      {"act.err.invalid", {"%d"}},
      {"home.box.tail", {"%s"}},
      {"home.emptySignedIn", {"%s"}},
      {"home.enroll.body", {"%s"}},
      {"home.status.offline", {"%s"}},
      {"login.email.suggest", {"{domain}"}},
      {"mfa.deadline.countdown", {"%s"}},
      {"mfa.device", {"%s"}},
      {"mfa.err.attempts.many", {"%d"}},
      {"mfa.errRateLimited", {"%s"}},
      {"move.done", {"%s"}},
      {"passkey.browserCode", {"%s"}},
      {"profile.added", {"%s"}},
      {"replace.expires", {"%s"}},
      {"signup.terms", {"%[1]s", "%[2]s"}},
      {"stay.body", {"%s"}},
      {"totp.secondsLeft", {"%s"}},
  };
  std::vector<std::pair<std::string, std::vector<std::string>>> got;
  for (const auto& [key, text] : en) {
    if (auto p = placeholders(text); !p.empty()) got.emplace_back(key, p);
  }
  EXPECT_EQ(got, directives);

  for (std::string_view code : kCodes) {
    SCOPED_TRACE(std::string(code));
    for (const auto& [key, text] : load(code)) {
      EXPECT_EQ(placeholders(text), placeholders(en.at(key))) << key;
      // A lone "%" would be read as a directive by the screens' formatting.
      std::string rest = std::regex_replace(text, std::regex(R"(%\[[0-9]+\][sd]|%[sd])"), "");
      EXPECT_EQ(rest.find('%'), std::string::npos) << key;
    }
  }
}

TEST(Locales, IsolatesAreClosed) {
  const std::string open[] = {"\u2066", "\u2067", "\u2068"};
  const std::string close = "\u2069";
  for (std::string_view code : kCodes) {
    SCOPED_TRACE(std::string(code));
    int isolated = 0;
    for (const auto& [key, text] : load(code)) {
      int depth = 0;
      for (size_t i = 0; i < text.size(); ++i) {
        for (const std::string& o : open) {
          // Each mark is three bytes long in UTF-8 and cannot match from the middle of another
          // character, so stepping by single bytes counts each mark once.
          if (text.compare(i, o.size(), o) == 0) ++depth;
        }
        if (text.compare(i, close.size(), close) == 0) {
          --depth;
          // Checked at each closing mark, because a close that stands before its open would still
          // bring the final depth back to 0.
          EXPECT_GE(depth, 0) << key;
        }
      }
      EXPECT_EQ(depth, 0) << key;
      if (text.find(close) != std::string::npos) ++isolated;
    }
    // Right-to-left texts keep embedded Latin names apart; English needs none.
    if (code == "he" || code == "ar" || code == "ru") {
      // Russian belongs to this group as well: at least one of its texts must hold an isolate,
      // while es, fr and en must hold none.
      EXPECT_GT(isolated, 0);
    } else {
      EXPECT_EQ(isolated, 0);
    }
  }
}

// A quoted text shaped like a key: a lower-case start, then dotted words.
bool keyShaped(std::string_view t) {
  if (t.empty() || t.front() < 'a' || t.front() > 'z' || t.find('.') == std::string_view::npos)
    return false;
  // Holding the previous character rejects empty words: "a..b" fails at its second dot, and
  // "conn." fails at the final test because it ends on a dot.
  char prev = '.';
  for (char c : t) {
    const bool word = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
    if (!word && (c != '.' || prev == '.')) return false;
    prev = c;
  }
  return prev != '.';
}

// Every key-shaped literal of the program's sources whose first word names a group of
// the English table, less file names and the service's own error codes (which carry
// underscores where keys do not).
std::set<std::string> keysInSources(const Table& en) {
  std::set<std::string> groups;
  // The group is the part before the first dot, so "conn.connect" gives "conn".
  for (const auto& [key, text] : en) groups.insert(key.substr(0, key.find('.')));
  // Test and fuzz sources are passed over, so a key made up for a test does not count as used.
  static const std::regex skip(R"(_(test|fuzz)\.[ch]pp$)");
  std::set<std::string> keys;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(std::string(QUARN_SOURCE_DIR) + "/src")) {
    const std::string path = e.path().string();
    if (!e.is_regular_file() || std::regex_search(path, skip)) continue;
    if (e.path().extension() != ".cpp" && e.path().extension() != ".hpp") continue;
    std::ifstream in(path);
    const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each quote is tried as an opening one, so an escaped or unpaired quote cannot shift the
    // pairing for the rest of the file. The text between two literals is tried too, but something
    // like a comma and a space is not key-shaped.
    for (size_t i = s.find('"'); i != std::string::npos; i = s.find('"', i + 1)) {
      const size_t j = s.find('"', i + 1);
      if (j == std::string::npos) break;
      const std::string t = s.substr(i + 1, j - i - 1);
      if (!keyShaped(t) || !groups.contains(t.substr(0, t.find('.')))) continue;
      const std::string last = t.substr(t.rfind('.') + 1);
      if (last == "json" || last == "txt") continue;
      if (t.starts_with("error.") && t.find('_') != std::string::npos) continue;
      keys.insert(t);
    }
  }
  return keys;
}

TEST(Translator, EveryKeyTheWindowsUseIsTranslated) {
  const std::set<std::string> used = keysInSources(load("en"));
  // Guards against a scan that finds little or nothing, with which the loop below would pass
  // without testing much.
  ASSERT_GT(used.size(), 300u);
  for (std::string_view code : kCodes) {
    const Table table = load(code);
    for (const std::string& key : used) {
      EXPECT_TRUE(table.contains(key)) << code << " " << key;
    }
  }
}

// "arbitrary" shows that a bare prefix is enough, with no separator after the code, and "a" shows
// that a tag shorter than a code matches none.
TEST(Translator, NormalizeIsAPrefixTestInFixedOrder) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"fr_CA.UTF-8", "fr"}, {"C", "en"},           {"", "en"},
      {"de_DE", "en"},       {"he_IL.UTF-8", "he"}, {"arbitrary", "ar"},
      {"RU_ru.UTF-8", "ru"}, {"es", "es"},          {"en_US.UTF-8", "en"},
      {"english", "en"},     {"POSIX", "en"},       {"a", "en"},
  };
  for (const auto& [tag, code] : cases) EXPECT_EQ(normalize(tag), code) << tag;
}

TEST(Translator, ChosenLanguageThenEnglishThenTheKey) {
  Translator fr = New("fr_CA.UTF-8");
  EXPECT_EQ(fr.Lang(), "fr");
  EXPECT_EQ(fr.T("conn.connect"), "Se connecter");
  EXPECT_EQ(fr.T("no.such.key"), "no.such.key");

  Translator en = New("");
  EXPECT_EQ(en.Lang(), "en");
  EXPECT_EQ(en.T("conn.connect"), "Connect");
  EXPECT_EQ(en.T("about.version"), "Version %s");

  // A table without the key falls back to English.
  auto english = std::make_shared<const Table>(load("en"));
  Table partial = load("es");
  partial.erase("conn.connect");
  Translator es(std::make_shared<const Table>(std::move(partial)), english, "es");
  EXPECT_EQ(es.T("conn.connect"), "Connect");
  EXPECT_EQ(es.T("conn.disconnect"), "Desconectar");
  // An empty key is looked up like any other and, found in neither table, comes back as itself.
  EXPECT_EQ(es.T(""), "");
}

TEST(Translator, BrokenTablesDecodeEmpty) {
  // The first two inputs do not parse, the next three parse to something other than an object, and
  // the last three are objects with a value that is not a text.
  const std::string_view broken[] = {
      "",
      "{",
      "[]",
      "\"text\"",
      "null",
      R"({"a": "x", "b": 1})",
      R"({"a": {"b": "c"}})",
      R"({"a": null})",
  };
  for (std::string_view text : broken) EXPECT_TRUE(decodeTable(text).empty()) << text;
  EXPECT_EQ(decodeTable(R"({"a": "x", "b": "y"})"), (Table{{"a", "x"}, {"b", "y"}}));
  EXPECT_TRUE(load("de").empty());
  EXPECT_TRUE(localeFile("de").empty());

  // A broken table leaves every text to English.
  Translator tr(std::make_shared<const Table>(decodeTable("{")),
                std::make_shared<const Table>(load("en")), "fr");
  EXPECT_EQ(tr.T("conn.connect"), "Connect");
}

TEST(Translator, HebrewAndArabicReadRightToLeft) {
  const std::pair<std::string_view, bool> cases[] = {
      {"he_IL.UTF-8", true}, {"ar_EG", true}, {"fr_FR", false},
      {"ru_RU", false},      {"es", false},   {"", false},
  };
  // Lang returns a reference into the temporary translator, which lives until the end of the full
  // expression, so the code is still valid while IsRTL runs.
  for (const auto& [tag, rtl] : cases) EXPECT_EQ(config::IsRTL(New(tag).Lang()), rtl) << tag;
}

}  // namespace
}  // namespace quarn::i18n
