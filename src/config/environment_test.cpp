/*
 * Checks how the stored name selects the service addresses, where the file goes and that the
 * shared store is made once. Tests that need a store build their own on a TempHome path instead of
 * using Env(), whose path stays fixed for the whole process and would outlive the test's folder.
 * The address test also overrides the bases hook, which ActiveBases reads in test builds.
 */
#include "config/environment.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "config/hooks.hpp"
#include "config/testutil_test.hpp"
#include "core/hooks.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testkit::ScopedEnv;

TEST(Environment, CurrentReadsOnlyExactQa) {
  testkit::TempHome home;
  EnvironmentStore store(EnvironmentPath());
  EXPECT_EQ(store.Current(), "production");  // missing file
  const std::pair<const char*, const char*> cases[] = {
      {"qa\n", "qa"},
      {"  qa \t", "qa"},
      {"QA", "production"},
      {"", "production"},
      {"qa2", "production"},
      {"staging", "production"},
      {"production", "production"},
  };
  // One store serves all the cases, which works only because Current() reads the file on each
  // call.
  for (const auto& [content, want] : cases) {
    SCOPED_TRACE(content);
    home.Write(".config/quarn/environment.txt", content);
    EXPECT_EQ(store.Current(), want);
  }
}

TEST(Environment, SetCurrentWritesTheBareNamePrivately) {
  testkit::TempHome home;
  EnvironmentStore store(EnvironmentPath());
  ASSERT_TRUE(store.SetCurrent("qa"));
  EXPECT_EQ(Slurp(home.ConfigDir() + "/quarn/environment.txt"), "qa");
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/quarn/environment.txt"), 0600);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/quarn"), 0700);
  EXPECT_EQ(store.Current(), "qa");
  ASSERT_TRUE(store.SetCurrent("production"));
  EXPECT_EQ(Slurp(home.ConfigDir() + "/quarn/environment.txt"), "production");
}

TEST(Environment, BasesFollowTheFileOnEveryCall) {
  testkit::TempHome home;
  // Every base has its own port, so a mix-up of environment or kind shows in the result. The
  // production api base has no closing slash, which APIBaseURL has to add.
  BaseTable table{
      .production = {.api = "http://127.0.0.1:1/api",
                     .web = "http://127.0.0.1:2/",
                     .client = "http://127.0.0.1:3/"},
      .qa = {.api = "http://127.0.0.1:4/api/",
             .web = "http://127.0.0.1:5/",
             .client = "http://127.0.0.1:6/"},
  };
  Override<BaseTable> bases(GetHooks().bases, table);
  EnvironmentStore store(EnvironmentPath());
  EXPECT_EQ(store.APIBaseURL(), "http://127.0.0.1:1/api/");  // closing slash ensured
  EXPECT_EQ(store.ClientBaseURL(), "http://127.0.0.1:3/");
  // Covers two rules at once: ru is no site language and becomes en, and the path's leading slash
  // is dropped.
  EXPECT_EQ(store.WebURL("/terms", "ru"), "http://127.0.0.1:2/en/terms");
  home.Write(".config/quarn/environment.txt", "qa");
  EXPECT_EQ(store.APIBaseURL(), "http://127.0.0.1:4/api/");
  EXPECT_EQ(store.WebBaseURL(), "http://127.0.0.1:5/");
  EXPECT_EQ(store.ClientBaseURL(), "http://127.0.0.1:6/");
  EXPECT_EQ(store.WebURL("pricing", "he"), "http://127.0.0.1:5/he/pricing");
}

TEST(Environment, BuiltInBasesAreHttpsWithTheirPaths) {
  // The list copies both rows, so they outlive the temporary tables they come from.
  for (const ServiceBases& b : {DefaultBases().production, DefaultBases().qa}) {
    for (const std::string& url : {b.api, b.web, b.client}) {
      EXPECT_TRUE(url.starts_with("https://")) << url;
      EXPECT_TRUE(url.ends_with("/")) << url;
    }
    EXPECT_TRUE(b.api.ends_with("/api/")) << b.api;
  }
}

TEST(Environment, WebLanguages) {
  for (const char* l : {"ar", "en", "es", "fr", "he"}) EXPECT_EQ(WebLanguage(l), l);
  for (const char* l : {"ru", "", "EN", "de", "he_IL"}) EXPECT_EQ(WebLanguage(l), "en") << l;
}

TEST(Environment, PathWithoutConfigDirectoryGoesToTmp) {
  testkit::TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  EXPECT_EQ(EnvironmentPath(), home.TmpDir() + "/quarn-environment.txt");
  {
    // An empty TMPDIR counts as unset, so the path falls back to /tmp.
    ScopedEnv t("TMPDIR", "");
    EXPECT_EQ(EnvironmentPath(), "/tmp/quarn-environment.txt");
  }
  // A relative XDG_CONFIG_HOME is ignored rather than resolved, and with HOME unset nothing else
  // names a configuration directory.
  ScopedEnv rel("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(EnvironmentPath(), home.TmpDir() + "/quarn-environment.txt");
}

TEST(Environment, EnvIsMadeOnceAcrossThreads) {
  std::vector<const EnvironmentStore*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed; the
    // slots are read after join().
    threads.emplace_back([&seen, i] { seen[i] = &Env(); });
  }
  for (auto& t : threads) t.join();
  // Eight equal pointers collapse to one set element; a second store would make it two.
  EXPECT_EQ(std::set<const EnvironmentStore*>(seen.begin(), seen.end()).size(), 1u);
}

}  // namespace
}  // namespace quarn::config
