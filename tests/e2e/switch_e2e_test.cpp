// A server switch behind the kill switch, as the window runs it: the first profile's
// tunnel goes down with its block kept, the second profile connects under a block of its
// own. A second WireGuard server joins the harness's server namespace for the second
// profile; a counter there sees every packet that leaves the client's outside interface.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/engine_fixture.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecondOutside = "198.51.100.3";
constexpr int kSecondPort = 51821;
constexpr const char* kSecondTunnel = "192.0.3.1";
constexpr const char* kSecondClient = "192.0.3.2";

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
    for (int i = 0; i < 50 && ::access(sock.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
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
  };

  static constexpr const char* kTable = "quarn_e2e_switch";
  std::string iface_;
  std::string keyFile_;
  std::string second_;
  pid_t pid_ = -1;
};

// With the block kept across the teardown nothing but the two endpoints' WireGuard
// packets leaves the client, and the switch ends connected to the second server; the
// control takes the block down in between, and the same chatter then gets out.
TEST_F(SwitchE2E, KillSwitchHoldsAcrossASwitchBetweenTwoServers) {
  const Harness& h = Get();
  for (bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "block kept" : "control: block released");
    engine_ = vpn::NewManager(nullptr);
    ASSERT_TRUE(engine_->ConnectWith(ClientConf(), {h.serverTunnel + ":7070"}, true));
    ASSERT_EQ(TcpRead(h.serverTunnel, h.echoTcpPort), h.clientTunnel);
    const std::vector<long> base = counts();
    {
      Chatter chatter(h);
      ASSERT_TRUE(keep ? engine_->DisconnectKeepingBlock() : engine_->Disconnect());
      EXPECT_EQ(engine_->KillSwitchActive(), keep);
      std::this_thread::sleep_for(300ms);  // the window's wait for the old tunnel
      ASSERT_TRUE(engine_->ConnectWith(second_, {std::string(kSecondTunnel) + ":7070"}, true));
      EXPECT_EQ(TcpRead(kSecondTunnel, h.echoTcpPort), kSecondClient);
      std::this_thread::sleep_for(200ms);
      EXPECT_GT(chatter.tried.load(), 0);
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
    engine_.reset();
  }
}

}  // namespace
}  // namespace quarn::e2e
