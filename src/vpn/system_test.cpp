// Route tables, network identity, helper trust and the real command and TCP defaults.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/process.hpp"
#include "kit/kit.hpp"
#include "vpn/errors.hpp"
#include "vpn/fake_machine.hpp"
#include "vpn/helpers.hpp"
#include "vpn/system.hpp"

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

// Checks the readers of machine state in three ways. Route, ARP and handshake parsing is fed texts
// built here, so the expected value follows from the test alone. The trust checks work on real
// files in a temporary home, since owner, mode and links have to come from the file system.
// Identity and privileged runs go through a `System` whose functions are replaced, while the
// command and TCP tests start real processes and open loopback sockets.
const std::string kV4Header =
    "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

// Gateways in this table are the address bytes in reverse order, as a little-endian machine prints
// them: "0101A8C0" reads backwards as C0 A8 01 01, or 192.168.1.1. Destination and mask must both
// be zero for a default route, so the mask is a parameter too.
std::string v4(const std::string& iface, const std::string& dest, const std::string& gw,
               const std::string& flags, const std::string& mask) {
  return iface + "\t" + dest + "\t" + gw + "\t" + flags + "\t0\t0\t100\t" + mask + "\t0\t0\t0\n";
}

// The prefix length is hexadecimal, so "20" means 32 bits. The zero address after it is the source
// prefix, which must not be mistaken for the next hop. The interface name comes last here, not
// first as in the IPv4 table.
std::string v6(const std::string& dest, const std::string& plen, const std::string& hop,
               const std::string& flags, const std::string& iface) {
  return dest + " " + plen + " 00000000000000000000000000000000 00 " + hop +
         " 00000400 00000001 00000000 " + flags + " " + iface + "\n";
}

const std::string kZero32(32, '0');
const std::string kHop = "fe800000000000000000000000000001";

// One pair of tables is checked against both functions, because they differ on duplicates: two
// gateways on eth0 give one interface but two entries in the key.
struct RouteCase {
  const char* name;
  std::string v4;
  std::string v6;
  std::vector<std::string> ifaces;
  std::string key;
};

// The lowest flag bit means the route is up: "0003" and "00450003" have it, "0002" does not. In
// the two-gateway case the table lists 0201A8C0 first, yet the key starts with 0101A8C0, so the
// order comes from sorting and a reordered table does not look like another network.
TEST(Routes, DefaultRoutesOfBothTables) {
  const std::vector<RouteCase> cases = {
      {"header only", kV4Header, "", {}, ""},
      {"only through the tunnel and loopback",
       kV4Header + v4("quarn", "00000000", "00000000", "0001", "00000000") +
           v4("lo", "00000000", "00000000", "0003", "00000000"),
       v6(kZero32, "00", kZero32, "00000001", "quarn"),
       {},
       ""},
      {"no up bit", kV4Header + v4("eth0", "00000000", "0101A8C0", "0002", "00000000"), "", {}, ""},
      {"flags not hexadecimal",
       kV4Header + v4("eth0", "00000000", "0101A8C0", "0x3", "00000000"),
       "",
       {},
       ""},
      {"a route that is not the default",
       kV4Header + v4("eth0", "0001A8C0", "00000000", "0001", "00FFFFFF"),
       "",
       {},
       ""},
      {"two gateways through one interface",
       kV4Header + v4("eth0", "00000000", "0201A8C0", "0003", "00000000") +
           v4("eth0", "00000000", "0101A8C0", "0003", "00000000"),
       "",
       {"eth0"},
       "eth0@0101A8C0,eth0@0201A8C0"},
      {"a name that only begins like the tunnel counts",
       kV4Header + v4("quarn0", "00000000", "0101A8C0", "0003", "00000000") +
           v4("lo0", "00000000", "0201A8C0", "0003", "00000000"),
       "",
       {"lo0", "quarn0"},
       "lo0@0201A8C0,quarn0@0101A8C0"},
      {"IPv6 default with its next hop",
       kV4Header,
       v6(kZero32, "00", kHop, "00450003", "wlan0") +
           v6("20010db8000000000000000000000000", "20", kZero32, "00000001", "wlan0") +
           v6(kZero32, "00", kZero32, "00200200", "lo"),
       {"wlan0"},
       "wlan0@" + kHop},
      {"short lines are skipped", kV4Header + "eth0 00000000 0101A8C0 0003\n", "0 00 1\n", {}, ""},
      {"both families sorted together",
       kV4Header + v4("wlan0", "00000000", "0101A8C0", "0003", "00000000"),
       v6(kZero32, "00", kHop, "0003", "eth1"),
       {"eth1", "wlan0"},
       "eth1@" + kHop + ",wlan0@0101A8C0"},
  };
  for (const RouteCase& c : cases) {
    // Names the case in a failure message; the expectations below do not stop the loop, so one run
    // reports every failing case.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(defaultRouteIfaces(c.v4, c.v6), c.ifaces);
    EXPECT_EQ(defaultRouteKey(c.v4, c.v6), c.key);
  }
}

const std::string kArpHeader =
    "IP address       HW type     Flags       HW address            Mask     Device\n";

std::string arp(const std::string& ip, const std::string& mac) {
  return ip + "      0x1         0x2         " + mac + "     *        eth0\n";
}

TEST(Routes, GatewayHardwareAddresses) {
  std::string table = kArpHeader + arp("192.168.1.1", "00:00:00:00:00:00") +
                      arp("192.168.1.10", "aa:aa:aa:aa:aa:aa") +
                      arp("192.168.1.1", "52:54:00:12:34:56") +
                      arp("192.168.1.1", "ff:ff:ff:ff:ff:ff");
  // A zero entry is passed over for the later real one; IPv6, bad and unknown gateways
  // give nothing; the order is the key's.
  EXPECT_EQ(gatewayMACs("eth0@0A01A8C0,eth0@0101A8C0,wlan0@" + kHop +
                            ",x@0101A8C,y@zz01A8C0,"
                            "z@0202A8C0,noat",
                        table),
            (std::vector<std::string>{"aa:aa:aa:aa:aa:aa", "52:54:00:12:34:56"}));
  EXPECT_TRUE(gatewayMACs("eth0@0101A8C0", kArpHeader).empty());
  // The header line never matches, even for an odd gateway.
  EXPECT_TRUE(gatewayMACs("eth0@00000000", kArpHeader).empty());
}

// The same `System` is asked again after each change, so the identity must be read anew on every
// call. An empty ARP table still leaves the "|" after the route key, which keeps "router not yet
// known" distinct from "no network", the empty string.
TEST(Routes, NetworkIdentityFollowsTheGatewayHardware) {
  testkit::TempHome home;
  FakeMachine fm(home.Root());
  System s = fm.MakeSystem();
  fm.SetNetwork("eth0@0101A8C0", "eth0");
  fm.SetArp(kArpHeader + arp("192.168.1.1", "52:54:00:00:00:01"));
  std::string first = NetworkIdentity(s);
  EXPECT_EQ(first, "eth0@0101A8C0|52:54:00:00:00:01");
  // Same addresses, another router: another network.
  fm.SetArp(kArpHeader + arp("192.168.1.1", "52:54:00:00:00:02"));
  EXPECT_NE(NetworkIdentity(s), first);
  EXPECT_EQ(NetworkIdentity(s), "eth0@0101A8C0|52:54:00:00:00:02");
  fm.SetArp("");
  EXPECT_EQ(NetworkIdentity(s), "eth0@0101A8C0|");
  fm.SetNetwork("", "");
  EXPECT_EQ(NetworkIdentity(s), "");
  EXPECT_FALSE(HasNetwork(s));
}

class Trust : public ::testing::Test {
 protected:
  // Giving a file to another user needs root; a skip here also keeps the test body from running.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the trust check needs root to make root-owned files";
  }
  // The mode is set explicitly so that the umask cannot drop the write bits a case depends on. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  std::string make(const std::string& name, mode_t mode, uid_t uid) {
    std::string p = home_.Write("bin/" + name, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(chown(p.c_str(), uid, 0), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  }
  testkit::TempHome home_;
};

// Each refused file breaks one condition and meets the rest, so a failure points at the missing
// check. The group is root throughout, which means 0775 is refused even when only root's group
// could write.
TEST_F(Trust, OnlyRootOwnedUnwritableExecutables) {
  std::string good = make("good", 0755, 0);
  EXPECT_TRUE(rootOwnedExecutable(good));
  EXPECT_TRUE(rootOwnedExecutable(make("owner-only", 0700, 0)));
  EXPECT_TRUE(rootOwnedExecutable(make("other-exec", 0701, 0)));
  EXPECT_FALSE(rootOwnedExecutable(make("group-writable", 0775, 0)));
  EXPECT_FALSE(rootOwnedExecutable(make("other-writable", 0757, 0)));
  EXPECT_FALSE(rootOwnedExecutable(make("user-owned", 0755, 65534)));
  EXPECT_FALSE(rootOwnedExecutable(make("not-executable", 0644, 0)));
  // The link's target has just passed, so the refusal must come from looking at the link itself
  // and not at what it names.
  std::string link = home_.Root() + "/bin/link";
  ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
  EXPECT_FALSE(rootOwnedExecutable(link));
  // A directory made by root with 0755 has the right owner and execute bits; only its file type
  // rules it out.
  std::string dir = home_.Root() + "/bin/dir";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  EXPECT_FALSE(rootOwnedExecutable(dir));
  EXPECT_FALSE(rootOwnedExecutable(home_.Root() + "/bin/missing"));
}

// What pkexec is handed comes from the fixed folders, never from an earlier PATH entry,
// and only a trusted file counts: an untrusted first find is not passed over for a later.
TEST_F(Trust, SystemProgramsComeFromTheFixedFoldersAndMustBeTrusted) {
  auto put = [&](const std::string& rel, mode_t mode, uid_t uid) {
    std::string p = home_.Write(rel, "#!/bin/sh\nexit 0\n");
    EXPECT_EQ(chown(p.c_str(), uid, 0), 0);
    EXPECT_EQ(chmod(p.c_str(), mode), 0);
    return p;
  };
  const std::string a = home_.Root() + "/a", b = home_.Root() + "/b";
  // The relative and the empty entry between the two folders must not yield a program; results may
  // come only from `a` and `b`.
  const std::string search = "relative:" + a + "::" + b;
  std::string tool = put("b/tool", 0755, 0);
  put("a/tool", 0644, 0);  // not executable: passed over
  put("relative/tool", 0755, 0);
  EXPECT_EQ(trustedProgram("tool", search), tool);
  put("a/planted", 0755, 65534);
  put("b/planted", 0755, 0);
  EXPECT_EQ(trustedProgram("planted", search), "");
  put("a/writable", 0757, 0);
  EXPECT_EQ(trustedProgram("writable", search), "");
  // A link is followed, and the file it names is what is checked and given.
  ASSERT_EQ(symlink(tool.c_str(), (a + "/linked").c_str()), 0);
  // Links have to be resolved before the trust check, as `rootOwnedExecutable` refuses a link. The
  // answer is the path in `b`, not the link in `a`.
  EXPECT_EQ(trustedProgram("linked", search), tool);
  // The link itself is made by root, but the file behind it belongs to another user, and that
  // owner decides.
  std::string user_file = put("user/tool", 0755, 65534);
  ASSERT_EQ(symlink(user_file.c_str(), (a + "/to-user").c_str()), 0);
  EXPECT_EQ(trustedProgram("to-user", search), "");
  EXPECT_EQ(trustedProgram("missing", search), "");
  // Joined to the folder, this name would reach the trusted b/tool, so the empty answer shows that
  // a name containing a slash is refused.
  EXPECT_EQ(trustedProgram("b/tool", home_.Root()), "");
  EXPECT_EQ(trustedProgram("", search), "");
}

// The process's own PATH plays no part: an earlier folder with a planted awg-quick is
// never searched.
TEST(SystemPrograms, IgnoreTheProcessPath) {
  testkit::TempHome home;
  std::string planted = home.Write("bin/awg-quick", "#!/bin/sh\nexit 0\n");
  ASSERT_EQ(chmod(planted.c_str(), 0755), 0);
  testkit::ScopedEnv path("PATH", home.Root() + "/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  // Holds whether or not the machine has awg-quick installed: the answer may be empty or a system
  // path, but not the planted file.
  EXPECT_NE(real::systemProgram("awg-quick"), planted);
  std::string sh = real::systemProgram("sh");
  // Links are resolved, so sh may come back under another name or folder; only the start of the
  // path is fixed.
  EXPECT_TRUE(sh.starts_with("/usr/") || sh.starts_with("/bin/")) << sh;
}

// pkexec and the tool it runs are both given by their system paths; a helper path stays
// as it is; a program that is missing or untrusted is refused before any prompt.
TEST(RunPrivileged, NamesEveryProgramByItsSystemPath) {
  testkit::TempHome home;
  FakeMachine fm(home.Root());
  System s = fm.MakeSystem();
  std::map<std::string, std::string> found = {{"pkexec", "/usr/bin/pkexec"},
                                              {"awg-quick", "/usr/sbin/awg-quick"}};
  // Indexing the map with an unknown name gives an empty string, which is how a missing or
  // untrusted program is reported.
  s.systemProgram = [&](const std::string& name) { return found[name]; };
  std::vector<std::pair<Argv, std::optional<std::string>>> ran;
  s.runCommand = [&](const std::string& program, const Argv& args,
                     const std::optional<std::string>& input) -> Status {
    // Program and arguments are joined into one line, so the comparison below covers the full
    // command in order, along with the text for its standard input.
    Argv line{program};
    line.insert(line.end(), args.begin(), args.end());
    ran.emplace_back(std::move(line), input);
    return {};
  };
  ASSERT_TRUE(RunPrivileged(s, "awg-quick", {"up", "/run/q.conf"}));
  ASSERT_TRUE(RunPrivileged(s, KillSwitchHelperPath(), {"off"}, "words\n"));
  using Ran = std::vector<std::pair<Argv, std::optional<std::string>>>;
  EXPECT_EQ(ran, (Ran{{{"/usr/bin/pkexec", "/usr/sbin/awg-quick", "up", "/run/q.conf"}, {}},
                      {{"/usr/bin/pkexec", KillSwitchHelperPath(), "off"}, "words\n"}}));
  // Emptied so that the last check proves none of the three refused calls below started anything.
  ran.clear();
  auto nft = RunPrivileged(s, "nft", {"-f", "/run/k.nft"});
  ASSERT_FALSE(nft);
  EXPECT_EQ(nft.error().Text(), "nft not found");
  found.erase("awg-quick");
  auto awg = RunPrivileged(s, "awg-quick", {"down", "/run/q.conf"});
  ASSERT_FALSE(awg);
  // A missing awg-quick gives the engine's own error kind, unlike nft, which gets a plain "not
  // found" text.
  EXPECT_TRUE(awg.error().Is(kEngineMissing));
  found.erase("pkexec");
  auto pkexec = RunPrivileged(s, TunnelDownHelperPath());
  ASSERT_FALSE(pkexec);
  EXPECT_EQ(pkexec.error().Text(), "pkexec not found");
  EXPECT_TRUE(ran.empty());
}

// A program that ran and failed carries its exit code in the error, while one that could not be
// found must also come back as a failure.
TEST(RealCommands, ExitStatusAndMissingProgram) {
  auto failed = real::runCommand("sh", {"-c", "exit 3"}, std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Is(core::kExitStatus));
  EXPECT_NE(failed.error().Text().find("exit status 3"), std::string::npos);
  EXPECT_TRUE(real::runCommand("sh", {"-c", "exit 0"}, std::nullopt));
  EXPECT_FALSE(real::runCommand("quarn-no-such-program", {}, std::nullopt));
}

// A listener on loopback; the port of a closed one.
struct Listener {
  Listener() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port is still zero here, so the system picks a free one and `getsockname` reads it back.
    // Connections complete from the listen queue, without an accept.
    bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    listen(fd, 4);
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    port = ntohs(sin.sin_port);
  }
  ~Listener() { close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(RealCommands, TcpReachTakesTheFirstThatConnects) {
  Listener open;
  int closed = 0;
  {
    // Leaving the block closes this listener, which leaves a port number that was just valid but
    // has nobody listening.
    Listener gone;
    closed = gone.port;
  }
  std::string up = "127.0.0.1:" + std::to_string(open.port);
  std::string down = "127.0.0.1:" + std::to_string(closed);
  // A target without a port and a refused one come first, so success needs both to be passed over,
  // and `addr` must name the one that connected.
  Reach r = real::tcpReach(Context::Background(), {"no-port", down, up});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.addr, up);
  r = real::tcpReach(Context::Background(), {down});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.addr, "");
  // A context that has ended tries nothing.
  Context done = Context::Background().WithCancel();
  done.Cancel();
  // The listener is still open, so only the ended context can explain the failure.
  EXPECT_FALSE(real::tcpReach(done, {up}).ok);
}

TEST(Handshake, TheNewestOfThePeersAsAnAge) {
  struct Case {
    const char* text;
    std::optional<Duration> age;
  } cases[] = {
      {"", std::nullopt},
      {"key=\t0\n", std::nullopt},  // never
      {"key=\t1000\n", std::chrono::seconds(500)},
      {"a=\t900\nb=\t1400\nc=\tjunk\n", std::chrono::seconds(100)},
      {"key=\t2000\n", std::chrono::seconds(0)},  // the clock went back
      {"key= 1499\n", std::chrono::seconds(1)},
  };
  // With the clock at 1500, the times 900 and 1400 give 100 seconds, the age of the newer one, and
  // the junk line is skipped. A handshake at 2000 lies in the future and counts as age zero, not
  // as a negative age.
  for (const auto& c : cases) EXPECT_EQ(handshakeAgeIn(c.text, 1500), c.age) << c.text;
}

}  // namespace
}  // namespace quarn::vpn
