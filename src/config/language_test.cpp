/*
 * Runs the language store against a temporary home: what reads back from valid and odd file
 * contents, what a write leaves on disk, and where the file goes without a configuration
 * directory. The display names, the text direction and the shared instance are checked apart from
 * the file.
 */
#include "config/language.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "config/testutil_test.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testkit::ScopedEnv;

TEST(Language, CurrentIsAnOfferedCodeOrEmpty) {
  testkit::TempHome home;
  // The store keeps the path it is given here, so the temporary home has to exist first.
  LanguageStore store(LanguagePath());
  EXPECT_EQ(store.Current(), "");
  // Surrounding space is trimmed, but the match is exact: "he\n" gives "he", while "HE" and
  // "en-US" give "".
  const std::pair<const char*, const char*> cases[] = {
      {"he\n", "he"}, {" ru ", "ru"}, {"de", ""}, {"HE", ""}, {"en-US", ""}, {"", ""},
  };
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    home.Write(".config/quarn/language.txt", content);
    EXPECT_EQ(store.Current(), want);
  }
}

TEST(Language, SetCurrentWritesAndEmptyRemoves) {
  testkit::TempHome home;
  LanguageStore store(LanguagePath());
  const std::string path = home.ConfigDir() + "/quarn/language.txt";
  ASSERT_TRUE(store.SetCurrent("ar"));
  EXPECT_EQ(Slurp(path), "ar");
  EXPECT_EQ(ModeOf(path), 0600);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/quarn"), 0700);
  EXPECT_EQ(store.Current(), "ar");
  ASSERT_TRUE(store.SetCurrent(""));
  EXPECT_FALSE(core::Exists(path));
  // The file is already gone, and removing it again still succeeds.
  EXPECT_TRUE(store.SetCurrent(""));
}

TEST(Language, WithoutConfigDirectoryGoesToTmp) {
  testkit::TempHome home;
  // With both variables unset there is no configuration directory to use.
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  LanguageStore store(LanguagePath());
  EXPECT_EQ(store.Path(), home.TmpDir() + "/quarn-language.txt");
  ASSERT_TRUE(store.SetCurrent("fr"));
  EXPECT_EQ(Slurp(home.TmpDir() + "/quarn-language.txt"), "fr");
  EXPECT_EQ(ModeOf(home.TmpDir() + "/quarn-language.txt"), 0600);
  EXPECT_EQ(store.Current(), "fr");
  // An empty TMPDIR counts as unset. The path is computed afresh here because `store` keeps its
  // earlier one.
  ScopedEnv t("TMPDIR", "");
  EXPECT_EQ(LanguagePath(), "/tmp/quarn-language.txt");
}

TEST(Language, NamesAndDirection) {
  EXPECT_EQ(std::vector<std::string_view>(SupportedLanguages.begin(), SupportedLanguages.end()),
            (std::vector<std::string_view>{"en", "he", "ar", "es", "fr", "ru"}));
  const std::pair<const char*, const char*> names[] = {
      {"en", "English"},  {"he", "עברית"},   {"ar", "العربية"}, {"es", "Español"},
      {"fr", "Français"}, {"ru", "Русский"}, {"de", "de"},      {"", ""},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(LanguageDisplayName(code), name);
  EXPECT_TRUE(IsRTL("he"));
  EXPECT_TRUE(IsRTL("ar"));
  for (const char* l : {"en", "fr", "ru", "HE", ""}) EXPECT_FALSE(IsRTL(l)) << l;
}

TEST(Language, LangIsMadeOnceAcrossThreads) {
  std::vector<const LanguageStore*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own element of a vector sized beforehand, so no lock is needed.
    threads.emplace_back([&seen, i] { seen[i] = &Lang(); });
  }
  for (auto& t : threads) t.join();
  // The set merges equal addresses; size 1 means all eight threads got the same object.
  EXPECT_EQ(std::set<const LanguageStore*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace quarn::config
