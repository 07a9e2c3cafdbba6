#include "config/userfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/devmode.hpp"
#include "config/environment.hpp"
#include "config/language.hpp"
#include "config/testutil_test.hpp"
#include "core/log.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::Slurp;
using testkit::ScopedEnv;

constexpr uid_t kNobody = 65534;

// Without a user configuration directory the fallbacks sit in the shared TMPDIR.
struct SharedTmp : ::testing::Test {
  testkit::TempHome home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv h{"HOME", std::nullopt};
  std::string tmp = home.TmpDir();
};

TEST(UserFilePath, ConfigFolderElseTheFallback) {
  testkit::TempHome home;
  const std::string cfg = home.ConfigDir() + "/quarn/f.json";
  struct Case {
    Fallback fallback;
    std::optional<std::string> with_config, without, without_tmpdir;
  } cases[] = {
      {Fallback::Prefixed, cfg, home.TmpDir() + "/quarn-f.json", "/tmp/quarn-f.json"},
      {Fallback::QuarnFolder, cfg, home.TmpDir() + "/quarn/f.json", "/tmp/quarn/f.json"},
      {Fallback::NotStored, cfg, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fallback));
    EXPECT_EQ(UserFilePath("f.json", c.fallback), c.with_config);
    ScopedEnv env("XDG_CONFIG_HOME", "relative");  // not absolute: HOME decides
    EXPECT_EQ(UserFilePath("f.json", c.fallback), home.Root() + "/.config/quarn/f.json");
    env.Set("HOME", std::nullopt);
    EXPECT_EQ(UserFilePath("f.json", c.fallback), c.without);
    env.Set("TMPDIR", "");
    EXPECT_EQ(UserFilePath("f.json", c.fallback), c.without_tmpdir);
  }
}

TEST_F(SharedTmp, OwnFilesWorkAsUsual) {
  const std::string path = tmp + "/quarn-language.txt";
  EXPECT_TRUE(InSharedTemp(path));
  EXPECT_FALSE(InSharedTemp(home.Root() + "/other/quarn-language.txt"));
  ASSERT_TRUE(WriteUserFile(path, "he", 0600));
  EXPECT_EQ(ReadUserFile(path), "he");
  EXPECT_TRUE(UserFileExists(path));
  ASSERT_TRUE(RemoveUserFile(path));
  EXPECT_FALSE(UserFileExists(path));
}

TEST_F(SharedTmp, PlantedLinkIsNeitherReadNorWrittenThrough) {
  const std::string target = home.Write("elsewhere/secret.txt", "he");
  const std::string link = tmp + "/quarn-language.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  core::LogCapture log;
  LanguageStore store(LanguagePath());
  ASSERT_EQ(store.Path(), link);
  EXPECT_EQ(store.Current(), "");
  EXPECT_FALSE(store.SetCurrent("fr"));
  EXPECT_EQ(Slurp(target), "he");
  EXPECT_TRUE(log.Contains(link)) << "the refusal is logged";
  // A link at the marker path does not unlock developer mode.
  const std::string marker = tmp + "/quarn-developer-mode";
  ASSERT_EQ(symlink(target.c_str(), marker.c_str()), 0);
  EXPECT_FALSE(NewDeveloperMode(DeveloperModePath(), false).IsUnlocked());
}

TEST_F(SharedTmp, AnotherUsersFileIsLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string env = home.Write("tmp/quarn-environment.txt", "qa");
  const std::string marker = home.Write("tmp/quarn-developer-mode", "1");
  ASSERT_EQ(chown(env.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(marker.c_str(), kNobody, kNobody), 0);
  core::LogCapture log;
  EnvironmentStore store(EnvironmentPath());
  ASSERT_EQ(store.Path(), env);
  EXPECT_EQ(store.Current(), "production");
  EXPECT_FALSE(store.SetCurrent("production"));
  EXPECT_EQ(Slurp(env), "qa");
  EXPECT_TRUE(RemoveUserFile(env));  // not ours: left, counts as gone
  EXPECT_TRUE(core::Exists(env));
  EXPECT_FALSE(NewDeveloperMode(DeveloperModePath(), false).IsUnlocked());
  EXPECT_TRUE(log.Contains(env));
  EXPECT_TRUE(log.Contains("another user"));
}

TEST_F(SharedTmp, StaleOwnFileIsReplacedNotReused) {
  // Our own old file with loose bits is written afresh with the private mode.
  const std::string path = home.Write("tmp/quarn-language.txt", "ru");
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(WriteUserFile(path, "es", 0600));
  EXPECT_EQ(Slurp(path), "es");
  EXPECT_EQ(testing::ModeOf(path), 0600);
}

}  // namespace
}  // namespace quarn::config
