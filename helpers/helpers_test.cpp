// The helpers' word checks, and their effect inside a private network namespace.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "kit/kit.hpp"

namespace {

using quarn::testkit::RunCommand;
using Argv = std::vector<std::string>;

Argv with(const char* helper, Argv words) {
  words.insert(words.begin(), helper);
  return words;
}

Argv pairs(int n) {
  Argv w{"on"};
  for (int i = 0; i < n; ++i) {
    w.push_back("198.51.100." + std::to_string(i + 1));
    w.push_back("51820");
  }
  return w;
}

// Hostile or malformed words are refused with status 2 before anything runs.
TEST(Helpers, RefuseBadWords) {
  struct Case {
    const char* helper;
    Argv words;
  };
  const std::vector<Case> cases = {
      {QUARN_HELPER_KILLSWITCH, {}},
      {QUARN_HELPER_KILLSWITCH, {"on"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7;reboot", "51820"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "$(x)", "51820"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "$(x)"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7\nflush ruleset", "51820"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "51820\n"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "fe80::1%eth0", "51820"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "0"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "65536"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "/tcp"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "443/udp"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "0.0.0.0", "443"}},
      {QUARN_HELPER_KILLSWITCH, {"on", "2001:DB8::5", "443"}},  // not the canonical text
      {QUARN_HELPER_KILLSWITCH, {"on", "2001:db8:0::5", "443"}},
      {QUARN_HELPER_KILLSWITCH, pairs(17)},
      {QUARN_HELPER_KILLSWITCH, {"off", "now"}},
      {QUARN_HELPER_KILLSWITCH, {"flush"}},
      {QUARN_HELPER_KILLSWITCH_OFF, {"on"}},
      {QUARN_HELPER_STANDBY, {}},
      {QUARN_HELPER_STANDBY, {"on"}},
      {QUARN_HELPER_STANDBY, {"on", "10.66.0.1;id"}},
      {QUARN_HELPER_STANDBY, {"on", "fe80::1%eth0"}},
      {QUARN_HELPER_STANDBY, {"on", "::"}},
      {QUARN_HELPER_STANDBY, {"off", "x"}},
      {QUARN_HELPER_STANDBY, {"rebind", "51820"}},
      {QUARN_HELPER_STANDBY, {"refuse-ipv6", "51820"}},
      {QUARN_HELPER_STANDBY, {"release-ipv6", "all"}},
      {QUARN_HELPER_TUNNEL_DOWN, {"now"}},
  };
  Argv seventeen{"on"};
  for (int i = 0; i < 17; ++i) seventeen.push_back("10.66.0." + std::to_string(i + 1));
  auto all = cases;
  all.push_back({QUARN_HELPER_STANDBY, seventeen});
  // The Xray helper takes only the words and the input line the client writes for a
  // checked profile.
  const std::string uuid = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";
  const Argv xray_up = {"up",           "198.51.100.7",
                        "443",          "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdE",
                        "ab12",         "www.example.com",
                        "chrome",       "1400",
                        "203.0.113.53", "1"};
  const std::vector<std::pair<size_t, std::string>> xray_bad = {
      {1, "10.1.2.3"},
      {1, "198.51.100.7;reboot"},
      {1, " 198.51.100.7"},
      {2, "0443"},
      {2, "0"},
      {3, "short"},
      {4, "abc"},
      {4, ""},
      {5, "$(id).example.com"},
      {6, "Chrome"},
      {7, "9000"},
      {8, "203.0.113.53,10.0.0.1"},
      {8, ""},
      {9, "2"},
  };
  for (const auto& [at, word] : xray_bad) {
    Argv w = xray_up;
    w[at] = word;
    all.push_back({QUARN_HELPER_XRAY, w});
  }
  all.push_back({QUARN_HELPER_XRAY, Argv(xray_up.begin(), xray_up.end() - 1)});
  Argv old_form = xray_up;
  old_form.insert(old_form.begin() + 3, uuid);
  all.push_back({QUARN_HELPER_XRAY, old_form});
  all.push_back({QUARN_HELPER_XRAY, {"down", "now"}});
  all.push_back({QUARN_HELPER_XRAY, {}});
  // Each case with the right user id on stdin; then the right words with a wrong input:
  // the user id comes only on stdin, as exactly one checked line.
  std::vector<std::pair<Case, std::string>> runs;
  for (const Case& c : all) runs.emplace_back(c, uuid + "\n");
  for (std::string input :
       {std::string(), uuid, std::string("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0\n"), uuid + "\n\n",
        uuid + "\nx", std::string(300, 'a') + "\n"}) {
    runs.emplace_back(Case{QUARN_HELPER_XRAY, xray_up}, input);
  }
  for (const auto& [c, input] : runs) {
    Argv argv = with(c.helper, c.words);
    std::string shown;
    for (const auto& w : argv) shown += "[" + w + "]";
    SCOPED_TRACE(shown + " input " + input);
    auto r = RunCommand(argv, std::chrono::seconds(30), input);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
}

// The name the tunnel's DNS servers are registered under, as the tunnel start derives it
// from resolvconf's interface-order file.
TEST(Helpers, ResolvconfName) {
  struct Case {
    const char* order;
    const char* name;
  };
  const std::vector<Case> cases = {
      {"", "quarn"},
      {"# interface-order(5)\nlo.inet6\nlo\ntun*\ntap*\nwlan*\n", "tun.quarn"},
      {"lo.inet*\n*\n  wg-x*  \n", "wg-x.quarn"},
      {"tun+([0-9])*\neth*\n", "eth.quarn"},
      {"lo\neth0\n", "quarn"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn::helpers::ResolvconfName(c.order), c.name) << c.order;
  }
}

// Only rules of the helpers' own form are theirs to take: one that selects by anything
// more (a source, an interface, a mask) is another program's, whatever its priority.
TEST(Helpers, PolicyRulesReadAsTheirForm) {
  const auto rules = quarn::helpers::ParsePolicyRules(
      R"([{"priority":0,"src":"all","table":"local"},)"
      R"({"priority":10110,"src":"all","table":"main","suppress_prefixlen":0},)"
      R"({"priority":10111,"not":null,"src":"all","fwmark":"0xca8e","table":"51854"},)"
      R"({"priority":10111,"src":"10.123.0.0","srclen":24,"table":"51870"},)"
      R"({"priority":10111,"not":null,"src":"all","fwmark":"0x10","fwmask":"0xff","table":"16"},)"
      R"({"priority":10100,"src":"all","fwmark":"zz","table":"main"}])");
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_TRUE(rules[1].plain && !rules[1].invert && rules[1].table == "main" &&
              rules[1].suppressPrefix == 0 && !rules[1].mark);
  EXPECT_TRUE(rules[2].plain && rules[2].invert && rules[2].mark == 0xca8eu &&
              rules[2].table == "51854" && rules[2].priority == 10111);
  EXPECT_FALSE(rules[3].plain);
  EXPECT_FALSE(rules[4].plain);
  EXPECT_FALSE(rules[5].plain);
  EXPECT_TRUE(quarn::helpers::ParsePolicyRules("not json").empty());
  EXPECT_TRUE(quarn::helpers::ParsePolicyRules("{}").empty());
}

// The tools a helper runs as root come from the client's own system folders and no
// others (never /usr/local, never the caller's PATH); nothing else of the caller's
// environment is kept. In a child, since the environment is cleared.
TEST(Helpers, EnvironmentIsTheClientsSystemPathAndCLocale) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setenv("PATH", "/home/u/bin:/usr/local/sbin:/usr/bin", 1);
    ::setenv("LD_PRELOAD", "/tmp/evil.so", 1);
    quarn::helpers::ResetEnvironment();
    int n = 0;
    for (char** e = environ; *e != nullptr; ++e) ++n;
    const char* path = ::getenv("PATH");
    const char* lc = ::getenv("LC_ALL");
    bool ok = n == 2 && path != nullptr && std::string(path) == quarn::core::kSystemSearchPath &&
              lc != nullptr && std::string(lc) == "C";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(quarn::core::kSystemSearchPath).find("/usr/local"), std::string::npos);
}

class HelpersInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!quarn::testkit::CanUseNamespaces(&why)) GTEST_SKIP() << why;
  }
  // Runs the helper and then `after` in one fresh network namespace, and in a mount
  // namespace where the stand-ins sit in /usr/sbin (so no tool reaches the machine's
  // resolver or service manager) and /run/quarn-e2e is private.
  quarn::testkit::CommandResult inNamespace(const Argv& helper,
                                            const std::string& after = "nft list ruleset") {
    Argv argv{"unshare",
              "-n",
              "-m",
              "--propagation",
              "private",
              "--",
              "sh",
              "-c",
              "mkdir -p /run/quarn-e2e && mount -t tmpfs tmpfs /run/quarn-e2e && "
              "mount -t overlay overlay -o \"lowerdir=$1:/usr/sbin\" /usr/sbin && shift && "
              "\"$@\" && " +
                  after,
              "sh",
              QUARN_E2E_BIN};
    argv.insert(argv.end(), helper.begin(), helper.end());
    return RunCommand(argv);
  }
};

TEST_F(HelpersInNamespace, OnLoadsTheBlockAndOffRemovesIt) {
  auto on = inNamespace(
      with(QUARN_HELPER_KILLSWITCH, {"on", "198.51.100.7", "51820", "2001:db8::5", "443/tcp"}));
  ASSERT_EQ(on.exit_code, 0) << on.err;
  EXPECT_NE(on.out.find("table inet quarn_killswitch"), std::string::npos) << on.out;
  EXPECT_NE(on.out.find("ip daddr 198.51.100.7 udp dport 51820 accept"), std::string::npos);
  EXPECT_NE(on.out.find("ip6 daddr 2001:db8::5 tcp dport 443 accept"), std::string::npos);
  EXPECT_NE(on.out.find("policy drop"), std::string::npos);

  // Removal succeeds whether or not a block is there.
  for (const Argv& off :
       {with(QUARN_HELPER_KILLSWITCH, {"off"}), with(QUARN_HELPER_KILLSWITCH_OFF, {})}) {
    auto r = inNamespace(off);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.find("quarn_killswitch"), std::string::npos) << r.out;
  }
  // Installed then removed in the same namespace.
  Argv argv{"unshare",
            "-n",
            "--",
            "sh",
            "-c",
            "\"$1\" on 198.51.100.7 51820 && \"$2\" && nft list ruleset",
            "sh",
            QUARN_HELPER_KILLSWITCH,
            QUARN_HELPER_KILLSWITCH_OFF};
  auto both = RunCommand(argv);
  EXPECT_EQ(both.exit_code, 0) << both.err;
  EXPECT_EQ(both.out.find("quarn_killswitch"), std::string::npos) << both.out;
}

TEST_F(HelpersInNamespace, TunnelHelpersWithoutATunnel) {
  // The tunnel is already down; a DNS entry its start may have left still goes.
  auto down =
      inNamespace(with(QUARN_HELPER_TUNNEL_DOWN, {}), "cat /run/quarn-e2e/resolvconf/calls");
  EXPECT_EQ(down.exit_code, 0) << down.err;
  EXPECT_EQ(down.out, "-d quarn -f\n");
  // Standby needs a tunnel to stand by from; off always succeeds.
  EXPECT_EQ(inNamespace(with(QUARN_HELPER_STANDBY, {"on", "10.66.0.1"})).exit_code, 1);
  EXPECT_EQ(inNamespace(with(QUARN_HELPER_STANDBY, {"rebind"})).exit_code, 1);
  EXPECT_EQ(inNamespace(with(QUARN_HELPER_STANDBY, {"off"})).exit_code, 0);
  EXPECT_EQ(inNamespace(with(QUARN_HELPER_STANDBY, {"refuse-ipv6"})).exit_code, 1);
  EXPECT_EQ(inNamespace(with(QUARN_HELPER_STANDBY, {"release-ipv6"})).exit_code, 0);
}

// The way down takes the Xray road's rules and routes and the IPv6 refusal, and leaves
// another program's routes in the same tables and its rules at the same priorities.
TEST_F(HelpersInNamespace, TunnelDownTakesOnlyRulesAndRoutesOfItsOwnForm) {
  if (!quarn::core::Exists("/proc/sys/net/ipv6")) GTEST_SKIP() << "no IPv6";
  const std::string ours =
      "ip -4 rule add not fwmark 51870 table 51870 priority 10111 && "
      "ip -4 rule add table main suppress_prefixlength 0 priority 10110 && "
      "ip -6 rule add not fwmark 51870 table 51870 priority 10111 && "
      "ip -6 rule add table main suppress_prefixlength 0 priority 10110 && "
      "ip -6 route add unreachable default table 51870 && "
      "ip -6 rule add not fwmark 51820 table 51820 priority 10121 && "
      "ip -6 rule add table main suppress_prefixlength 0 priority 10120 && "
      "ip -6 route add unreachable default table 51820";
  const std::string theirs =
      "ip -4 rule add from 10.123.0.0/24 lookup 51870 priority 10111 && "
      "ip -4 route add blackhole 10.123.0.0/24 table 51870 && "
      "ip -6 route add blackhole fd12::/48 table 51870 && "
      "ip -6 rule add from fd12::/48 lookup 51820 priority 10121 && "
      "ip -6 rule add to fd13::/48 lookup main priority 10120";
  auto r = inNamespace(
      {"sh", "-c", ours + " && " + theirs + " && exec \"$0\"", QUARN_HELPER_TUNNEL_DOWN},
      "ip -4 rule; ip -6 rule; ip -4 route show table all; "
      "ip -6 route show table all");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* kept :
       {"10111:\tfrom 10.123.0.0/24 lookup 51870", "blackhole 10.123.0.0/24 table 51870",
        "blackhole fd12::/48", "10121:\tfrom fd12::/48 lookup 51820",
        "10120:\tfrom all to fd13::/48 lookup main"}) {
    EXPECT_NE(r.out.find(kept), std::string::npos) << kept << " is gone:\n" << r.out;
  }
  for (const char* gone : {"suppress_prefixlength", "fwmark", "unreachable"}) {
    EXPECT_EQ(r.out.find(gone), std::string::npos) << gone << " stays:\n" << r.out;
  }
}

}  // namespace
