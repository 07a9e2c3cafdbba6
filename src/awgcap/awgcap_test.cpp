/*
 * Tests the version rules in three layers. Tables feed texts to the parsing functions, lambdas
 * stand in for the two readers of Probes and count the module reads, and the StandIns fixture runs
 * real shell scripts through the default probes. The fixture replaces the module file's path and
 * the program lookup, so the answers come from the scripts a test writes and not from the machine
 * it runs on.
 */
#include "awgcap/awgcap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "awgcap/hooks.hpp"
#include "core/hooks.hpp"

namespace quarn::awgcap {
namespace {

TEST(AwgCap, VersionReading) {
  // The parts are compared as numbers, so "03.01" and "+3.1" pass as 3.1. Both parts must be
  // readable even where the major one decides: "3" and "3.x" fail the check for major version 3
  // too.
  struct {
    const char* text;
    bool is31, at_least_30;
  } cases[] = {
      {"3.1.0", true, true},  {"v3.1", true, true},      {" 3.1\n", true, true},
      {"3.0.2", false, true}, {"3.9", false, true},      {"4.0", false, false},
      {"2.1", false, false},  {"3", false, false},       {"v", false, false},
      {"", false, false},     {"+3.1", true, true},      {"3.+1", true, true},
      {"3.x", false, false},  {"vv3.1", false, false},   {"3..1", false, false},
      {"-3.1", false, false}, {"3.1beta", false, false}, {"03.01", true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Is31(c.text), c.is31) << c.text;
    EXPECT_EQ(IsAtLeast30(c.text), c.at_least_30) << c.text;
  }
  // A minus sign is read as part of the number, and the third part is ignored.
  auto mm = majorMinor("-2.7.9");
  ASSERT_TRUE(mm);
  EXPECT_EQ(*mm, std::make_pair(-2LL, 7LL));
}

TEST(AwgCap, ToolsVersionPattern) {
  // The name needs a blank after it, at most one 'v' and at least two number parts. In "v3.
  // amneziawg-tools 2.5" the first hit has no digit after its dot, so the second one gives the
  // answer.
  const std::pair<const char*, const char*> cases[] = {
      {"amneziawg-tools v3.1.0 - https://amnezia.org/", "3.1.0"},
      {"wireguard-tools v1.0.2\namneziawg-tools\t1.0.20241018", "1.0.20241018"},
      {"amneziawg-tools v3", ""},
      {"amneziawg-toolsv3.1", ""},
      {"amneziawg-tools v3. amneziawg-tools 2.5", "2.5"},
      {"amneziawg-tools vv3.1", ""},
      {"wireguard-tools v1.0.2", ""},
      {"", ""},
  };
  for (auto [out, want] : cases) EXPECT_EQ(ToolsVersion(out), want) << out;
}

TEST(AwgCap, AnswersAndModuleReadOnlyWhenToolsSayYes) {
  struct {
    const char* tools;
    const char* module;
    bool s31, timing;
    int module_reads;  // over both questions
  } cases[] = {
      {"amneziawg-tools v3.1.0", "3.1.0", true, true, 2},
      {"amneziawg-tools v3.1.0", "3.0.2", false, true, 2},
      {"amneziawg-tools v3.0.5", "3.1.0", false, true, 1},
      {"amneziawg-tools v4.0", "3.1", false, false, 0},
      {"amneziawg-tools v3.1", "4.0", false, false, 2},
      {"awg v3.1.0", "3.1.0", false, false, 0},
      {"", "3.1.0", false, false, 0},
  };
  for (const auto& c : cases) {
    // Counts over both questions: tools 3.0.5 fail the 3.1 question before the module is read but
    // pass the timing one, which gives one read; tools 4.0 fail both, which gives none.
    int reads = 0;
    Probes p{[&] { return std::string(c.tools); },
             [&] {
               ++reads;
               return std::string(c.module);
             }};
    EXPECT_EQ(p.Supports31(), c.s31) << c.tools << " / " << c.module;
    EXPECT_EQ(p.SupportsTiming(), c.timing) << c.tools << " / " << c.module;
    EXPECT_EQ(reads, c.module_reads) << c.tools << " / " << c.module;
  }
  Probes no_module{[] { return std::string("amneziawg-tools v3.1.0"); }, nullptr};
  EXPECT_FALSE(no_module.Supports31());
  EXPECT_FALSE(no_module.SupportsTiming());
  EXPECT_FALSE(Probes{}.Supports31());
}

// A folder of stand-in programs put first on PATH; the module file is missing.
class StandIns : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/awgcap-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    const char* old = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    old_path_ = old ? old : "";
    setenv("PATH", (dir_ + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    setenv("PATH", old_path_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  void Script(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // The lookup below reads dir_ through this when it is called, so it sees the folder that SetUp
  // fills in after the members are built.
  std::string dir_, old_path_;
  Override<std::string> no_sysfs_{hooks().module_version_file, "/nonexistent/amneziawg/version"};
  // Keep the system's own modinfo out of the way.
  Override<std::function<std::string(const std::string&)>> look_{
      hooks().look_path, [this](const std::string& name) -> std::string {
        // Refuses the fixed fallbacks such as /usr/sbin/modinfo, which PATH has no influence on.
        if (name.find('/') != std::string::npos) return "";
        std::string path = dir_ + "/" + name;
        return access(path.c_str(), X_OK) == 0 ? path : "";
      }};
};

TEST_F(StandIns, ToolsAndModinfo) {
  Script("awg", "[ \"$1\" = --version ] && echo 'amneziawg-tools v3.1.0 - https://amnezia.org/'");
  // The scripts check their arguments, so a wrong command line gives no version. The blanks around
  // v3.1.0 show that moduleVersion trims, whereas toolsOutput keeps its newline.
  Script("modinfo", "[ \"$*\" = '-F version amneziawg' ] && printf '  v3.1.0\\n' || exit 1");
  EXPECT_EQ(toolsOutput(), "amneziawg-tools v3.1.0 - https://amnezia.org/\n");
  EXPECT_EQ(moduleVersion(), "v3.1.0");
  EXPECT_TRUE(Supports31());
  EXPECT_TRUE(SupportsTiming());
}

TEST_F(StandIns, ModuleFileWinsOverModinfo) {
  std::string file = dir_ + "/version";
  std::ofstream(file) << "3.0.1\n";
  // Takes the place of the fixture's missing path. The file's 3.0.1 fails the 3.1 question and
  // passes the timing one, although modinfo would have said 3.1.0.
  Override<std::string> sysfs(hooks().module_version_file, file);
  Script("awg", "echo amneziawg-tools v3.1.0");
  Script("modinfo", "echo 3.1.0");
  EXPECT_EQ(moduleVersion(), "3.0.1");
  EXPECT_FALSE(Supports31());
  EXPECT_TRUE(SupportsTiming());
}

TEST_F(StandIns, MissingOrFailingToolsAnswerNo) {
  EXPECT_EQ(toolsOutput(), "");
  EXPECT_FALSE(Supports31());
  EXPECT_EQ(moduleVersion(), "");
  // Prints a good version but exits with 1: output from a failed program must not count.
  Script("awg", "echo amneziawg-tools v3.1.0; exit 1");
  Script("modinfo", "echo 3.1.0");
  EXPECT_EQ(toolsOutput(), "");
  EXPECT_FALSE(SupportsTiming());
}

TEST_F(StandIns, HangingToolIsKilledAtItsLimit) {
  // Unkilled, the tool would hold the answer for two minutes.
  Script("awg", "echo amneziawg-tools v3.1.0; exec sleep 120");
  // The module would answer yes, so the no below comes from the tools.
  Script("modinfo", "echo 3.1.0");
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Supports31());
  auto took = std::chrono::steady_clock::now() - start;
  // The lower bound, a little under the 3000 ms of command_limit, shows that the call waited for
  // the limit and did not fail early; the upper one lies far below the script's 120 s.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(30));
}

}  // namespace
}  // namespace quarn::awgcap
