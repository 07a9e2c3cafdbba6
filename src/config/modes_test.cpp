// Every file of the settings stores is written with its intended mode.
#include <gtest/gtest.h>

#include "config/autostart.hpp"
#include "config/devmode.hpp"
#include "config/environment.hpp"
#include "config/hooks.hpp"
#include "config/language.hpp"
#include "config/mfapending.hpp"
#include "config/settings.hpp"
#include "config/testutil_test.hpp"
#include "core/hooks.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;

// One row of the table: a write through a store's own functions, and the modes it must leave
// behind.
struct Written {
  const char* name;
  // Paths are worked out inside the call, so each write lands in the home that exists when it
  // runs.
  std::function<void()> write;
  const char* file;  // under the configuration directory
  int file_mode;
  int folder_mode;  // of the folder when this write made it
};

TEST(FileModes, EachFileAndTheFolderItMakes) {
  const Written cases[] = {
      {"settings.json", [] { ASSERT_TRUE(SetKillSwitch("p", true)); }, "quarn/settings.json", 0644,
       0755},
      {"mfa-pending.json", [] { ASSERT_TRUE(SetPendingSessionEnd("p", true)); },
       "quarn/mfa-pending.json", 0600, 0755},
      {"language.txt", [] { ASSERT_TRUE(LanguageStore(LanguagePath()).SetCurrent("he")); },
       "quarn/language.txt", 0600, 0700},
      {"environment.txt", [] { ASSERT_TRUE(EnvironmentStore(EnvironmentPath()).SetCurrent("qa")); },
       "quarn/environment.txt", 0600, 0700},
      {"developer-mode",
       [] {
         // The file is written as a result of the taps, so the loop makes all kUnlockTaps of them.
         DeveloperMode m = NewDeveloperMode(DeveloperModePath(), false);
         for (int i = 0; i < kUnlockTaps; ++i) m.OnVersionTap("production");
       },
       "quarn/developer-mode", 0600, 0700},
      {"quarn.desktop", [] { ASSERT_TRUE(SetAutostart(true)); }, "autostart/quarn.desktop", 0644,
       0755},
  };
  // Gives the autostart entry a fixed executable path. It stays in place for the whole loop.
  Override<std::function<Result<std::string>()>> exe(
      GetHooks().executable_path, []() -> Result<std::string> { return std::string("/q"); });
  for (const Written& w : cases) {
    SCOPED_TRACE(w.name);
    // A new home for each row, because the store that makes the "quarn" folder sets its mode. In a
    // shared home the settings row would make it 0755, and the language row, which expects 0700,
    // would fail.
    testkit::TempHome home;  // umask 022, fresh folders
    w.write();
    const std::string file = home.ConfigDir() + "/" + w.file;
    EXPECT_EQ(ModeOf(file), w.file_mode);
    EXPECT_EQ(ModeOf(core::DirName(file)), w.folder_mode);
  }
}

}  // namespace
}  // namespace quarn::config
