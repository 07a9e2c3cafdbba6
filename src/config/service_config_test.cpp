/*
 * Checks how the service settings are found, decoded and completed. The fixture supplies a
 * temporary home and a pretend executable folder, so that each candidate place can be filled or
 * left empty. Tests write files there, call Load and compare the finished record; the base table
 * is swapped in one of them, and the joining of web paths is tested without files.
 */
#include "config/service_config.hpp"

#include <gtest/gtest.h>

#include "config/environment.hpp"
#include "config/hooks.hpp"
#include "config/testutil_test.hpp"
#include "core/hooks.hpp"
#include "kit/kit.hpp"

namespace quarn::config {
namespace {

using testkit::ScopedEnv;

// Member order matters: `home` comes first because the paths are built from it, and `exe` comes
// after `exe_dir`, which its lambda reads through `this`. Destruction runs in reverse, so the
// override goes before the string it uses.
struct LoadFixture : ::testing::Test {
  testkit::TempHome home;
  std::string exe_dir = home.Root() + "/bin";
  Override<std::function<Result<std::string>()>> exe{
      GetHooks().executable_path, [this]() -> Result<std::string> { return exe_dir + "/quarn"; }};
  std::string user_file = home.ConfigDir() + "/quarn/quarn.config.json";
};

TEST_F(LoadFixture, FirstCandidateThatDecodesWins) {
  struct Case {
    const char* name;
    const char* env_file;  // content at QUARN_CONFIG, nullptr: variable unset
    const char* user;      // content of the user file, nullptr: missing
    const char* beside;    // content beside the executable, nullptr: missing
    const char* want_api;
  };
  // An empty string is a file that exists but does not parse, while nullptr means no file. The
  // fourth row therefore passes over an empty user file, and the last row passes over three broken
  // ones to reach the built-in base.
  const Case cases[] = {
      {"env wins over later files", R"({"apiBaseUrl":"https://env.test/api/"})",
       R"({"apiBaseUrl":"https://user.test/api/"})", nullptr, "https://env.test/api/"},
      {"invalid env file passed over", "{not json", R"({"apiBaseUrl":"https://user.test/api/"})",
       nullptr, "https://user.test/api/"},
      {"array is not a settings record", "[1,2]", nullptr,
       R"({"apiBaseUrl":"https://exe.test/api/"})", "https://exe.test/api/"},
      {"beside the executable last", nullptr, "", R"({"apiBaseUrl":"https://exe.test/api/"})",
       "https://exe.test/api/"},
      {"nothing valid gives the built-in base", "garbage", "{", "}", "https://api.quarn.app/api/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Stays empty when the row has no such file, which leaves QUARN_CONFIG unset.
    std::optional<std::string> env_path;
    if (c.env_file) env_path = home.Write("env/custom.json", c.env_file);
    ScopedEnv var("QUARN_CONFIG", env_path);
    // The rows share one home, so files left by the previous row must go before this row's are
    // written. The file behind QUARN_CONFIG can stay, since a row without one unsets the variable.
    ASSERT_TRUE(core::RemoveIfExists(user_file));
    ASSERT_TRUE(core::RemoveIfExists(exe_dir + "/quarn.config.json"));
    if (c.user) home.Write(".config/quarn/quarn.config.json", c.user);
    if (c.beside) home.Write("bin/quarn.config.json", c.beside);
    EXPECT_EQ(Load().APIBaseURL, c.want_api);
  }
}

TEST_F(LoadFixture, EmptyVariableAndMissingExecutableAreSkipped) {
  ScopedEnv var("QUARN_CONFIG", "");
  // Takes the place of the fixture's override, leaving the user file as the one usable candidate.
  Override<std::function<Result<std::string>()>> no_exe{
      GetHooks().executable_path, []() -> Result<std::string> { return Failf("no exe"); }};
  home.Write(".config/quarn/quarn.config.json", R"({"supportEmail":"help@example.test"})");
  Config c = Load();
  EXPECT_EQ(c.SupportEmail, "help@example.test");
  // A file that sets one field still gets the built-in values for the others.
  EXPECT_EQ(c.APIBaseURL, "https://api.quarn.app/api/");
  EXPECT_EQ(c.WebBaseURL, "https://quarn.app/");
}

TEST_F(LoadFixture, FieldsAreDefaultedAndSlashed) {
  struct Case {
    const char* json;
    std::string api;
    std::string web;
    std::optional<bool> xray;
    bool xray_enabled;
  };
  // Fields decode one by one: in the fourth row the number given for "apiBaseUrl" is ignored, yet
  // "xrayFallback" from the same file is kept. A null "xrayFallback" stays unset and so counts as
  // enabled, unlike false.
  const Case cases[] = {
      {R"({"apiBaseUrl":"https://a.test/api","webBaseUrl":"https://w.test"})",
       "https://a.test/api/", "https://w.test/", std::nullopt, true},
      {R"({"apiBaseUrl":"","xrayFallback":false})", "https://api.quarn.app/api/",
       "https://quarn.app/", false, false},
      {R"({"xrayFallback":null})", "https://api.quarn.app/api/", "https://quarn.app/", std::nullopt,
       true},
      {R"({"xrayFallback":true,"apiBaseUrl":7})", "https://api.quarn.app/api/",
       "https://quarn.app/", true, true},
      {"null", "https://api.quarn.app/api/", "https://quarn.app/", std::nullopt, true},
  };
  ScopedEnv var("QUARN_CONFIG", std::nullopt);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    home.Write(".config/quarn/quarn.config.json", c.json);
    Config got = Load();
    EXPECT_EQ(got.APIBaseURL, c.api);
    EXPECT_EQ(got.WebBaseURL, c.web);
    EXPECT_EQ(got.XrayFallback, c.xray);
    EXPECT_EQ(got.XrayEnabled(), c.xray_enabled);
    EXPECT_EQ(got.SupportEmail, "support@quarn.app");
  }
}

TEST_F(LoadFixture, PublicAddressEchoIsASetting) {
  ScopedEnv var("QUARN_CONFIG", std::nullopt);
  // An empty object is a valid file, so the echo URL comes from the default.
  home.Write(".config/quarn/quarn.config.json", "{}");
  EXPECT_EQ(Load().PublicIPEchoURL, "https://ip.quarn.app/");
  home.Write(".config/quarn/quarn.config.json", R"({"publicIpEchoUrl":"http://192.0.2.9:81/"})");
  EXPECT_EQ(Load().PublicIPEchoURL, "http://192.0.2.9:81/");
}

TEST_F(LoadFixture, ProductionBaseFollowsTheBaseTable) {
  ScopedEnv var("QUARN_CONFIG", std::nullopt);
  BaseTable loopback = DefaultBases();
  // Given without a final slash, so the result shows both that the table is consulted and that its
  // value is slashed.
  loopback.production.api = "http://127.0.0.1:9/api";
  Override<BaseTable> bases(GetHooks().bases, loopback);
  EXPECT_EQ(Load().APIBaseURL, "http://127.0.0.1:9/api/");
}

TEST(ConfigWebURL, DropsOneLeadingSlash) {
  Config c;
  // Set with its slash by hand, because WebURL does not add one and Load is not involved here.
  c.WebBaseURL = "https://w.test/";
  EXPECT_EQ(c.WebURL("/privacy"), "https://w.test/privacy");
  EXPECT_EQ(c.WebURL("terms"), "https://w.test/terms");
  // Only the first slash goes: "//x" becomes "/x", which then follows the base's own slash.
  EXPECT_EQ(c.WebURL("//x"), "https://w.test//x");
}

}  // namespace
}  // namespace quarn::config
