/*
 * Checks the login entry from two sides: what SetAutostart leaves on disk, byte for byte and with
 * its modes, and whether GLib's key file and shell parsers recover from AutostartEntry the very
 * path it was given. The tests that touch the disk create a TempHome first, and two of them also
 * replace the executable_path hook, so the entry depends on neither the user's folders nor the
 * test binary's own path.
 */
#include "config/autostart.hpp"

#include <glib.h>

#include <gtest/gtest.h>

#include "config/hooks.hpp"
#include "config/testutil_test.hpp"
#include "core/hooks.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testing::ModeOf;
using testing::Slurp;
using testkit::ScopedEnv;

using ExeHook = std::function<Result<std::string>()>;

// What a desktop session runs for an entry: the Exec key's string value, field codes
// expanded (%% is a percent sign), then split as quoted arguments.
std::vector<std::string> execArgv(const std::string& entry) {
  std::vector<std::string> out;
  GKeyFile* kf = g_key_file_new();
  // If parsing fails at any stage the vector stays empty, which cannot equal the one-element
  // vector the caller expects.
  if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
    // This call undoes the key file's string escapes and g_shell_parse_argv the quoting: a
    // backslash in the path is four in the entry, two here and one in argv.
    if (gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr)) {
      std::string expanded;
      for (const char* p = exec; *p; ++p) {
        // Skipping the first sign of a pair makes 100%% come out as 100%.
        if (p[0] == '%' && p[1] == '%') ++p;
        expanded += *p;
      }
      gint argc = 0;
      gchar** argv = nullptr;
      if (g_shell_parse_argv(expanded.c_str(), &argc, &argv, nullptr)) {
        for (gint i = 0; i < argc; ++i) out.emplace_back(argv[i]);
        g_strfreev(argv);
      }
      g_free(exec);
    }
  }
  g_key_file_free(kf);
  return out;
}

TEST(Autostart, EntryIsSixLinesWithTheQuotedPath) {
  testkit::TempHome home;
  Override<ExeHook> exe(GetHooks().executable_path,
                        []() -> Result<std::string> { return std::string("/usr/bin/quarn"); });
  EXPECT_FALSE(AutostartEnabled());
  ASSERT_TRUE(SetAutostart(true));
  const std::string path = home.ConfigDir() + "/autostart/quarn.desktop";
  EXPECT_EQ(Slurp(path),
            "[Desktop Entry]\nType=Application\nName=Quarn\nExec=\"/usr/bin/quarn\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_EQ(ModeOf(path), 0644);
  EXPECT_EQ(ModeOf(home.ConfigDir() + "/autostart"), 0755);
  EXPECT_TRUE(AutostartEnabled());
  ASSERT_TRUE(SetAutostart(false));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_TRUE(SetAutostart(false));                   // missing file is success
  home.Write(".config/autostart/quarn.desktop", "");  // a write that never finished
  EXPECT_FALSE(AutostartEnabled());
}

TEST(Autostart, AnyExecutablePathRunsAsOneArgument) {
  for (const std::string path :
       {"/home/u/My Apps/quarn", "/opt/a\"b/quarn", "/opt/$HOME/`id`/quarn",
        "/opt/back\\slash/quarn", "/opt/100%/quarn %f", "/opt/semi;colon/it's"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(execArgv(AutostartEntry(path)), std::vector<std::string>{path});
  }
}

TEST(Autostart, ExecutableErrorIsReturned) {
  testkit::TempHome home;
  Override<ExeHook> exe(GetHooks().executable_path,
                        []() -> Result<std::string> { return Failf("readlink: broken"); });
  // The hook fails before any folder or file is made, so the entry is still absent afterwards.
  auto st = SetAutostart(true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "readlink: broken");
  EXPECT_FALSE(AutostartEnabled());
}

TEST(Autostart, WithoutConfigDirectoryIsAbsent) {
  testkit::TempHome home;
  ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv h("HOME", std::nullopt);
  // Success here does not mean an entry exists: without a configuration directory there is nowhere
  // to write it.
  EXPECT_TRUE(SetAutostart(true));
  EXPECT_FALSE(AutostartEnabled());
  EXPECT_TRUE(SetAutostart(false));
}

}  // namespace
}  // namespace quarn::config
