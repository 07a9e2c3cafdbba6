// The engine over Xray in the harness's namespaces: the built Xray helper at its
// installed path under the stand-in pkexec, starting the stand-in Xray as a unit of the
// stand-in systemd-run; a stand-in Xray server in the server namespace that sends the
// tunnel's datagrams on to the harness's dnsmasq; real nftables.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/netaddr.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/outside.hpp"
#include "e2e/xray_standin.hpp"
#include "kit/kit.hpp"
#include "vpn/helpers.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/system.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"
#include "xray/profile.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kUnitRecord = "/run/quarn-e2e/systemd/quarn-xray.service.pid";

bool ifaceExists() { return core::Exists("/sys/class/net/quarn"); }
bool unitActive() { return e2e::Run({"systemctl", "is-active", "--quiet", "quarn-xray"}) == 0; }

// The command lines (words joined by blanks) of the running processes that name the
// Xray helper, collected every millisecond until `stop`.
class HelperLines {
 public:
  HelperLines()
      : watch_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            scan();
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  std::set<std::string> Stop() {
    watch_.request_stop();
    watch_.join();
    return seen_;
  }

 private:
  // The namespace a process's network is in ("net:[…]"), empty when it is gone.
  static std::string netOf(const std::string& proc_dir) {
    char buf[64];
    ssize_t n = ::readlink((proc_dir + "/ns/net").c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }

  void scan() {
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    // Other end-to-end programs beside this one run the same helper in namespaces of
    // their own: only this harness's count.
    const std::string mine = netOf("/proc/self");
    while (dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      if (netOf(std::string("/proc/") + e->d_name) != mine) continue;
      std::string line = core::ReadFileOrEmpty(std::string("/proc/") + e->d_name + "/cmdline");
      // The helper itself or pkexec running it: one word is its path. Other programs
      // (a package build's tools) may name a copy of it somewhere else.
      const std::string word = vpn::XrayHelperPath() + '\0';
      if (line.starts_with(word) || line.find('\0' + word) != std::string::npos) {
        std::replace(line.begin(), line.end(), '\0', ' ');
        seen_.insert(line);
      }
    }
    ::closedir(proc);
  }
  std::set<std::string> seen_;
  std::jthread watch_;
};

constexpr const char* kResolvconf = "/run/quarn-e2e/resolvconf";

// The name server records the resolvconf stand-in holds, each as "<name>: <text>".
std::string resolverRecords() {
  std::string out;
  std::vector<std::string> names;
  if (DIR* d = ::opendir((std::string(kResolvconf) + "/interface").c_str())) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    out += n + ": " + core::ReadFileOrEmpty(std::string(kResolvconf) + "/interface/" + n);
  }
  return out;
}

// What a session may change on the machine, read as it is now.
struct NetState {
  std::string rules4, rules6, routes4, routes6, resolver, tables, srcValidMark;
  bool operator==(const NetState&) const = default;
};

NetState netState() {
  return {Capture({"ip", "-4", "rule", "show"}),
          Capture({"ip", "-6", "rule", "show"}),
          Capture({"ip", "-4", "route", "show", "table", "all"}),
          Capture({"ip", "-6", "route", "show", "table", "all"}),
          resolverRecords(),
          Capture({"nft", "list", "tables"}),
          core::ReadFileOrEmpty("/proc/sys/net/ipv4/conf/all/src_valid_mark")};
}

void PrintTo(const NetState& n, std::ostream* os) {
  *os << "\nrules:\n"
      << n.rules4 << n.rules6 << "routes:\n"
      << n.routes4 << n.routes6 << "resolver:\n"
      << n.resolver << "nft:\n"
      << n.tables << "src_valid_mark " << n.srcValidMark;
}

// Counts what leaves by the client's outside interface, after every filter, other than
// Xray's own packets to the server's port and the link's IPv6 neighbour traffic.
class OutsideCounter : public OutCounter {
 public:
  static constexpr const char* kTable = "quarn_e2e_xray_out";
  OutsideCounter()
      : OutCounter(
            kTable,
            fmt::format(
                "table inet {0} {{\n"
                "  counter out {{}}\n"
                "  chain post {{\n"
                "    type filter hook postrouting priority 300; policy accept;\n"
                "    oifname != \"qc0\" return\n"
                "    ip daddr {1} tcp dport {2} return\n"
                "    ip6 daddr {{ fe80::/10, ff00::/8 }} return\n"
                // Neighbour discovery to the gateway's address carries nothing of the user's.
                "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} "
                "return\n"
                "    counter name out\n"
                "  }}\n"
                "}}\n",
                kTable, Get().serverOutside, kXrayPort)) {}
};

class XrayE2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    if (core::LookPath("python3").empty()) GTEST_SKIP() << "e2e: the Xray stand-in needs python3";
    // Every unit question must reach the stand-ins, never the machine's own manager.
    ASSERT_EQ(core::LookPath("systemctl"), "/usr/sbin/systemctl");
    ASSERT_EQ(core::LookPath("systemd-run"), "/usr/sbin/systemd-run");
    ASSERT_EQ(core::LookPath("xray"), "/usr/sbin/xray");
    ASSERT_TRUE(vpn::XrayAvailable());

    server_ = StartXrayServer(Get().serverOutside, home_->Root());
    ASSERT_GT(server_, 0) << "the Xray server stand-in did not start";
  }
  void TearDown() override {
    EngineE2E::TearDown();
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
  }

  static xray::Profile profile(std::vector<std::string> dns = {}) {
    return XrayStandinProfile(Get().serverOutside, std::move(dns));
  }

  static bool connectedWithin(vpn::Manager& m, std::chrono::seconds limit = 20s) {
    return testkit::Eventually([&] { return m.State() == vpn::Connected; }, limit);
  }

  // Gone: the interface, the unit, the Xray marker and anything else in the namespace.
  static void expectAllGone() {
    EXPECT_FALSE(ifaceExists());
    EXPECT_FALSE(unitActive());
    EXPECT_FALSE(core::Exists(vpn::xrayMarkerPath()));
    EXPECT_TRUE(NothingLeft());
  }

  pid_t server_ = -1;
};

// The unit stand-ins answer as systemd does: a running unit's name is taken, stop ends
// it, and a unit that is not loaded cannot be stopped.
TEST(SystemdStandIns, TrackTheUnitsTheyStart) {
  std::string why;
  if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
  const char* unit = "quarn-e2e-sleep";
  ASSERT_EQ(e2e::Run({"systemd-run", std::string("--unit=") + unit, "--quiet", "--collect", "--",
                      "sleep", "60"}),
            0);
  EXPECT_EQ(e2e::Run({"systemctl", "is-active", "--quiet", unit}), 0);
  EXPECT_EQ(e2e::Run({"systemd-run", std::string("--unit=") + unit, "--quiet", "sleep", "60"}), 1);
  EXPECT_EQ(e2e::Run({"systemd-run", "--quiet", "quarn-no-such-program"}), 1);
  EXPECT_EQ(e2e::Run({"systemctl", "stop", unit}), 0);
  EXPECT_EQ(e2e::Run({"systemctl", "is-active", "--quiet", std::string(unit) + ".service"}), 3);
  EXPECT_EQ(e2e::Run({"systemctl", "stop", unit}), 5);
  EXPECT_EQ(e2e::Run({"systemctl", "daemon-reload"}), 1);
}

TEST_F(XrayE2E, ConnectsThroughTheHelperAnswersThroughXraysDNSAndDisconnects) {
  engine_ = vpn::NewManager(nullptr);
  std::string dns_log = Get().state + "/dnsmasq.log";
  size_t logged = core::ReadFileOrEmpty(dns_log).size();

  size_t pkexec_logged = core::ReadFileOrEmpty(Get().pkexecLog).size();
  HelperLines lines;
  ASSERT_TRUE(engine_->ConnectXray(profile(), "acct-1", {}, false));
  // The user id was on no command line while the prompt and the helper ran: not on
  // pkexec's, not on the helper's.
  std::set<std::string> seen = lines.Stop();
  EXPECT_FALSE(seen.empty()) << "the helper was never seen running";
  for (const std::string& line : seen) {
    EXPECT_NE(line.find(" up " + Get().serverOutside), std::string::npos) << line;
    EXPECT_EQ(line.find(kXrayUUID), std::string::npos) << line;
  }
  std::string pkexec_log = core::ReadFileOrEmpty(Get().pkexecLog).substr(pkexec_logged);
  EXPECT_NE(pkexec_log.find(vpn::XrayHelperPath() + " up "), std::string::npos) << pkexec_log;
  EXPECT_EQ(pkexec_log.find(kXrayUUID), std::string::npos) << pkexec_log;
  EXPECT_TRUE(engine_->XrayActive());
  ASSERT_TRUE(connectedWithin(*engine_));

  // The Connected came from a real address question that dnsmasq got through the tunnel.
  std::string asked = core::ReadFileOrEmpty(dns_log).substr(logged);
  EXPECT_NE(asked.find("query[A] " + vpn::productionAPIHost()), std::string::npos) << asked;
  // What the helper made: the unit, the interface with its address, the DNS route.
  EXPECT_TRUE(unitActive());
  EXPECT_NE(Capture({"ip", "-4", "addr", "show", "dev", "quarn"}).find("inet 172.19.0.1/30"),
            std::string::npos);
  EXPECT_NE(Capture({"ip", "route", "get", Get().serverTunnel}).find("dev quarn"),
            std::string::npos);
  EXPECT_EQ(vpn::XrayExistingTunnel(), "acct-1");

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_EQ(engine_->State(), vpn::Disconnected);
  EXPECT_FALSE(engine_->XrayActive());
  EXPECT_FALSE(core::Exists(kUnitRecord));
  expectAllGone();
}

TEST_F(XrayE2E, TheKillSwitchLetsOnlyTheServerOut) {
  const Harness& h = Get();
  // Control case: without the block the outside host and the name server answer.
  ASSERT_TRUE(TcpRead(h.serverOutside, h.echoTcpPort).has_value());
  ASSERT_TRUE(AskVersionBind(h.serverOutside).has_value());

  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectXray(profile(), "acct-1", {}, true));
  ASSERT_TRUE(connectedWithin(*engine_));
  EXPECT_TRUE(engine_->KillSwitchActive());

  std::string table = Capture({"nft", "list", "table", "inet", "quarn_killswitch"});
  EXPECT_NE(table.find(fmt::format("ip daddr {} tcp dport {} accept", h.serverOutside, kXrayPort)),
            std::string::npos)
      << table;
  size_t accepts = 0;
  for (std::string_view line : core::SplitLines(table)) {
    if (line.find("daddr") != std::string_view::npos &&
        line.find("dport") != std::string_view::npos &&
        core::HasSuffix(core::TrimSpace(line), "accept")) {
      ++accepts;
    }
  }
  EXPECT_EQ(accepts, 1u) << table;
  // Nothing else gets out beside the tunnel (the server's own addresses on the local
  // network keep the outside route, and the block drops them); the outside host is
  // reached through the tunnel, and the tunnel's DNS still answers through Xray.
  EXPECT_FALSE(TcpRead(h.serverOutside, h.echoTcpPort, 1s).has_value());
  EXPECT_FALSE(AskVersionBind(h.serverOutside, 1s).has_value());
  EXPECT_EQ(HttpGet(h.outsideHost, h.echoHttpPort, kGetsThrough), vpn::kXrayTunnelAddr);
  // One datagram a question: a lost one is asked again.
  EXPECT_TRUE(testkit::Eventually(
      [&] {
        return vpn::dnsAnswers(Context::Background(), h.serverTunnel + ":53", "api.quarn.app", 4s);
      },
      60s));

  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
  EXPECT_TRUE(Capture({"nft", "list", "table", "inet", "quarn_killswitch"}).empty());
  expectAllGone();
}

TEST_F(XrayE2E, ANewEngineAdoptsTheRunningSessionAndTakesItDownThroughTheXrayHelper) {
  const NetState was = netState();
  {
    auto first = vpn::NewManager(nullptr);
    ASSERT_TRUE(first->ConnectXray(profile(), "acct-1", {}, false));
    ASSERT_TRUE(connectedWithin(*first));
  }  // the first run ends without taking anything down
  ASSERT_TRUE(ifaceExists());
  ASSERT_TRUE(unitActive());

  // The next run, here without the tunnel-down helper: the Xray helper's "down" stops it.
  vpn::System sys = vpn::DefaultSystem();
  sys.tunnelDownHelperPresent = [] { return false; };
  engine_ = vpn::NewManager(nullptr, std::make_shared<const vpn::System>(sys));
  ASSERT_EQ(vpn::XrayExistingTunnel(sys), "acct-1");
  engine_->Adopt({}, false);
  EXPECT_TRUE(engine_->XrayActive());
  ASSERT_TRUE(connectedWithin(*engine_));

  size_t before = core::ReadFileOrEmpty(Get().pkexecLog).size();
  ASSERT_TRUE(engine_->Disconnect());
  std::string ran = core::ReadFileOrEmpty(Get().pkexecLog).substr(before);
  EXPECT_NE(ran.find(vpn::XrayHelperPath() + " down"), std::string::npos) << ran;
  EXPECT_FALSE(core::Exists("/run/quarn-xray/config.json"));
  expectAllGone();
  // The helper's own "down" takes away all its start made, as the tunnel-down helper does.
  EXPECT_EQ(netState(), was);
}

// The full tunnel, as the user's programs see it: an HTTP request over TCP and a DNS
// question to the system's name servers (now the profile's) reach the internet through
// the server, seen there coming from the server's side, while the client's outside link
// carries nothing but Xray's packets to the server's port. IPv6 goes through the tunnel
// when the profile names an IPv6 name server, and is refused, not sent outside, when it
// does not. Afterwards routes, rules and resolver are as before.
TEST_F(XrayE2E, EveryPacketOfTheMachineGoesThroughTheServerAndNothingBesideIt) {
  const Harness& h = Get();
  struct Case {
    const char* name;
    bool ipv6, killSwitch;
  };
  for (const Case& c : {Case{"IPv4 and IPv6", true, false}, Case{"IPv4 only", false, false},
                        Case{"IPv4 and IPv6 under the kill switch", true, true},
                        Case{"IPv4 only under the kill switch", false, true}}) {
    SCOPED_TRACE(c.name);
    const NetState before = netState();
    {
      OutsideCounter counter;
      ASSERT_TRUE(counter.Ok());
      // Control: without the tunnel the internet does not answer the client, and what
      // the client sends it leaves by the outside link, where the counter sees it.
      EXPECT_FALSE(HttpGet(h.internetHost, h.echoHttpPort, 1s).has_value());
      const long sent_before = counter.Packets();
      ASSERT_TRUE(SendDatagram(h.internetHost));
      ASSERT_TRUE(SendDatagram(h.internetHost6));
      ASSERT_TRUE(testkit::Eventually([&] { return counter.Packets() >= sent_before + 2; }, 10s))
          << "the counter does not see what leaves";

      // The name servers are not the web host: a route to them alone carries no request.
      std::vector<std::string> dns{h.internetDns};
      if (c.ipv6) dns.push_back(h.internetDns6);
      engine_ = vpn::NewManager(nullptr);
      ASSERT_TRUE(engine_->ConnectXray(profile(dns), "acct-1", {}, c.killSwitch));
      ASSERT_TRUE(connectedWithin(*engine_));
      if (c.ipv6 && !c.killSwitch) {
        std::printf("over Xray:\n$ ip rule\n%s$ ip route show table %s\n%s$ ip route get %s\n%s",
                    Capture({"ip", "rule"}).c_str(), "51870",
                    Capture({"ip", "route", "show", "table", "51870"}).c_str(),
                    h.internetHost.c_str(),
                    Capture({"ip", "route", "get", h.internetHost}).c_str());
      }
      EXPECT_NE(Capture({"ip", "route", "get", h.internetHost}).find("dev quarn"),
                std::string::npos);
      // The system's name servers are the profile's.
      std::string resolver = resolverRecords();
      for (const std::string& server : dns) {
        EXPECT_NE(resolver.find("nameserver " + server + "\n"), std::string::npos) << resolver;
      }

      const long base = counter.Packets();
      const size_t asked = core::ReadFileOrEmpty(h.internetDnsLog).size();
      EXPECT_EQ(HttpGet(h.internetHost, h.echoHttpPort, kGetsThrough), h.serverInternet);
      // One datagram a question: a lost one is asked again.
      EXPECT_TRUE(
          testkit::Eventually([&] { return AskVersionBind(h.internetDns, 2s).has_value(); }, 30s));
      if (c.ipv6) {
        EXPECT_EQ(HttpGet(h.internetHost6, h.echoHttpPort, kGetsThrough), h.serverInternet6);
        EXPECT_TRUE(testkit::Eventually(
            [&] { return AskVersionBind(h.internetDns6, 2s).has_value(); }, 30s));
      } else {
        // Refused here: nothing goes out for it, by the tunnel or beside it.
        EXPECT_FALSE(HttpGet(h.internetHost6, h.echoHttpPort, 1s).has_value());
        EXPECT_FALSE(SendDatagram(h.internetHost6));
      }
      const std::string log = core::ReadFileOrEmpty(h.internetDnsLog).substr(asked);
      EXPECT_NE(log.find("version.bind from " + h.serverInternet), std::string::npos) << log;
      if (c.ipv6) {
        EXPECT_NE(log.find("version.bind from " + h.serverInternet6), std::string::npos) << log;
      }
      EXPECT_EQ(counter.Packets() - base, 0) << "packets left beside the tunnel";

      ASSERT_TRUE(engine_->Disconnect());
      EXPECT_FALSE(engine_->KillSwitchActive());
    }
    expectAllGone();
    EXPECT_EQ(netState(), before);
  }
}

// A start that fails at its last step (the name servers) takes back every step before
// it, in reverse: routes, rules, resolver, unit and interface are as before. Under the
// kill switch the block the helper loaded first stays in force.
TEST_F(XrayE2E, AFailedStartLeavesRoutesRulesAndResolverAsTheyWere) {
  const Harness& h = Get();
  ASSERT_TRUE(core::MkdirAll(kResolvconf, 0755));
  const std::string refuse = std::string(kResolvconf) + "/refuse";
  engine_ = vpn::NewManager(nullptr);
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "under the kill switch" : "without the kill switch");
    const NetState before = netState();
    ASSERT_TRUE(core::WriteFileMode(refuse, "", 0644));
    auto started =
        engine_->ConnectXray(profile({h.internetDns, h.internetDns6}), "acct-1", {}, kill_switch);
    ASSERT_TRUE(core::RemoveIfExists(refuse));
    EXPECT_FALSE(started);
    EXPECT_FALSE(ifaceExists());
    EXPECT_FALSE(unitActive());
    EXPECT_FALSE(core::Exists("/run/quarn-xray/config.json"));
    const bool blocked = !Capture({"nft", "list", "table", "inet", "quarn_killswitch"}).empty();
    EXPECT_EQ(blocked, kill_switch);
    if (kill_switch) {
      ASSERT_TRUE(engine_->Disconnect());
    }
    EXPECT_EQ(netState(), before);
  }
  expectAllGone();
}

// The state without the lines of link-local addresses, which a new interface draws anew.
NetState withoutLinkLocal(NetState n) {
  for (std::string* routes : {&n.routes4, &n.routes6}) {
    std::string kept;
    for (std::string_view line : core::SplitLines(*routes)) {
      if (line.find("fe80:") == std::string_view::npos) kept += std::string(line) + "\n";
    }
    *routes = kept;
  }
  return n;
}

// The helper run as the engine runs it, with the words and input of `p`.
Status helperUp(const xray::Profile& p, bool kill_switch) {
  auto checked = p.Normalize();
  if (!checked) return Fail(checked.error());
  return vpn::RunPrivileged(*vpn::CurrentSystem(), vpn::XrayHelperPath(),
                            xray::Args(kill_switch, *checked), xray::HelperInput(*checked));
}

int exitCode(const Status& s) {
  if (s) return 0;
  const auto* exit = s.error().As<core::ExitError>();
  return exit ? exit->exit_code : -1;
}

// A second start while a session runs under the kill switch (another engine, a stray
// command) is refused before it changes anything: the block still lets out the running
// session's server and no other, and the session goes on carrying.
TEST_F(XrayE2E, ASecondUpUnderTheKillSwitchLeavesTheRunningSessionCarrying) {
  const Harness& h = Get();
  engine_ = vpn::NewManager(nullptr);
  ASSERT_TRUE(engine_->ConnectXray(profile(), "acct-1", {}, true));
  ASSERT_TRUE(connectedWithin(*engine_));
  // Positive control: it carries before the second start.
  ASSERT_EQ(HttpGet(h.outsideHost, h.echoHttpPort, kGetsThrough), vpn::kXrayTunnelAddr);
  const std::string block = Capture({"nft", "list", "table", "inet", "quarn_killswitch"});
  const NetState was = netState();

  const std::string other = "198.51.100.9";
  Status second = helperUp(XrayStandinProfile(other), true);
  EXPECT_FALSE(second);
  EXPECT_EQ(exitCode(second), xray::kHelperTunnelRunning);
  const std::string now = Capture({"nft", "list", "table", "inet", "quarn_killswitch"});
  EXPECT_EQ(now, block);
  EXPECT_EQ(now.find(other), std::string::npos) << now;
  EXPECT_EQ(netState(), was);
  EXPECT_EQ(HttpGet(h.outsideHost, h.echoHttpPort, kGetsThrough), vpn::kXrayTunnelAddr)
      << "the running session no longer carries";
  EXPECT_EQ(engine_->State(), vpn::Connected);

  ASSERT_TRUE(engine_->Disconnect());
  expectAllGone();
}

// Another program's routes in the table the helper would take first, and its rules at
// the helper's priorities, are all there after the session, down by either helper; the
// session still carries meanwhile.
TEST_F(XrayE2E, AnotherProgramsRoutesAndRulesSurviveItsDown) {
  const Harness& h = Get();
  const std::vector<std::vector<std::string>> theirs = {
      {"ip", "-4", "route", "add", "blackhole", "10.123.0.0/24", "table", "51870"},
      {"ip", "-6", "route", "add", "blackhole", "fd12:3456::/48", "table", "51870"},
      {"ip", "-4", "rule", "add", "from", "10.123.0.0/24", "lookup", "51870", "priority", "10111"},
      {"ip", "-4", "rule", "add", "to", "10.124.0.0/24", "lookup", "main", "priority", "10110"},
      {"ip", "-6", "rule", "add", "from", "fd12:3456::/48", "lookup", "51870", "priority", "10111"},
      {"ip", "-6", "rule", "add", "to", "fd12:3457::/48", "lookup", "main", "priority", "10110"},
  };
  for (const auto& argv : theirs) ASSERT_EQ(e2e::Run(argv), 0) << argv[4];
  struct Case {
    const char* name;
    bool downHelper;
  };
  for (const Case& c : {Case{"down through the tunnel-down helper", true},
                        Case{"down through the Xray helper", false}}) {
    SCOPED_TRACE(c.name);
    const NetState before = netState();
    vpn::System sys = vpn::DefaultSystem();
    if (!c.downHelper) sys.tunnelDownHelperPresent = [] { return false; };
    engine_ = vpn::NewManager(nullptr, std::make_shared<const vpn::System>(sys));
    ASSERT_TRUE(engine_->ConnectXray(profile({h.internetDns}), "acct-1", {}, false));
    ASSERT_TRUE(connectedWithin(*engine_));
    EXPECT_EQ(HttpGet(h.internetHost, h.echoHttpPort, kGetsThrough), h.serverInternet);
    EXPECT_FALSE(HttpGet(h.internetHost6, h.echoHttpPort, 1s).has_value());
    ASSERT_TRUE(engine_->Disconnect());
    EXPECT_EQ(netState(), before);
  }
  for (const auto& argv : theirs) {
    std::vector<std::string> del = argv;
    del[3] = "del";
    EXPECT_EQ(e2e::Run(del), 0) << "gone: " << ::testing::PrintToString(argv);
  }
  expectAllGone();
}

// Xray killed under a running session leaves its rules, the IPv6 refusal, its nft table
// and the name servers; the next start takes them away first and succeeds, with each
// of them once.
TEST_F(XrayE2E, AnUpAfterXrayWasKilledSucceedsAndLeavesNothingDoubled) {
  const Harness& h = Get();
  const NetState before = netState();
  const xray::Profile p = profile({h.internetDns});
  ASSERT_TRUE(helperUp(p, false));
  ASSERT_TRUE(ifaceExists());
  const NetState running = netState();
  std::string pid = std::string(core::TrimSpace(core::ReadFileOrEmpty(kUnitRecord)));
  ASSERT_FALSE(pid.empty());
  ASSERT_EQ(::kill(std::stoi(pid), SIGKILL), 0);
  ASSERT_TRUE(testkit::Eventually([] { return !ifaceExists() && !unitActive(); }, 20s));
  ASSERT_NE(netState(), before) << "nothing was left to take";

  Status again = helperUp(p, false);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(withoutLinkLocal(netState()), withoutLinkLocal(running));
  EXPECT_EQ(HttpGet(h.internetHost, h.echoHttpPort, kGetsThrough), h.serverInternet);

  ASSERT_TRUE(vpn::RunPrivileged(*vpn::CurrentSystem(), vpn::XrayHelperPath(), {"down"}));
  EXPECT_EQ(netState(), before);
  expectAllGone();
}

// A server beyond a router (not on the client's link, so reached by the default route
// the session takes over) under a strict reverse-path filter: only Xray's marked
// connection keeps the main table, and its replies pass the filter by the mark they
// get back. Control: an unmarked connection to the same address meanwhile goes into the
// tunnel.
TEST_F(XrayE2E, AServerBeyondARouterIsReachedUnderAStrictReversePathFilter) {
  const Harness& h = Get();
  // The server stand-ins share the server side's TUN: the near one makes way.
  ::kill(server_, SIGTERM);
  ::waitpid(server_, nullptr, 0);
  server_ = -1;
  const std::string dir = home_->Root() + "/far";
  ASSERT_TRUE(core::MkdirAll(dir, 0700));
  pid_t far = StartXrayServer(h.outsideHost, dir);
  ASSERT_GT(far, 0) << "the far Xray server stand-in did not start";
  struct Restore {
    pid_t pid;
    std::vector<std::pair<std::string, std::string>> was;
    ~Restore() {
      for (const auto& [path, value] : was) (void)core::WriteFileMode(path, value, 0644);
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } restore{far, {}};
  for (const char* dev : {"all", "qc0"}) {
    const std::string path = fmt::format("/proc/sys/net/ipv4/conf/{}/rp_filter", dev);
    restore.was.emplace_back(path, core::ReadFileOrEmpty(path));
    ASSERT_TRUE(core::WriteFileMode(path, "1\n", 0644));
  }
  for (bool kill_switch : {false, true}) {
    SCOPED_TRACE(kill_switch ? "under the kill switch" : "without the kill switch");
    engine_ = vpn::NewManager(nullptr);
    ASSERT_TRUE(engine_->ConnectXray(XrayStandinProfile(h.outsideHost, {h.internetDns}), "acct-1",
                                     {}, kill_switch));
    ASSERT_TRUE(connectedWithin(*engine_));
    EXPECT_NE(Capture({"ip", "route", "get", h.outsideHost}).find("dev quarn"), std::string::npos);
    EXPECT_EQ(HttpGet(h.internetHost, h.echoHttpPort, kGetsThrough), h.serverInternet);
    // Unmarked, the same address is reached through the tunnel (the server sees the
    // tunnel's address), where Xray's own connection could never get out.
    EXPECT_EQ(TcpRead(h.outsideHost, h.echoTcpPort, kGetsThrough), vpn::kXrayTunnelAddr);
    ASSERT_TRUE(engine_->Disconnect());
  }
  expectAllGone();
}

}  // namespace
}  // namespace quarn::e2e
