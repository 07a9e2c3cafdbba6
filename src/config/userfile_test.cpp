/*
 * Drives the per-user file functions both directly and through the settings, language, environment
 * and developer-mode code built on them. The first two tests use a temporary home with a
 * configuration folder; the SharedTmp tests unset XDG_CONFIG_HOME and HOME so that the same files
 * fall back to TMPDIR, where links and foreign owners are planted. Most refusals are checked
 * twice, by the value the caller sees and by the log line naming the file.
 */
#include "config/userfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <vector>

#include "config/devmode.hpp"
#include "config/environment.hpp"
#include "config/homeenroll.hpp"
#include "config/language.hpp"
#include "config/mfapending.hpp"
#include "config/settings.hpp"
#include "config/testutil_test.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::Slurp;
using testkit::ScopedEnv;

// The test using this id runs as root, so it has to differ from 0 to count as another user.
constexpr uid_t kNobody = 65534;

// Without a user configuration directory the fallbacks sit in the shared TMPDIR.
struct SharedTmp : ::testing::Test {
  // Members are built in the order declared: tmp needs home, and the two variables are unset once
  // home exists.
  testkit::TempHome home;
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv h{"HOME", std::nullopt};
  std::string tmp = home.TmpDir();
};

// Every per-user file in the configuration folder: a planted FIFO, a link to a device
// or a file past the bound reads as missing at once, with a log line; a plain one reads.
TEST(UserFileRead, NoFileOrTooLargeIsRefusedWithoutBlocking) {
  struct Plant {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* logged;
  };
  // Each entry puts one kind of unusable file at the given path and names the words its log line
  // must hold.
  const std::vector<Plant> plants = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to /dev/zero",
       [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
       "not a regular file"},
      {"too large",
       [](const std::string& p) {
         ASSERT_TRUE(core::WriteFileMode(p, "{", 0600));
         // truncate grows the one-byte file to 262145 bytes, one past the bound of 256 << 10 =
         // 262144, without writing that much data.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(kUserFileMax) + 1), 0);
       },
       "larger than"},
  };
  struct Reader {
    const char* file;
    std::function<bool()> readsEmpty;
  };
  // Each reader returns true when its loader behaves as if the file were missing, so one loop can
  // check loaders with different result types.
  const std::vector<Reader> readers = {
      {"settings.json", [] { return !LoadSettings().StayConnected; }},
      {"mfa-pending.json", [] { return PendingSessionEnds().empty(); }},
      {"home_enroll.json", [] { return LoadHomeEnroll().Enrolled.empty(); }},
      {"language.txt",
       [] { return ReadUserFile(*UserFilePath("language.txt", Fallback::NotStored)).empty(); }},
  };
  for (const Reader& r : readers) {
    for (const Plant& p : plants) {
      SCOPED_TRACE(std::string(r.file) + " as " + p.name);
      testkit::TempHome home;
      const std::string path = home.Write(std::string(".config/quarn/") + r.file, "");
      // Writing and then unlinking leaves the folder in place and the name free; mkfifo and
      // symlink fail on a name that exists.
      ASSERT_EQ(::unlink(path.c_str()), 0);
      p.make(path);
      core::LogCapture log;
      // The read runs on its own thread so that an open stuck on the FIFO shows up as a timeout
      // instead of hanging the whole test.
      auto done = std::async(std::launch::async, r.readsEmpty);
      if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // O_NONBLOCK makes this open fail rather than hang when no reader is waiting. The wait
        // below is needed before leaving the scope, since the reader still uses the folder.
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets a blocked open return
        if (fd >= 0) ::close(fd);
        done.wait();
        FAIL() << "the read hangs";
      }
      EXPECT_TRUE(done.get());
      EXPECT_TRUE(log.Contains(path)) << "no log line naming the file";
      EXPECT_TRUE(log.Contains(p.logged));
    }
  }
  // The counterpart to the refusals: a plain file under the same name must be read, or loaders
  // that ignored every file would pass the loop above.
  testkit::TempHome home;
  const std::string path = home.Write(".config/quarn/settings.json", R"({"stayConnected":true})");
  EXPECT_TRUE(LoadSettings().StayConnected);
  EXPECT_EQ(*ReadUserFileResult(path), R"({"stayConnected":true})");
  EXPECT_TRUE(ReadUserFileResult(path + ".none").error().Is(kNotFound));
}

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
  // The steps in each case build on one another: an unusable XDG_CONFIG_HOME leaves HOME, then no
  // HOME leaves the fallback in TMPDIR, then an empty TMPDIR leaves /tmp. env ends with each
  // round, and the next one expects the configuration folder again.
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
  // The same file name in another folder shows that the folder decides, not the "quarn-" prefix.
  EXPECT_FALSE(InSharedTemp(home.Root() + "/other/quarn-language.txt"));
  ASSERT_TRUE(WriteUserFile(path, "he", 0600));
  EXPECT_EQ(ReadUserFile(path), "he");
  EXPECT_TRUE(UserFileExists(path));
  ASSERT_TRUE(RemoveUserFile(path));
  EXPECT_FALSE(UserFileExists(path));
}

TEST_F(SharedTmp, PlantedLinkIsNeitherReadNorWrittenThrough) {
  // The target is a regular file of our own with a valid language in it, so the link is the sole
  // reason to refuse, and reading "he" would mean it was followed.
  const std::string target = home.Write("elsewhere/secret.txt", "he");
  const std::string link = tmp + "/quarn-language.txt";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  core::LogCapture log;
  LanguageStore store(LanguagePath());
  // Confirms that the store uses the planted path; otherwise the checks below would pass without
  // touching the link.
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
  // Holds a value other than "production", so the answer below tells a refused file from one that
  // was read.
  const std::string env = home.Write("tmp/quarn-environment.txt", "qa");
  const std::string marker = home.Write("tmp/quarn-developer-mode", "1");
  ASSERT_EQ(chown(env.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(chown(marker.c_str(), kNobody, kNobody), 0);
  core::LogCapture log;
  EnvironmentStore store(EnvironmentPath());
  ASSERT_EQ(store.Path(), env);
  EXPECT_EQ(store.Current(), "production");
  // The write has to fail even though the value equals what Current has just answered.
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
  // The loose 0666 differs from the requested 0600, so the final check shows that the mode comes
  // from the argument and not from the old file.
  ASSERT_EQ(chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(WriteUserFile(path, "es", 0600));
  EXPECT_EQ(Slurp(path), "es");
  EXPECT_EQ(testing::ModeOf(path), 0600);
}

}  // namespace
}  // namespace quarn::config
