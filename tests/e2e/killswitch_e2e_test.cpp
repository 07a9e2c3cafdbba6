// The kill switch for real: the helpers and nft in a client namespace joined by a veth
// pair to a server namespace, both made here. The helpers sit at their installed path
// in a private mount namespace, so the trust check runs unchanged.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "kit/kit.hpp"
#include "vpn/helpers.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/signal_teardown.hpp"
#include "vpn/system.hpp"

namespace {

using namespace std::chrono_literals;
using quarn::testkit::RunCommand;
namespace vpn = quarn::vpn;

const std::string kProfile =
    "[Interface]\nPrivateKey = x\n[Peer]\nEndpoint = 198.51.100.1:51820\nAllowedIPs = 0.0.0.0/0\n";
constexpr const char* kOutside = "192.0.2.1";
constexpr int kOutsidePort = 8080;

// A failed step in a child: its line number becomes the exit status.
#define CHILD_CHECK(cond)                                      \
  do {                                                         \
    if (!(cond)) {                                             \
      std::fprintf(stderr, "child check failed: %s\n", #cond); \
      return __LINE__ % 200 + 20;                              \
    }                                                          \
  } while (0)

bool tcpConnect(const char* ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip, &sin.sin_addr);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 3000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  close(fd);
  return ok;
}

bool copyExecutable(const std::string& from, const std::string& to) {
  auto data = quarn::core::ReadFile(from);
  if (!data || !quarn::core::WriteFileMode(to, *data, 0755)) return false;
  return chmod(to.c_str(), 0755) == 0 && chown(to.c_str(), 0, 0) == 0;
}

class KillSwitchE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!quarn::testkit::CanUseNamespaces(&why)) GTEST_SKIP() << why;
    struct stat st {};
    if (stat("/usr/libexec", &st) != 0) GTEST_SKIP() << "no /usr/libexec to mount over";
    std::string tag = std::to_string(getpid());
    cli_ = "qks-c-" + tag;
    srv_ = "qks-s-" + tag;
    made_ = true;
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{
             {"ip", "netns", "add", cli_},
             {"ip", "netns", "add", srv_},
             {"ip", "-n", cli_, "link", "add", "qkc0", "type", "veth", "peer", "name", "qks0",
              "netns", srv_},
             {"ip", "-n", cli_, "addr", "add", "198.51.100.2/24", "dev", "qkc0"},
             {"ip", "-n", srv_, "addr", "add", "198.51.100.1/24", "dev", "qks0"},
             {"ip", "-n", srv_, "addr", "add", "192.0.2.1/24", "dev", "qks0"},
             {"ip", "-n", cli_, "link", "set", "lo", "up"},
             {"ip", "-n", srv_, "link", "set", "lo", "up"},
             {"ip", "-n", cli_, "link", "set", "qkc0", "up"},
             {"ip", "-n", srv_, "link", "set", "qks0", "up"},
             {"ip", "-n", cli_, "route", "add", "default", "via", "198.51.100.1"},
         }) {
      auto r = RunCommand(c);
      ASSERT_EQ(r.exit_code, 0) << c[3] << ": " << r.err;
    }
    ASSERT_TRUE(startListener()) << "the listener did not start";
    log_ = home_.Root() + "/pkexec.log";
  }

  void TearDown() override {
    if (listener_ > 0) {
      kill(listener_, SIGKILL);
      waitpid(listener_, nullptr, 0);
    }
    if (made_) {
      RunCommand({"ip", "netns", "del", cli_});
      RunCommand({"ip", "netns", "del", srv_});
    }
  }

  static void enterNetns(const std::string& name) {
    int fd = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) _exit(100);
    close(fd);
  }

  // True once the listener listens.
  bool startListener() {
    int ready[2];
    if (pipe(ready) != 0) return false;
    listener_ = fork();
    if (listener_ == 0) {
      close(ready[0]);
      enterNetns(srv_);
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in sin{};
      sin.sin_family = AF_INET;
      sin.sin_port = htons(kOutsidePort);
      inet_pton(AF_INET, kOutside, &sin.sin_addr);
      if (bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(fd, 16) != 0) {
        _exit(101);
      }
      if (write(ready[1], "x", 1) != 1) _exit(102);
      for (;;) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0) close(c);
      }
    }
    close(ready[1]);
    char byte = 0;
    pollfd p{ready[0], POLLIN, 0};
    // A listener that failed closes the pipe without a byte.
    bool up = poll(&p, 1, 60000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return up;
  }

  // Forks a child in the client namespace with its own mount namespace, where
  // /usr/libexec is an empty tmpfs holding the helpers when `helpers` is set, and the
  // stand-in pkexec comes first on PATH. `ready` (when given) gets the write end of a
  // pipe the child may write one byte to.
  pid_t spawnInClient(bool helpers, const std::function<int()>& body) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/usr/libexec", "tmpfs", 0, "mode=0755") != 0) {
      _exit(102);
    }
    // pkexec is taken from the system's folders only: the stand-in is shown there.
    std::string standins = std::string("lowerdir=") + QUARN_E2E_BIN + ":/usr/sbin";
    if (mount("overlay", "/usr/sbin", "overlay", 0, standins.c_str()) != 0) _exit(104);
    if (helpers) {
      if (mkdir("/usr/libexec/quarn", 0755) != 0 ||
          !copyExecutable(QUARN_HELPER_KILLSWITCH, vpn::KillSwitchHelperPath()) ||
          !copyExecutable(QUARN_HELPER_KILLSWITCH_OFF, vpn::KillSwitchOffHelperPath())) {
        _exit(103);
      }
    }
    enterNetns(cli_);
    std::string path = std::string(QUARN_E2E_BIN) + ":" + (getenv("PATH") ? getenv("PATH") : "");
    setenv("PATH", path.c_str(), 1);
    setenv("QUARN_PKEXEC_LOG", log_.c_str(), 1);
    std::fflush(nullptr);
    _exit(body());
  }

  static int waitExit(pid_t pid, std::chrono::milliseconds limit = 60s) {
    auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
      }
      std::this_thread::sleep_for(20ms);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }

  int inClient(bool helpers, const std::function<int()>& body) {
    return waitExit(spawnInClient(helpers, body));
  }

  bool reachable() {
    return inClient(false, [] { return tcpConnect(kOutside, kOutsidePort) ? 0 : 1; }) == 0;
  }

  bool tableLoaded() {
    return RunCommand(
               {"ip", "netns", "exec", cli_, "nft", "list", "table", "inet", "quarn_killswitch"})
               .exit_code == 0;
  }

  std::vector<std::string> pkexecLog() const {
    std::vector<std::string> out;
    std::string text = quarn::core::ReadFileOrEmpty(log_);
    for (std::string_view line : quarn::core::SplitLines(text)) {
      if (!line.empty()) out.emplace_back(line);
    }
    return out;
  }

  quarn::testkit::TempHome home_;
  std::string cli_;
  std::string srv_;
  std::string log_;
  bool made_ = false;
  pid_t listener_ = -1;
};

TEST_F(KillSwitchE2E, HelperBlocksOutsideTrafficUntilOff) {
  // Control: with no block the outside address answers.
  ASSERT_TRUE(reachable());
  auto on = RunCommand(
      {"ip", "netns", "exec", cli_, QUARN_HELPER_KILLSWITCH, "on", "198.51.100.1", "51820"});
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_TRUE(tableLoaded());
  EXPECT_FALSE(reachable());
  auto off = RunCommand({"ip", "netns", "exec", cli_, QUARN_HELPER_KILLSWITCH, "off"});
  ASSERT_EQ(off.exit_code, 0) << off.err;
  EXPECT_FALSE(tableLoaded());
  EXPECT_TRUE(reachable());
}

// A block loaded again over itself, as every start under the kill switch does, while a
// sender in the client floods the outside: a counter after every filter sees what leaves
// by the veth other than to the endpoint.
TEST_F(KillSwitchE2E, ReloadingTheBlockUnderTrafficLetsNothingOut) {
  const std::vector<std::string> on{"ip", "netns",        "exec", cli_, QUARN_HELPER_KILLSWITCH,
                                    "on", "198.51.100.1", "51820"};
  auto counted = RunCommand(
      {"ip", "netns", "exec", cli_, "nft", "-f", "-"}, 30s,
      "table inet qks_count {\n"
      "  counter out {}\n"
      "  chain post {\n"
      "    type filter hook postrouting priority 300; policy accept;\n"
      "    oifname != \"qkc0\" return\n"
      "    ip daddr 198.51.100.1 udp dport 51820 return\n"
      "    ip6 daddr { fe80::/10, ff00::/8 } return\n"
      "    icmpv6 type { nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert } return\n"
      "    counter name out\n"
      "  }\n"
      "}\n");
  ASSERT_EQ(counted.exit_code, 0) << counted.err;
  auto packets = [&] {
    return quarn::testkit::PacketsIn(RunCommand({"ip", "netns", "exec", cli_, "nft", "list",
                                                 "counter", "inet", "qks_count", "out"})
                                         .out);
  };
  struct Sender {
    pid_t pid;
    ~Sender() {
      if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
    }
  } sender{fork()};
  if (sender.pid == 0) {
    enterNetns(cli_);
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9);
    inet_pton(AF_INET, kOutside, &sin.sin_addr);
    for (;;) (void)sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
  }
  ASSERT_GT(sender.pid, 0);
  // Control: unblocked, the counter sees the sender.
  EXPECT_TRUE(quarn::testkit::Eventually([&] { return packets() > 0; }, 30s));
  auto first = RunCommand(on);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const long before = packets();
  int reloads = 0;
  for (; reloads < 100; ++reloads) {
    if (RunCommand(on).exit_code != 0) break;
  }
  const long leaked = packets() - before;
  EXPECT_EQ(reloads, 100);
  EXPECT_GE(before, 0);
  EXPECT_EQ(leaked, 0) << "packets left while the block was loaded again";
}

TEST_F(KillSwitchE2E, ControlThroughPkexecMarksAndRecovers) {
  ASSERT_TRUE(reachable());
  int rc = inClient(true, [] {
    const vpn::System& s = *vpn::CurrentSystem();
    CHILD_CHECK(s.killSwitchHelperPresent() && s.killSwitchOffHelperPresent());
    CHILD_CHECK(vpn::installBlock(kProfile).has_value());
    CHILD_CHECK(vpn::BlockMarked());
    CHILD_CHECK(!tcpConnect(kOutside, kOutsidePort));
    // A marker of another boot: forgotten, and nothing runs.
    CHILD_CHECK(quarn::core::WriteFileMode(vpn::blockMarkerPath(), "another-boot\n", 0600));
    CHILD_CHECK(vpn::RecoverKillSwitch().has_value());
    CHILD_CHECK(!quarn::core::Exists(vpn::blockMarkerPath()));
    // This boot's marker: the block is removed through the removal helper.
    CHILD_CHECK(vpn::writeBlockMarker().has_value());
    CHILD_CHECK(vpn::RecoverKillSwitch().has_value());
    CHILD_CHECK(!quarn::core::Exists(vpn::blockMarkerPath()));
    CHILD_CHECK(tcpConnect(kOutside, kOutsidePort));
    return 0;
  });
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(pkexecLog(), (std::vector<std::string>{
                             vpn::KillSwitchHelperPath() + " on 198.51.100.1 51820",
                             vpn::KillSwitchOffHelperPath(),
                         }));
  EXPECT_FALSE(tableLoaded());
}

TEST_F(KillSwitchE2E, NftFallbackWithoutHelpers) {
  int rc = inClient(false, [] {
    CHILD_CHECK(!vpn::CurrentSystem()->killSwitchHelperPresent());
    CHILD_CHECK(vpn::installBlock(kProfile).has_value());
    CHILD_CHECK(!tcpConnect(kOutside, kOutsidePort));
    CHILD_CHECK(!quarn::core::Exists(vpn::runtimeDir() + "/killswitch.nft"));
    CHILD_CHECK(vpn::removeBlockIfMarked().has_value());
    CHILD_CHECK(tcpConnect(kOutside, kOutsidePort));
    // A refused prompt leaves the marker for the next try.
    CHILD_CHECK(vpn::writeBlockMarker().has_value());
    setenv("QUARN_PKEXEC_REFUSE", "1", 1);
    CHILD_CHECK(!vpn::removeBlockIfMarked().has_value());
    CHILD_CHECK(vpn::BlockMarked());
    return 0;
  });
  ASSERT_EQ(rc, 0);
  std::string nft =
      vpn::real::systemProgram("nft") + " -f " + home_.RuntimeDir() + "/quarn/killswitch.nft";
  EXPECT_EQ(pkexecLog(), (std::vector<std::string>{nft, nft, nft}));
  EXPECT_FALSE(tableLoaded());
}

// The grace outlasts the child's own life, so only the second signal's teardown ends it
// with status 0. That signal goes once the first was taken: two pending ones are one.
TEST_F(KillSwitchE2E, TeardownAfterTwoSignalsRemovesTheBlockAndExitsZero) {
  int ready[2];
  int quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  pid_t child = spawnInClient(true, [&] {
    close(ready[0]);
    close(quit[0]);
    CHILD_CHECK(vpn::installBlock(kProfile).has_value());
    const int asked = quit[1];
    vpn::TeardownOnSignal([asked] { (void)!write(asked, "q", 1); }, 300s);
    CHILD_CHECK(write(ready[1], "x", 1) == 1);
    std::this_thread::sleep_for(90s);
    return 3;
  });
  close(ready[1]);
  close(quit[1]);
  // Each wait ends at the latest when the child does.
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  EXPECT_TRUE(tableLoaded());
  kill(child, SIGTERM);
  EXPECT_EQ(read(quit[0], &byte, 1), 1) << "the first signal asked for no quit";
  close(quit[0]);
  // The first signal only asks: the block stays until the teardown.
  EXPECT_TRUE(tableLoaded());
  kill(child, SIGTERM);
  EXPECT_EQ(waitExit(child, 60s), 0);
  EXPECT_FALSE(tableLoaded());
  EXPECT_FALSE(quarn::core::Exists(vpn::defaultBlockMarkerPath()));
  EXPECT_TRUE(reachable());
}

}  // namespace
