// A server switch behind the kill switch, as the window runs it: the first profile's
// tunnel goes down with its block kept, the second profile connects under a block of its
// own, over WireGuard or over Xray from memory. A second WireGuard server and a stand-in
// Xray server join the harness's server namespace for the second profile; a counter there
// sees every packet that leaves the client's outside interface. Also a disconnect fired
// at a random moment of a connect, with the kill switch on and off.
//
// QUARN_OVERLAP_RUNS sets the runs of the random disconnect per mode (by hand: 30).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <thread>

#include "core/files.hpp"
#include "core/process.hpp"
#include "e2e/engine_fixture.hpp"
#include "e2e/xray_standin.hpp"
#include "kit/kit.hpp"
#include "vpn/errors.hpp"
#include "vpn/hooks.hpp"
#include "vpn/tunnel.hpp"
#include "vpn/xray.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecondOutside = "198.51.100.3";
constexpr int kSecondPort = 51821;
constexpr const char* kSecondTunnel = "192.0.3.1";
constexpr const char* kSecondClient = "192.0.3.2";

// The machine without the installed helpers: the WireGuard roads of these tests run
// awg-quick and nft themselves, as they did before the Xray helper joined the program.
std::shared_ptr<const vpn::System> withoutHelpers() {
  vpn::System sys = vpn::DefaultSystem();
  sys.killSwitchHelperPresent = [] { return false; };
  sys.killSwitchOffHelperPresent = [] { return false; };
  sys.tunnelDownHelperPresent = [] { return false; };
  sys.standbyHelperPresent = [] { return false; };
  sys.xrayHelperPresent = [] { return false; };
  return std::make_shared<const vpn::System>(sys);
}

// Output of a command run through the shell in the server namespace (fixed strings only).
std::string serverOutput(const std::string& cmd) {
  std::string full = "ip netns exec " + Get().serverNs + " " + cmd;
  std::string out;
  if (FILE* f = ::popen(full.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

std::string replaced(std::string s, const std::string& from, const std::string& to) {
  if (size_t at = s.find(from); at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

class SwitchE2E : public EngineE2E {
 protected:
  void SetUp() override {
    EngineE2E::SetUp();
    if (IsSkipped()) return;
    const Harness& h = Get();
    iface_ = "qw2" + std::to_string(::getpid() % 100000);
    const std::string conf = ClientConf();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(conf, m, std::regex("PrivateKey = (\\S+)")));
    const std::string clientPub =
        serverOutput("sh -c 'printf %s " + m[1].str() + " | wg pubkey'").substr(0, 44);
    const std::string key = serverOutput("wg genkey").substr(0, 44);
    const std::string pub = serverOutput("sh -c 'printf %s " + key + " | wg pubkey'").substr(0, 44);
    keyFile_ = h.state + "/" + iface_ + ".key";
    std::ofstream(keyFile_) << key << "\n";

    ASSERT_EQ(RunInServer({"ip", "addr", "add", std::string(kSecondOutside) + "/24", "dev", "qs0"}),
              0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
      ::execlp("ip", "ip", "netns", "exec", h.serverNs.c_str(), "wireguard-go", "-f",
               iface_.c_str(), nullptr);
      ::_exit(127);
    }
    const std::string sock = "/run/wireguard/" + iface_ + ".sock";
    ASSERT_TRUE(testkit::Eventually([&] { return ::access(sock.c_str(), F_OK) == 0; }, 60s))
        << "the second server's wireguard-go did not start";
    ASSERT_EQ(RunInServer({"wg", "set", iface_, "listen-port", std::to_string(kSecondPort),
                           "private-key", keyFile_, "peer", clientPub, "allowed-ips",
                           std::string(kSecondClient) + "/32"}),
              0);
    ASSERT_EQ(RunInServer({"ip", "addr", "add", std::string(kSecondTunnel) + "/24", "dev", iface_}),
              0);
    ASSERT_EQ(RunInServer({"ip", "link", "set", iface_, "up"}), 0);

    second_ =
        replaced(conf, "Address = 192.0.2.2/32", std::string("Address = ") + kSecondClient + "/32");
    second_ = replaced(second_, "DNS = 192.0.2.1\n", "");
    second_ = replaced(second_, h.serverOutside + ":" + std::to_string(h.wgPort),
                       std::string(kSecondOutside) + ":" + std::to_string(kSecondPort));
    second_ = replaced(second_, "AllowedIPs = 192.0.2.0/24", "AllowedIPs = 192.0.3.0/24");
    std::smatch peer;
    ASSERT_TRUE(std::regex_search(second_, peer, std::regex("\\[Peer\\]\\s*PublicKey = (\\S+)")));
    second_ = replaced(second_, peer[1].str(), pub);

    // Every IPv4 packet from the client's outside interface: those to the two endpoints
    // counted apart, anything else last.
    ASSERT_EQ(RunInServer({"nft", "add", "table", "inet", kTable}), 0);
    ASSERT_EQ(RunInServer({"nft", "add", "chain", "inet", kTable, "check"}), 0);
    ASSERT_EQ(RunInServer({"nft", "add", "rule", "inet", kTable, "check", "ip", "daddr",
                           h.serverOutside, "counter", "return"}),
              0);
    ASSERT_EQ(RunInServer({"nft", "add", "rule", "inet", kTable, "check", "ip", "daddr",
                           kSecondOutside, "counter", "return"}),
              0);
    ASSERT_EQ(RunInServer({"nft", "add", "rule", "inet", kTable, "check", "counter"}), 0);
    ASSERT_EQ(RunInServer({"nft", "add", "chain", "inet", kTable, "pre",
                           "{ type filter hook prerouting priority -300 ; policy accept ; }"}),
              0);
    ASSERT_EQ(RunInServer({"nft", "add", "rule", "inet", kTable, "pre", "iifname", "qs0", "ip",
                           "saddr", h.clientOutside, "jump", "check"}),
              0);
  }
  void TearDown() override {
    EngineE2E::TearDown();
    engine_.reset();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      (void)::waitpid(pid_, nullptr, 0);
      (void)RunInServer({"ip", "link", "del", iface_});
    }
    if (xray_ > 0) {
      ::kill(xray_, SIGTERM);
      (void)::waitpid(xray_, nullptr, 0);
    }
    (void)RunInServer({"nft", "delete", "table", "inet", kTable});
    (void)RunInServer({"ip", "addr", "del", std::string(kSecondOutside) + "/24", "dev", "qs0"});
    if (!keyFile_.empty()) ::unlink(keyFile_.c_str());
  }

  // The packet counts of the rules: first endpoint, second endpoint, anything else.
  std::vector<long> counts() {
    std::string out = serverOutput(std::string("nft list chain inet ") + kTable + " check");
    std::vector<long> n;
    std::regex re("packets (\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator();
         ++it) {
      n.push_back(std::stol((*it)[1].str()));
    }
    return n;
  }
  // The counts since `base`.
  std::vector<long> since(const std::vector<long>& base) {
    std::vector<long> n = counts();
    for (size_t i = 0; i < n.size() && i < base.size(); ++i) n[i] -= base[i];
    return n;
  }
  // Whether a packet to neither endpoint left since `base`.
  bool leaked(const std::vector<long>& base) {
    std::vector<long> n = since(base);
    return n.size() == 3 && n[2] > 0;
  }

  // Keeps trying to reach the outside host and the server's outside address from the
  // client (UDP, both outside every tunnel) until stopped; how many sends were tried.
  struct Chatter {
    std::atomic<bool> stop{false};
    std::atomic<int> tried{0};
    std::thread t;
    explicit Chatter(const Harness& h) {
      t = std::thread([this, outside = h.outsideHost, server = h.serverOutside] {
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        while (!stop) {
          for (const std::string& ip : {outside, server}) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(9);
            ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
            (void)::sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            ++tried;
          }
          std::this_thread::sleep_for(5ms);
        }
        ::close(fd);
      });
    }
    ~Chatter() {
      stop = true;
      t.join();
    }
    // Whether `n` more sends are tried from now on (the thread may be slow to run).
    bool TriesOn(int n) {
      const int from = tried.load();
      return testkit::Eventually([&] { return tried.load() >= from + n; }, 30s);
    }
  };

  // A switch from the first server's tunnel under the kill switch to a target that
  // `connect_target` starts, with the block kept across the teardown or, as the control,
  // released: then nothing, or the chatter, leaves outside the two endpoints.
  void switchHolds(const std::function<bool()>& connect_target) {
    const Harness& h = Get();
    for (bool keep : {false, true}) {
      SCOPED_TRACE(keep ? "block kept" : "control: block released");
      ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {h.serverTunnel + ":7070"}, true));
      ASSERT_EQ(TcpRead(h.serverTunnel, h.echoTcpPort, kGetsThrough), h.clientTunnel);
      const std::vector<long> base = counts();
      {
        Chatter chatter(h);
        ASSERT_TRUE(keep ? engine_->DisconnectKeepingBlock() : engine_->Disconnect());
        EXPECT_EQ(engine_->KillSwitchActive(), keep);
        std::this_thread::sleep_for(300ms);  // the window's wait for the old tunnel
        // The chatter has tried between the two tunnels; without the block it got out.
        EXPECT_TRUE(chatter.TriesOn(20));
        if (!keep) {
          EXPECT_TRUE(testkit::Eventually([&] { return leaked(base); }, 30s));
        }
        EXPECT_TRUE(connect_target());
        // And it tries under the new tunnel's block.
        EXPECT_TRUE(chatter.TriesOn(20));
      }
      const std::vector<long> n = since(base);
      ASSERT_EQ(n.size(), 3u);
      EXPECT_GT(n[1], 0) << "the second server was reached";
      if (keep) {
        EXPECT_EQ(n[2], 0) << "packets left outside the two endpoints";
      } else {
        EXPECT_GT(n[2], 0) << "the counter sees what leaks without the block";
      }
      ASSERT_TRUE(engine_->Disconnect());
      EXPECT_FALSE(engine_->KillSwitchActive());
      EXPECT_FALSE(core::Exists("/sys/class/net/quarn"));
    }
  }

  static constexpr const char* kTable = "quarn_e2e_switch";
  pid_t xray_ = -1;
  std::string iface_;
  std::string keyFile_;
  std::string second_;
  pid_t pid_ = -1;
};

// With the block kept across the teardown nothing but the two endpoints' WireGuard
// packets leaves the client, and the switch ends connected to the second server; the
// control takes the block down in between, and the same chatter then gets out.
TEST_F(SwitchE2E, KillSwitchHoldsAcrossASwitchBetweenTwoServers) {
  engine_ = vpn::NewManager(nullptr, withoutHelpers());
  switchHolds([&] {
    return engine_->ConnectWith(second_, {std::string(kSecondTunnel) + ":7070"}, true) &&
           TcpRead(kSecondTunnel, Get().echoTcpPort, kGetsThrough) == kSecondClient;
  });
}

// The same switch to a target the window starts over Xray from memory: the Xray helper
// puts the target's block in before Xray starts.
TEST_F(SwitchE2E, KillSwitchHoldsAcrossASwitchToATargetOverXray) {
  if (core::LookPath("python3").empty()) GTEST_SKIP() << "e2e: the Xray stand-in needs python3";
  ASSERT_TRUE(vpn::XrayAvailable());
  xray_ = StartXrayServer(kSecondOutside, home_->Root());
  ASSERT_GT(xray_, 0) << "the Xray server stand-in did not start";
  engine_ = vpn::NewManager(nullptr);
  switchHolds([&] {
    return engine_->ConnectXray(XrayStandinProfile(kSecondOutside), "acct-x", {}, true) &&
           testkit::Eventually([&] { return engine_->State() == vpn::Connected; }, 20s);
  });
}

// A disconnect fired at a random moment of a connect. Without the kill switch nothing is
// left. With it, every connect starts behind the block a kept disconnect left, and the
// disconnect that overtakes it alternates: kept (the block is asked for throughout, and
// nothing may leave but the endpoint) and released (nothing may leave until it is
// asked, and no block stays). The control at the end shows the counter counts a leak.
TEST_F(SwitchE2E, ADisconnectAtAnyMomentOfAConnectLeavesNoTunnel) {
  const Harness& h = Get();
  const char* env = std::getenv("QUARN_OVERLAP_RUNS");
  const int runs = env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 10;
  const std::vector<std::string> probes{h.serverTunnel + ":7070"};
  std::atomic<bool> connecting{false};
  engine_ = vpn::NewManager(
      [&](vpn::State s) {
        if (s == vpn::Connecting) connecting = true;
      },
      withoutHelpers());
  // How long a connect takes here, so that the moments spread over it.
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes, true));
  const auto span =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(engine_->Disconnect());
  std::mt19937 rng(7);
  int cancelled = 0;
  for (bool ks : {false, true}) {
    if (ks) {
      ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes, true));
      ASSERT_TRUE(engine_->DisconnectKeepingBlock());
    }
    for (int i = 0; i < runs; ++i) {
      const bool keep = ks && i % 2 == 0;
      const auto delay = std::chrono::microseconds(
          std::uniform_int_distribution<long>(0, span.count() * 5 / 4)(rng));
      SCOPED_TRACE(::testing::Message()
                   << "kill switch " << ks << ", run " << i << ", " << (keep ? "kept" : "released")
                   << " after " << delay.count() << " us");
      if (ks) {
        ASSERT_TRUE(engine_->KillSwitchActive()) << "the run starts behind the block";
      }
      const std::vector<long> base = counts();
      connecting = false;
      Status first;
      {
        std::optional<Chatter> chatter;
        if (ks) chatter.emplace(h);
        std::thread start([&] { first = engine_->ConnectWith(ClientConf(), probes, ks); });
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!connecting && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (!connecting) {
          start.join();
          FAIL() << "the start never reported Connecting";
        }
        std::this_thread::sleep_for(delay);
        // A released block lets the chatter out from the moment it is asked for.
        if (ks && !keep) chatter.reset();
        ASSERT_TRUE(keep ? engine_->DisconnectKeepingBlock() : engine_->Disconnect());
        start.join();
      }
      if (!first) {
        EXPECT_TRUE(first.error().Is(vpn::kConnectCancelled)) << first.error().Text();
        ++cancelled;
      }
      EXPECT_FALSE(core::Exists("/sys/class/net/quarn"));
      EXPECT_EQ(engine_->State(), vpn::Disconnected);
      EXPECT_EQ(engine_->KillSwitchActive(), keep);
      if (ks) {
        const std::vector<long> n = since(base);
        ASSERT_EQ(n.size(), 3u);
        EXPECT_EQ(n[2], 0) << "packets left outside the tunnel while the block was asked for";
      }
      // The next kill-switch run starts behind a block again.
      if (ks && !keep) {
        ASSERT_TRUE(engine_->ConnectWith(ClientConf(), probes, true));
        ASSERT_TRUE(engine_->DisconnectKeepingBlock());
      }
    }
  }
  ASSERT_TRUE(engine_->Disconnect());
  EXPECT_FALSE(engine_->KillSwitchActive());
  std::printf("disconnect during a connect: %d runs a mode, %d starts cancelled\n", runs,
              cancelled);
  // Control: with no block the same chatter is counted.
  const std::vector<long> base = counts();
  Chatter chatter(h);
  EXPECT_TRUE(testkit::Eventually([&] { return leaked(base); }, 30s))
      << "the counter sees what leaks without the block";
}

}  // namespace
}  // namespace quarn::e2e
