#pragma once
// Everything the engine asks of the machine: commands, the kernel's tables, probes and
// time. A `System` is a record of replaceable functions whose defaults are the real
// ones. Each engine keeps the snapshot it was built with, so a test that installs
// another record never races a running task.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::vpn {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;
using Argv = std::vector<std::string>;

// The outcome of one in-tunnel probe of all targets.
enum class ProbeResult : int {
  ProbeUnknown = 0,   // nothing could be proven
  ProbeAnswered = 1,  // an answer or a refusal came back through the tunnel
  ProbeFailed = 2,    // the query left through the tunnel and nothing came back
};
using enum ProbeResult;
// "unknown", "answered", "failed"; any other value prints as "unknown".
const char* String(ProbeResult r);

// The byte counters of the tunnel interface; `readable` only when both were read.
struct Counters {
  uint64_t rx = 0;
  uint64_t tx = 0;
  bool readable = false;
};

// Whether some target answered, and which (its address as "ip:port", IPv6 in brackets).
struct Reach {
  bool ok = false;
  std::string addr;
};

struct System {
  // Waits `d`; true when it passed, false when the context ended first.
  std::function<bool(const Context&, Duration)> sleepCtx;
  // The route key of the two route tables as they are now ("" without a default route).
  std::function<std::string()> routeKey;
  // True when neither route table can be read, else whether a default route exists.
  std::function<bool()> hasNetwork;
  std::function<bool()> killSwitchHelperPresent;
  std::function<bool()> killSwitchOffHelperPresent;
  // The kernel's boot id, trimmed; "" when unreadable.
  std::function<std::string()> bootID;
  // Fetches all URLs at once; true as soon as one answers.
  std::function<bool(const Context&, const std::vector<std::string>&)> anyHTTPAnswer;
  // The first interface with a default route, or "".
  std::function<std::string()> outsideIface;
  std::function<bool()> standbyHelperPresent;
  // "awg-quick" is on the system search path and trusted (`systemProgram`).
  std::function<bool()> engineOnPath;
  // The absolute path of a program on the fixed system search path when it passes the
  // helpers' trust check, else "". What pkexec is asked to run never comes from the
  // user's own PATH.
  std::function<std::string(const std::string& name)> systemProgram;
  // TCP connect to each "host:port" in turn, 4 s each; the first that connects.
  std::function<Reach(const Context&, const std::vector<std::string>&)> tcpReach;
  // Runs the program with its arguments on this process's own output streams and waits;
  // `input`, when given, is its standard input. A failed start or a non-zero exit is an
  // error.
  std::function<Status(const std::string& program, const Argv& args,
                       const std::optional<std::string>& input)>
      runCommand;
  // The tunnel interface exists.
  std::function<bool()> interfaceExists;
  std::function<bool()> tunnelDownHelperPresent;
  // In-tunnel DNS probe of all targets from the tunnel's local address.
  std::function<ProbeResult(const Context&, const std::vector<std::string>&,
                            const std::string& local)>
      probeTunnelDNS;
  std::function<Counters()> tunnelCounters;
  // How long ago the tunnel's peer last completed a handshake; none when it never did or
  // this process cannot ask (reading it takes root).
  std::function<std::optional<Duration>()> handshakeAge;
  // Sends one empty datagram to "ip:port" through the tunnel interface only, so that
  // WireGuard keeps its session with the peer fresh.
  std::function<void(const std::string& target)> nudgeTunnel;
  std::function<TimePoint()> now;
  std::function<bool()> xrayHelperPresent;
  // The programs the Xray helper runs beside xray are on the search path, or which is not.
  std::function<Status()> xrayHelperTools;
  // The xray program the Xray helper will run (`xray::FindProgram`), or why there is none.
  std::function<Result<std::string>()> xrayProgram;
  // The service unit "quarn-xray" is active.
  std::function<bool()> xrayUnitActive;
  // An address query to each DNS server in turn; the server that answered.
  std::function<Reach(const Context&, const std::vector<std::string>&)> xrayDNSReach;

  // Where the engine's own files live and where the ARP table is read from; replaceable
  // so that a test never touches the real ones.
  std::function<std::string()> runtimeDir;
  std::function<std::string()> blockMarkerPath;
  // The text of "/proc/net/arp", "" when unreadable.
  std::function<std::string()> arpTable;
  // Whether the kill-switch table is loaded, as the system says; none when this process
  // cannot ask (nft lists tables only to root), and the engine goes by what it ran.
  std::function<std::optional<bool>()> blockTablePresent;
};

// The real machine.
System DefaultSystem();
// The record in force for the process; set once at start (or by a test) and read after.
std::shared_ptr<const System> CurrentSystem();

#ifdef QUARN_TESTING
// Installs `s` as the process's record and restores the earlier one on scope exit.
// Only while no engine task runs.
class [[nodiscard]] ScopedSystem {
 public:
  explicit ScopedSystem(System s);
  ~ScopedSystem();
  ScopedSystem(const ScopedSystem&) = delete;
  ScopedSystem& operator=(const ScopedSystem&) = delete;

 private:
  std::shared_ptr<const System> saved_;
};
#endif

}  // namespace quarn::vpn
