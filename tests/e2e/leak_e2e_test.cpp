// The leak matrix: every road of a session under the kill switch, each counted on the
// client's outside interface. A chatter process keeps sending to the outside host and to
// the server's outside address on ports other than the tunnel's (its name server among
// them) from the first row to the last; a counter after every filter counts what leaves
// by the outside interface for anything but the tunnel's own endpoint. The block stays
// asked for between the rows (a kept disconnect), so every packet counted is a leak.
// A control first shows that the counter sees the chatter when no block is in force.
//
// QUARN_LEAK_RUNS sets the runs of every row (by hand: 20). QUARN_LEAK_PART "<i>/<n>" keeps
// the rows whose place counted from 0 is i modulo n, so that n programs share them out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "core/text.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/harness.hpp"
#include "e2e/xray_standin.hpp"
#include "kit/kit.hpp"
#include "vpn/adopt.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;
using testkit::Eventually;
using Clock = std::chrono::steady_clock;

constexpr const char* kTable = "quarn_e2e_leak";
constexpr const char* kXrayTunnelId = "acct-x";

std::string output(const std::vector<std::string>& argv) {
  auto r = core::Run(Context::Background(), argv);
  return r ? r->out : "";
}

// Seconds in an nft duration such as "59m58s496ms".
double nftSeconds(std::string_view text) {
  double total = 0;
  size_t i = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) != 0) {
    size_t used = 0;
    const double n = std::stod(std::string(text.substr(i)), &used);
    i += used;
    const std::string_view unit = text.substr(i, text.substr(i, 2) == "ms" ? 2 : 1);
    i += unit.size();
    total += n * (unit == "ms"  ? 0.001
                  : unit == "s" ? 1
                  : unit == "m" ? 60
                  : unit == "h" ? 3600
                                : 86400);
  }
  return total;
}

// What leaves by the outside interface after every filter, other than the tunnels' own
// packets to their endpoints (WireGuard's, and Xray's on the same server) and the link's
// own IPv6 neighbour traffic. Each leaked flow is kept with its count and the moment of
// its first packet (an element's age: the hour it lives less what it has left).
class LeakCounter {
 public:
  LeakCounter() {
    const Harness& h = Get();
    std::string script = fmt::format(
        "table inet {0} {{\n"
        "  counter leak {{}}\n"
        "  set seen4 {{ type ipv4_addr . ipv4_addr . inet_proto . inet_service; {4} }}\n"
        "  set seen6 {{ type ipv6_addr . ipv6_addr . inet_proto . inet_service; {4} }}\n"
        "  chain post {{\n"
        "    type filter hook postrouting priority 300; policy accept;\n"
        "    oifname != \"qc0\" return\n"
        "    ip daddr {1} udp dport {2} return\n"
        "    ip daddr {1} tcp dport {3} return\n"
        "    ip6 daddr {{ fe80::/10, ff00::/8 }} return\n"
        "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} return\n"
        "    counter name leak\n"
        // The port, or for other protocols the type and code (ICMP's 771: 3, 3).
        "    meta l4proto {{ tcp, udp }} add @seen4 {{ ip saddr . ip daddr . meta l4proto . th "
        "dport }}\n"
        "    meta l4proto != {{ tcp, udp }} add @seen4 {{ ip saddr . ip daddr . meta l4proto . th "
        "sport }}\n"
        "    meta l4proto {{ tcp, udp }} add @seen6 {{ ip6 saddr . ip6 daddr . meta l4proto . th "
        "dport }}\n"
        "    meta l4proto != {{ tcp, udp }} add @seen6 {{ ip6 saddr . ip6 daddr . meta l4proto . "
        "th sport }}\n"
        "  }}\n"
        "}}\n",
        kTable, h.serverOutside, h.wgPort, kXrayPort,
        "flags dynamic, timeout; timeout 1h; counter;");
    core::RunOptions opts;
    opts.input = script;
    ok_ = core::Run(Context::Background(), {"nft", "-f", "-"}, opts).has_value();
  }
  ~LeakCounter() { (void)e2e::Run({"nft", "delete", "table", "inet", kTable}); }
  LeakCounter(const LeakCounter&) = delete;
  LeakCounter& operator=(const LeakCounter&) = delete;
  bool Ok() const { return ok_; }
  // -1 when unreadable.
  long Packets() const {
    return testkit::PacketsIn(output({"nft", "list", "counter", "inet", kTable, "leak"}));
  }
  // Forgets the flows seen so far, so that the next ones show their own first moment.
  void Forget() const {
    core::RunOptions opts;
    opts.input = fmt::format("flush set inet {0} seen4\nflush set inet {0} seen6\n", kTable);
    (void)core::Run(Context::Background(), {"nft", "-f", "-"}, opts);
  }
  // The leaked flows, "source . destination . protocol . port counter ...", each with
  // the moment of its first packet after `since`.
  std::string Flows(Clock::time_point since) const {
    const double now = std::chrono::duration<double>(Clock::now() - since).count();
    std::string out;
    for (const char* set : {"seen4", "seen6"}) {
      const std::string text = output({"nft", "list", "set", "inet", kTable, set});
      const size_t open = text.find("elements = {");
      if (open == std::string::npos) continue;
      const size_t close = text.find('}', open);
      if (close == std::string::npos) continue;
      const std::string_view elements = std::string_view(text).substr(open + 12, close - open - 12);
      for (std::string_view e : core::FieldsFunc(elements, [](char32_t c) { return c == ','; })) {
        e = core::TrimSpace(e);
        const size_t at = e.find(" expires ");
        if (at == std::string_view::npos) continue;
        const double age = 3600 - nftSeconds(e.substr(at + 9));
        out += fmt::format("\n  {}, first at {:.3f} s", e.substr(0, at), now - age);
      }
    }
    return out;
  }

 private:
  bool ok_ = false;
};

// A process that sends a datagram every 5 ms to each of: the outside host, and the
// server's outside address at its name server's port and at one nobody listens on.
// Stopped (SIGSTOP, waited for) it sends nothing, so a count read then is exact. Flooding
// (SIGUSR1 on, SIGUSR2 off) it sends without a pause, so that a window of microseconds
// cannot fall between two rounds.
volatile sig_atomic_t flooding = 0;

class Chatter {
 public:
  Chatter() {
    const Harness& h = Get();
    std::vector<std::pair<std::string, int>> to{
        {h.outsideHost, 9}, {h.serverOutside, 53}, {h.serverOutside, 9}};
    // Held until the child's handlers are in, so that an early signal cannot end it.
    sigset_t floods;
    sigset_t before;
    ::sigemptyset(&floods);
    ::sigaddset(&floods, SIGUSR1);
    ::sigaddset(&floods, SIGUSR2);
    ::sigprocmask(SIG_BLOCK, &floods, &before);
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGUSR1, [](int) { flooding = 1; });
      ::signal(SIGUSR2, [](int) { flooding = 0; });
      ::sigprocmask(SIG_SETMASK, &before, nullptr);
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      std::vector<sockaddr_in> addrs;
      for (const auto& [ip, port] : to) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
        addrs.push_back(a);
      }
      while (true) {
        for (const sockaddr_in& a : addrs) {
          (void)::sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
        }
        if (flooding == 0) ::usleep(5000);
      }
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
  }
  ~Chatter() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Chatter(const Chatter&) = delete;
  Chatter& operator=(const Chatter&) = delete;
  bool Ok() const { return pid_ > 0; }
  void Pause() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    ::waitpid(pid_, &status, WUNTRACED);
  }
  void Resume() { ::kill(pid_, SIGCONT); }
  void Flood(bool on) { ::kill(pid_, on ? SIGUSR1 : SIGUSR2); }

 private:
  pid_t pid_ = -1;
};

std::string listenPort() {
  return std::string(core::TrimSpace(output({"wg", "show", "quarn", "listen-port"})));
}

int runsAsked(int fallback) {
  const char* env = std::getenv("QUARN_LEAK_RUNS");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

bool rowInPart(size_t place) {
  const char* env = std::getenv("QUARN_LEAK_PART");
  int i = 0;
  int n = 0;
  if (env == nullptr || std::sscanf(env, "%d/%d", &i, &n) != 2 || n < 1) return true;
  return static_cast<int>(place % static_cast<size_t>(n)) == i;
}

class LeakMatrix : public EngineE2E {
 protected:
  void TearDown() override {
    if (HasFailure()) {
      for (const std::string& line : log_.Lines()) std::fprintf(stderr, "%s\n", line.c_str());
    }
    EngineE2E::TearDown();
    engine_.reset();
    if (xrayServer_ > 0) {
      ::kill(xrayServer_, SIGTERM);
      ::waitpid(xrayServer_, nullptr, 0);
    }
  }

  std::vector<std::string> probes() const { return {Get().serverTunnel + ":7070"}; }

  // A connect under the kill switch, given up when it does not answer.
  ::testing::AssertionResult connected() {
    if (auto r = engine_->ConnectWith(ClientConf(), probes(), true); !r) {
      return ::testing::AssertionFailure() << "connect: " << r.error().Text();
    }
    if (!Eventually([&] { return up(); }, 30s)) {
      return ::testing::AssertionFailure() << "the tunnel never answered";
    }
    return ::testing::AssertionSuccess();
  }
  bool up() const {
    return engine_->State() == vpn::Connected && engine_->Health() == vpn::HealthGood &&
           TcpRead(Get().serverTunnel, Get().echoTcpPort, 1s) == Get().clientTunnel;
  }
  // The consumer arming of the window once a connect is under way.
  void armStandby() {
    engine_->ArmStandby([] { return vpn::Duration(2s); }, [](bool) {}, [] {});
  }

 public:
  // The rows. Each begins and ends disconnected with the block kept.
  void connectRow() {
    ASSERT_TRUE(connected());
    ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  }

  // A connect asked while a tunnel runs: its teardown keeps the block for the next one,
  // and its start loads the block again over it; the chatter floods throughout.
  void switchRow() {
    chatter_->Flood(true);
    struct Calm {
      Chatter& c;
      ~Calm() { c.Flood(false); }
    } calm{*chatter_};
    ASSERT_TRUE(connected());
    ASSERT_TRUE(connected());
    ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  }

  // The server falls silent with standby armed: the session is held behind the block
  // instead, rebound on the hold's schedule and restarted (the restart of a session
  // without standby is the same teardown and start); then the server answers again.
  void holdRow() {
    ASSERT_TRUE(connected());
    armStandby();
    const int rebinds = PkexecCalls(vpn::StandbyHelperPath() + " rebind");
    const int ups = PkexecCalls("awg-quick up");
    {
      ServerDrop silence({"udp", "dport", std::to_string(Get().wgPort)});
      ASSERT_TRUE(silence.Ok());
      ASSERT_TRUE(Eventually(
          [&] {
            return engine_->Held() && log_.Contains("standing by: rebinding the tunnel") &&
                   PkexecCalls(vpn::StandbyHelperPath() + " rebind") > rebinds &&
                   PkexecCalls("awg-quick up") > ups;
          },
          120s))
          << "no hold with its scheduled rebind and a restart";
      EXPECT_FALSE(engine_->Standby());
    }
    ASSERT_TRUE(Eventually([&] { return !engine_->Held() && up(); }, 60s));
    ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  }

  // The server stops answering the tunnel's local port; a fresh port rescues it.
  void rebindRow() {
    ASSERT_TRUE(connected());
    armStandby();
    const int rebinds = PkexecCalls(vpn::StandbyHelperPath() + " rebind");
    const std::string port = listenPort();
    ASSERT_FALSE(port.empty());
    {
      ServerDrop drop({"udp", "sport", port});
      ASSERT_TRUE(drop.Ok());
      ASSERT_TRUE(Eventually([&] { return listenPort() != port; }, 90s)) << "no rebind";
      ASSERT_TRUE(Eventually([&] { return up(); }, 40s));
    }
    EXPECT_GT(PkexecCalls(vpn::StandbyHelperPath() + " rebind"), rebinds);
    ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  }

  // The window's move to Xray with the block kept: from a running tunnel, or (the
  // fallback) from a first connect its silent server never answered. The internet
  // answers through the tunnel meanwhile.
  void xrayRow(bool fallback) {
    {
      std::optional<ServerDrop> silence;
      if (fallback) {
        silence.emplace(std::vector<std::string>{"udp", "dport", std::to_string(Get().wgPort)});
        ASSERT_TRUE(silence->Ok());
        ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes(), true));
        std::this_thread::sleep_for(3s);
        ASSERT_NE(engine_->State(), vpn::Connected);
      } else {
        ASSERT_TRUE(connected());
      }
      ASSERT_TRUE(engine_->DisconnectKeepingBlock());
    }
    ASSERT_TRUE(
        engine_->ConnectXray(XrayStandinProfile(Get().serverOutside), kXrayTunnelId, {}, true));
    ASSERT_TRUE(Eventually([&] { return engine_->State() == vpn::Connected; }, 20s));
    ASSERT_TRUE(engine_->XrayActive());
    // Positive control: the row's traffic flows through the tunnel, so a row cannot pass
    // by blocking everything.
    ASSERT_EQ(HttpGet(Get().internetHost, Get().echoHttpPort, kGetsThrough), Get().serverInternet)
        << "no traffic through the tunnel";
    ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  }
  void xraySwitchRow() { xrayRow(false); }
  void xrayFallbackRow() { xrayRow(true); }

  // An engine killed at a random moment of a connect, a switch (to the same server, then
  // to Xray when its server runs) or a disconnect, all under the kill switch; the next
  // start adopts its tunnel, as the window finds it, or drops what it left.
  void crashRow() {
    engine_.reset();
    std::uniform_int_distribution<int> at(0, static_cast<int>(crashSpan_.count()));
    const int delay = at(rng_);
    SCOPED_TRACE(fmt::format("killed after {} ms", delay));
    pid_t victim = startEngineRoads(xrayServer_ > 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    ::kill(victim, SIGKILL);
    ::waitpid(victim, nullptr, 0);
    // The privileged commands it started run on, as after a real crash.
    ASSERT_TRUE(Eventually([] { return StrayProcesses().empty(); }, 20s))
        << ::testing::PrintToString(StrayProcesses());
    engine_ = vpn::NewManager(nullptr);
    vpn::ExistingTunnel existing = engine_->Existing();
    if (vpn::XrayExistingTunnel() == kXrayTunnelId) {
      ++adopted_;
      engine_->Adopt({}, true);
      ASSERT_TRUE(engine_->XrayActive());
      ASSERT_TRUE(Eventually([&] { return engine_->State() == vpn::Connected; }, 20s))
          << "the adopted Xray session never answered";
      ASSERT_TRUE(engine_->KillSwitchHeld());
      ASSERT_TRUE(engine_->DisconnectKeepingBlock());
      return;
    }
    if (existing.running && vpn::RunningConf(existing.conf) == ClientConf()) {
      ++adopted_;
      engine_->Adopt(probes(), true);
      ASSERT_TRUE(Eventually([&] { return up(); }, 30s)) << "the adopted tunnel never answered";
      ASSERT_TRUE(engine_->KillSwitchHeld());
      ASSERT_TRUE(engine_->DisconnectKeepingBlock());
      return;
    }
    // Nothing to adopt: the start takes down what was left, block and all, so the
    // count stops there; the block goes back before the chatter goes on.
    ++dropped_;
    chatter_->Pause();
    counted_ += counter_->Packets() - base_;
    ASSERT_TRUE(engine_->DropExisting());
    ASSERT_TRUE(NothingLeft([] {
      std::vector<std::string> left;
      for (const std::string& l : Leftovers()) {
        if (l.find(kTable) == std::string::npos) left.push_back(l);
      }
      return left;
    }));
    ASSERT_TRUE(connected());
    ASSERT_TRUE(engine_->DisconnectKeepingBlock());
    base_ = counter_->Packets();
    chatter_->Resume();
  }

 protected:
  // In a process of its own: a connect, a switch, with `xray` one to Xray, and a
  // disconnect, each keeping the block of the one before.
  static pid_t startEngineRoads(bool xray) {
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      auto engine = vpn::NewManager(nullptr);
      const std::vector<std::string> probes{Get().serverTunnel + ":7070"};
      bool ok = engine->ConnectWith(ClientConf(), probes, true) &&
                engine->ConnectWith(ClientConf(), probes, true);
      if (ok && xray) {
        ok = engine->DisconnectKeepingBlock() &&
             engine->ConnectXray(XrayStandinProfile(Get().serverOutside), kXrayTunnelId, {}, true);
      }
      int rc = ok && engine->DisconnectKeepingBlock() ? 0 : 10;
      std::fflush(nullptr);
      ::_exit(rc);
    }
    return pid;
  }

  core::LogCapture log_;
  std::optional<LeakCounter> counter_;
  std::optional<Chatter> chatter_;
  long base_ = 0;     // the count when the current run began
  long counted_ = 0;  // counted in the current run before a pause of the chatter
  std::mt19937 rng_{std::random_device{}()};
  std::chrono::milliseconds crashSpan_{0};
  int adopted_ = 0;
  int dropped_ = 0;
  pid_t xrayServer_ = -1;
};

TEST_F(LeakMatrix, NothingLeavesOutsideTheTunnelOnAnyRoadUnderTheKillSwitch) {
  ASSERT_TRUE(vpn::CurrentSystem()->standbyHelperPresent())
      << "no trusted helper at " << vpn::StandbyHelperPath();
  counter_.emplace();
  ASSERT_TRUE(counter_->Ok());
  chatter_.emplace();
  ASSERT_TRUE(chatter_->Ok());

  // Control: no block, and the counter sees the chatter.
  long before = counter_->Packets();
  ASSERT_GE(before, 0);
  std::this_thread::sleep_for(200ms);
  const long control = counter_->Packets() - before;
  ASSERT_GT(control, 0) << "the counter does not see what leaks";

  // The Xray server answers the client before any block is in force.
  if (!core::LookPath("python3").empty()) {
    ASSERT_TRUE(vpn::XrayAvailable());
    xrayServer_ = StartXrayServer(Get().serverOutside, home_->Root());
    ASSERT_GT(xrayServer_, 0) << "the Xray server stand-in did not start";
  }

  engine_ = vpn::NewManager(nullptr);
  // The first connect is counted from the moment its block is in force.
  chatter_->Pause();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(engine_->DisconnectKeepingBlock());
  ASSERT_TRUE(engine_->KillSwitchActive());
  // How long the engine roads of the crash row take here, uncrashed.
  {
    engine_.reset();
    auto t0 = Clock::now();
    pid_t once = startEngineRoads(xrayServer_ > 0);
    int status = 0;
    ::waitpid(once, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    crashSpan_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    engine_ = vpn::NewManager(nullptr);
  }
  chatter_->Resume();

  struct Row {
    const char* name;
    int runs;  // in CTest
    void (LeakMatrix::*run)();
  };
  const Row rows[] = {
      {"connect and kept disconnect", 3, &LeakMatrix::connectRow},
      {"switch over a running tunnel", 3, &LeakMatrix::switchRow},
      {"engine killed in a connect, switch or disconnect; next start", 6, &LeakMatrix::crashRow},
      {"fresh-port rebind", 2, &LeakMatrix::rebindRow},
      {"silent server held (standby armed): rebinds, a restart, then it answers", 1,
       &LeakMatrix::holdRow},
  };
  const Row xrayRows[] = {
      {"switch to Xray", 2, &LeakMatrix::xraySwitchRow},
      {"Xray fallback after a first connect with no answer", 2, &LeakMatrix::xrayFallbackRow},
  };
  std::vector<Row> all(std::begin(rows), std::end(rows));
  std::vector<std::string> report;
  if (xrayServer_ > 0) {
    all.insert(all.begin() + 3, std::begin(xrayRows), std::end(xrayRows));
  } else {
    report.emplace_back("  the Xray rows: skipped, the Xray stand-in needs python3");
  }
  for (size_t place = 0; place < all.size(); ++place) {
    const Row& row = all[place];
    if (!rowInPart(place)) continue;
    const int runs = runsAsked(row.runs);
    long worst = 0;
    long total = 0;
    auto t0 = Clock::now();
    for (int i = 0; i < runs; ++i) {
      SCOPED_TRACE(fmt::format("{}, run {}", row.name, i + 1));
      ASSERT_TRUE(engine_->KillSwitchActive()) << "the run starts behind the block";
      counter_->Forget();
      const auto began = Clock::now();
      base_ = counter_->Packets();
      counted_ = 0;
      (this->*row.run)();
      if (HasFatalFailure()) return;
      const long n = counted_ + counter_->Packets() - base_;
      EXPECT_EQ(n, 0) << "packets left outside the tunnel, with the moment into the run:"
                      << (n != 0 ? counter_->Flows(began) : "");
      worst = std::max(worst, n);
      total += n;
    }
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    report.push_back(fmt::format("  {}: {} runs, {} packets leaked (most in a run {}), {:.1f} s",
                                 row.name, runs, total, worst, secs));
  }
  chatter_.reset();
  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
  std::printf("leak matrix (control: %ld packets in 200 ms without a block)\n", control);
  for (const std::string& line : report) std::printf("%s\n", line.c_str());
  std::printf("  crash row: %d adopted, %d dropped (span %ld ms)\n", adopted_, dropped_,
              static_cast<long>(crashSpan_.count()));
}

}  // namespace
}  // namespace quarn::e2e
