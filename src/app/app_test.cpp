// The built executable, run as a separate process.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "kit/kit.hpp"

namespace quarn {
namespace {

using testkit::CommandResult;
using testkit::QuarnBinary;
using testkit::RunCommand;

constexpr const char* kRootText = "quarn node must run as root (sudo quarn node ...)\n";

TEST(NodeMode, NoWordPrintsUsageAndExitsTwo) {
  testkit::TempHome home;
  CommandResult r = RunCommand({QuarnBinary(), "node"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(r.err.starts_with("Quarn Home node commands:\n")) << r.err;
  EXPECT_EQ(r.out, "");
  // No display, no bus: node mode never reaches GTK.
  EXPECT_EQ(r.err.find("Gtk"), std::string::npos) << r.err;
}

// "word args" of each command `quarn node` lists, in its order. The summaries start in one
// column, which the lines whose words leave a gap of two spaces or more before it show.
std::vector<std::string> UsageCommands(const std::string& usage) {
  const std::string prefix = "  sudo quarn node ";
  std::vector<std::string> lines;
  size_t column = 0;
  std::istringstream in(usage);
  for (std::string l; std::getline(in, l);) {
    if (!l.starts_with(prefix)) continue;
    lines.push_back(l);
    std::smatch gap;
    if (std::regex_search(l.cbegin() + prefix.size(), l.cend(), gap, std::regex(R"(\s{2,})"))) {
      column = std::max(column, prefix.size() + gap.position(0) + gap.length(0));
    }
  }
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    std::string words = l.substr(prefix.size(), column - prefix.size());
    words.erase(words.find_last_not_of(' ') + 1);
    out.push_back(words);
  }
  return out;
}

// "word args" of each command the manual page's NODE COMMANDS section tags (.TP), as the
// page renders them: font escapes dropped, \- read as "-".
std::vector<std::string> PageCommands(const std::string& page) {
  std::vector<std::string> out;
  std::istringstream in(page);
  bool section = false;
  bool tag = false;
  for (std::string l; std::getline(in, l);) {
    if (l.starts_with(".SH")) {
      section = l == ".SH NODE COMMANDS";
      continue;
    }
    if (!section) continue;
    if (l == ".TP") {
      tag = true;
      continue;
    }
    if (!tag) continue;
    tag = false;
    l = std::regex_replace(l, std::regex(R"(\\f[BIRP])"), "");
    l = std::regex_replace(l, std::regex(R"(\\-)"), "-");
    out.push_back(l);
  }
  return out;
}

TEST(NodeMode, ManualPageListsTheCommandsTheUsageLists) {
  testkit::TempHome home;
  CommandResult r = RunCommand({QuarnBinary(), "node"});
  const std::vector<std::string> usage = UsageCommands(r.err);
  ASSERT_GE(usage.size(), 7u) << r.err;
  std::ifstream file(std::string(QUARN_SOURCE_DIR) + "/packaging/quarn.1");
  ASSERT_TRUE(file) << "no packaging/quarn.1";
  const std::string page{std::istreambuf_iterator<char>(file), {}};
  // Each command with its arguments, as `quarn node` shows them, in the same order.
  EXPECT_EQ(PageCommands(page), usage);
}

// Node mode loads no toolkit: the dynamic loader's own list of what it starts.
TEST(NodeMode, LoadsNoDesktopLibrary) {
  testkit::TempHome home;
  CommandResult r =
      RunCommand({QuarnBinary(), "node"}, std::chrono::seconds(30), "", {"LD_DEBUG=libs"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  const std::regex init("calling init: ([^\n]*)");
  std::vector<std::string> loaded;
  for (auto it = std::sregex_iterator(r.err.begin(), r.err.end(), init);
       it != std::sregex_iterator(); ++it) {
    loaded.push_back((*it)[1]);
  }
  ASSERT_FALSE(loaded.empty()) << r.err;
  for (const std::string& lib : loaded) {
    EXPECT_FALSE(std::regex_search(lib, std::regex("gtk|gdk|X11|xcb|wayland|quarn-desktop")))
        << lib;
  }
}

// Without its module beside it the program is the node alone, and desktop mode says
// which package brings the window.
TEST(DesktopMode, WithoutTheModuleNamesThePackageAndFails) {
  testkit::TempHome home;
  const std::string dir = home.Root() + "/bin";
  std::filesystem::create_directories(dir);
  const std::string binary = dir + "/quarn";
  std::filesystem::copy_file(QuarnBinary(), binary);
  CommandResult r = RunCommand({binary}, std::chrono::seconds(30), "", {"DISPLAY="});
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_TRUE(r.err.starts_with("quarn: the desktop client is not installed (")) << r.err;
  EXPECT_NE(r.err.find("install the package \"quarn\" for the window"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  CommandResult node = RunCommand({binary, "node"});
  EXPECT_EQ(node.exit_code, 2) << node.err;
}

// A folder and a copy of the binary that an unprivileged user can reach.
class Unprivileged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      binary_ = QuarnBinary();
      return;
    }
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    char tmpl[] = "/tmp/quarn-app-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    chmod(dir_.c_str(), 0755);
    binary_ = dir_ + "/quarn";
    std::filesystem::copy_file(QuarnBinary(), binary_);
    chmod(binary_.c_str(), 0755);
    prefix_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  CommandResult run(std::vector<std::string> args) {
    std::vector<std::string> argv = prefix_;
    argv.push_back(binary_);
    argv.insert(argv.end(), args.begin(), args.end());
    return RunCommand(argv, std::chrono::seconds(30), "", {"HOME=/nonexistent"});
  }
  std::string dir_, binary_;
  std::vector<std::string> prefix_;
};

TEST_F(Unprivileged, CommandWordNeedsRoot) {
  for (const char* word : {"status", "run", "pair", "nonsense"}) {
    SCOPED_TRACE(word);
    CommandResult r = run({"node", word});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kRootText);
  }
  CommandResult bare = run({"node"});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_TRUE(bare.err.starts_with("Quarn Home node commands:")) << bare.err;
}

// The scripts' wait: `wait_for WHAT COMMAND...` runs COMMAND every 0.1 s until it succeeds
// while the program ($pid) runs, then prints WHAT; it ends the script with "early-exit=N"
// when the program ended first and "no-WHAT" after 30 s.
constexpr const char* kWaitFor = R"sh(
wait_for() {
  what=$1; shift; i=0
  until "$@"; do
    i=$((i+1))
    if ! kill -0 $pid 2>/dev/null; then wait $pid; echo "early-exit=$?"; exit 0; fi
    if [ $i -gt 300 ]; then kill -9 $pid; echo "no-$what"; exit 0; fi
    sleep 0.1
  done
  echo "$what"
}
)sh";

// Runs the desktop client under a private D-Bus session and Xvfb: waits until the
// application answers on the bus from its main loop, starts a second instance (which
// hands over and exits), sends SIGTERM and reports the exit status and time.
constexpr const char* kDesktopScript = R"sh(
q=$1; shift
"$q" "$@" &
pid=$!
answers() {
  gdbus call --session --dest com.quarn.app --object-path /com/quarn/app \
    --method org.gtk.Actions.List >/dev/null 2>&1
}
wait_for main-loop answers
timeout 20 "$q"; echo "second=$?"
start=$(date +%s%N)
kill -TERM $pid
wait $pid; st=$?
end=$(date +%s%N)
echo "status=$st"
echo "elapsed_ms=$(( (end - start) / 1000000 ))"
)sh";

struct DesktopRun {
  CommandResult r;
  bool Has(const std::string& line) const { return r.out.find(line + "\n") != std::string::npos; }
  long ElapsedMs() const {
    std::smatch m;
    if (!std::regex_search(r.out, m, std::regex("elapsed_ms=([0-9]+)"))) return -1;
    return std::stol(m[1]);
  }
};

// Drawn without GL (as the window tests are): GDK's probe of GL loads Mesa's driver and
// unloads it again, and what the driver kept then reads as a leak of an unknown module
// when a sanitizer build ends.
const std::vector<std::string> kDesktopEnv = {"GSK_RENDERER=cairo", "GDK_DEBUG=gl-disable"};

DesktopRun runDesktop(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      testkit::GuiRunner(), "/bin/sh", "-c", std::string(kWaitFor) + kDesktopScript, "sh",
      QuarnBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return {RunCommand(argv, std::chrono::seconds(90), "", kDesktopEnv)};
}

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"/usr/bin/dbus-run-session", "/usr/bin/Xvfb", "/usr/bin/gdbus"}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    }
  }
  testkit::TempHome home;
};

TEST_F(Desktop, StartsReachesMainLoopAndQuitsOnSigterm) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  // "node" only counts as the first argument and with its exact case.
  const Case cases[] = {
      {"no arguments", {}},
      {"NODE", {"NODE"}},
      {"node later", {"x.quarn", "node"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopRun run = runDesktop(c.args);
    ASSERT_TRUE(run.Has("main-loop")) << run.r.out << run.r.err;
    EXPECT_TRUE(run.Has("second=0")) << run.r.out << run.r.err;
    EXPECT_TRUE(run.Has("status=0")) << run.r.out << run.r.err;
    // The grace ends the process no sooner than 15 s after the signal task took the
    // signal, which comes after the script's start mark: anything under that came through
    // the application's own quit, however slow its shutdown under load.
    long ms = run.ElapsedMs();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 14000) << "quit must come through the application, not the grace period";
    EXPECT_TRUE(std::regex_search(
        run.r.err, std::regex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                              "\\[quarn\\] terminated: quitting, tunnel down\n")))
        << run.r.err;
  }
}

// Starts the real program under Xvfb and a private bus, waits until its main window is
// mapped, and reports what the window shows and the X window tree's names.
constexpr const char* kWindowScript = R"sh(
q=$1; out=$2
QUARN_TEST_WINDOW_TEXTS=$out "$q" &
pid=$!
wait_for window-shown test -s "$out"
xwininfo -root -tree | grep -F '"Quarn"' | sed 's/^ */xwininfo: /'
kill -TERM $pid
wait $pid; echo "status=$?"
)sh";

TEST_F(Desktop, ShowsTheMainWindowWithTheEmptyScreen) {
  if (access("/usr/bin/xwininfo", X_OK) != 0) GTEST_SKIP() << "xwininfo is not installed";
  const std::string out = home.Root() + "/window-texts";
  CommandResult r = RunCommand({testkit::GuiRunner(), "/bin/sh", "-c",
                                std::string(kWaitFor) + kWindowScript, "sh", QuarnBinary(), out},
                               std::chrono::seconds(90), "",
                               {kDesktopEnv[0], kDesktopEnv[1], "LANG=C.UTF-8", "GTK_A11Y=none"});
  ASSERT_NE(r.out.find("window-shown\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("status=0\n"), std::string::npos) << r.out << r.err;
  // The X server knows a window named "Quarn".
  EXPECT_NE(r.out.find("xwininfo: "), std::string::npos) << r.out;
  std::ifstream in(out);
  std::string texts((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(texts.starts_with("title: Quarn\n")) << texts;
  EXPECT_NE(texts.find("\nNo server yet\n"), std::string::npos) << texts;
  EXPECT_NE(texts.find("\nSign in\n"), std::string::npos) << texts;
}

}  // namespace
}  // namespace quarn
