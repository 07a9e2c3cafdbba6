#pragma once
// The namespace harness (harness.sh) seen from a test program. A program calls `Enter`
// first thing in main: outside the harness it brings one up when none is given
// (QUARN_E2E_STATE names a running one), runs itself again inside the client namespace
// with the stand-ins in its /usr/sbin, takes the harness down again when it brought it up
// and returns the exit status to end with. Inside it returns nothing and the program
// goes on to its tests, which then run in the client namespace as root.
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::e2e {

// Exit status of a program that could not run here (and of `harness.sh up`).
inline constexpr int kSkipStatus = 77;

// What harness.env says about the running harness.
struct Harness {
  std::string state;          // the harness's folder
  std::string clientNs;       // where the tests run
  std::string serverNs;       // WireGuard server, dnsmasq, echo server
  std::string serverWgIface;  // the server's WireGuard interface
  std::string internetNs;     // behind the server: reached only through what it forwards
  std::string internetHost;   // 203.0.113.2 and 3fff:1::2: the echo server
  std::string internetHost6;
  std::string internetDns;  // 203.0.113.10 and 3fff:2::10: the name server
  std::string internetDns6;
  std::string serverInternet;  // 203.0.113.1 and 3fff:1::1: the server as seen there
  std::string serverInternet6;
  std::string xrayServerTun;   // where the Xray server stand-in sends its packets on
  std::string internetDnsLog;  // the internet name server's query log
  std::string serverOutside;   // 198.51.100.1: the endpoint, on the veth
  std::string clientOutside;   // 198.51.100.2
  std::string serverTunnel;    // 192.0.2.1: dnsmasq and the echo server in the tunnel
  std::string clientTunnel;    // 192.0.2.2
  std::string outsideHost;     // 203.0.113.80: a host outside the tunnel
  std::string endpointName;    // answered with serverOutside by the harness's name server
  std::string resolvConf;      // point a client to that name server, when bound over /etc
  std::string nsswitchConf;
  int wgPort = 0;
  int echoTcpPort = 0;
  int echoHttpPort = 0;
  std::string pkexecLog;   // one line per pkexec call
  std::string clientConf;  // the profile the product brings up
  std::string standins;    // tests/e2e/bin
};

std::optional<int> Enter(int argc, char** argv);
// True inside the harness; else `why` says why the tests skip.
bool Inside(std::string* why = nullptr);
// The harness; only inside.
const Harness& Get();
// The profile text of the harness.
std::string ClientConf();

// Runs a command (no shell) and gives its exit status; output goes to ours.
int Run(const std::vector<std::string>& argv);
// Runs a command in the server namespace.
int RunInServer(const std::vector<std::string>& argv);

// The time-out of a read that must get through: a SYN lost on the way through the
// userspace tunnel costs seconds of retransmission, more under load. A read that must
// not get through keeps the short default.
inline constexpr std::chrono::seconds kGetsThrough{15};

// IPv4 or IPv6 addresses alike below.
// A TCP connect to ip:port within `timeout`; what the peer sent before closing, or
// nullopt when the connect failed.
std::optional<std::string> TcpRead(const std::string& ip, int port,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(3));
// "GET /" over HTTP/1.0; the body, or nullopt.
std::optional<std::string> HttpGet(const std::string& ip, int port,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(3));

struct ChaosAnswer {
  std::string local;  // the address the query left from
  std::string txt;    // the first TXT string of the answer
};
// The CHAOS TXT question for "version.bind" to ip:53; nullopt without an answer.
std::optional<ChaosAnswer> AskVersionBind(
    const std::string& ip, std::chrono::milliseconds timeout = std::chrono::seconds(3));

// Seconds since the last handshake of the local interface's peer (`wg show`), or nullopt
// when there was none.
std::optional<long> SecondsSinceHandshake(const std::string& iface);
// Interfaces, nft tables and processes of the client namespace other than loopback, the
// veth and this process (with its children): what a finished test must not leave.
std::vector<std::string> Leftovers();
// `list()` once the wireguard-go daemons on it have ended: each ends by itself after its
// interface was deleted, under load a while later. Waits, up to `guard`, only while such
// daemons are all that is listed; anything else (an interface, a table, any other
// process) is given at once.
std::vector<std::string> SettledLeftovers(
    const std::function<std::vector<std::string>()>& list = Leftovers,
    std::chrono::milliseconds guard = std::chrono::seconds(30));
// Processes of the client namespace that are neither this process (with its children)
// nor a tunnel's daemon (wireguard-go, a unit of the systemd stand-in): privileged
// commands a killed engine left running.
std::vector<std::string> StrayProcesses();
// Lines the stand-in pkexec logged after the first `from` bytes of its log that contain
// `needle`.
int PkexecCalls(std::string_view needle, size_t from = 0);

// While alive, the server namespace drops on input what `match` selects (nft words, as
// {"udp", "dport", "51820"}); each one a table of its own.
class ServerDrop {
 public:
  explicit ServerDrop(const std::vector<std::string>& match);
  ~ServerDrop() { Lift(); }
  ServerDrop(const ServerDrop&) = delete;
  ServerDrop& operator=(const ServerDrop&) = delete;
  bool Ok() const { return ok_; }
  void Lift();

 private:
  std::string table_;
  bool ok_ = false;
  bool lifted_ = false;
};

// Checks inside a child, where gtest cannot report: each failure is printed and counted.
struct ChildChecks {
  int failed = 0;
  bool operator()(bool ok, const std::string& what) {
    if (!ok) {
      std::fprintf(stderr, "child check failed: %s\n", what.c_str());
      ++failed;
    }
    return ok;
  }
};

}  // namespace quarn::e2e
