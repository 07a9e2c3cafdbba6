/*
 * Binds the `System` record to the real machine and holds the one record the process shares.
 * `CurrentSystem` builds it on first use and hands out shared ownership, so a holder keeps its
 * record even after `current` is replaced. `current_mu` guards only the pointer; the record itself
 * is const once published.
 */
#include "vpn/hooks.hpp"

#include <mutex>

#include "core/paths.hpp"
#include "core/process.hpp"
#include "vpn/datawatch.hpp"
#include "vpn/helpers.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/system.hpp"
#include "vpn/tunnelprobe.hpp"
#include "xray/program.hpp"

namespace quarn::vpn {
namespace {

std::mutex current_mu;  // guards current
std::shared_ptr<const System> current;

}  // namespace

const char* String(ProbeResult r) {
  switch (r) {
    case ProbeAnswered:
      return "answered";
    case ProbeFailed:
      return "failed";
    default:
      return "unknown";
  }
}

System DefaultSystem() {
  System s;
  // The result is turned round: `WaitFor` reports that the context ended, while `sleepCtx`
  // promises true for a full wait.
  s.sleepCtx = [](const Context& ctx, Duration d) { return !ctx.WaitFor(d); };
  s.routeKey = real::routeKey;
  s.hasNetwork = real::hasNetwork;
  // The helper checks are lambdas, so each call looks at the file again instead of keeping the
  // answer from the time the record was built.
  s.killSwitchHelperPresent = [] { return rootOwnedExecutable(KillSwitchHelperPath()); };
  s.killSwitchOffHelperPresent = [] { return rootOwnedExecutable(KillSwitchOffHelperPath()); };
  s.bootID = real::bootID;
  s.anyHTTPAnswer = [](const Context& ctx, const std::vector<std::string>& urls) {
    return anyHTTPAnswer(ctx, urls);
  };
  s.outsideIface = real::outsideIface;
  s.standbyHelperPresent = [] { return rootOwnedExecutable(StandbyHelperPath()); };
  s.engineOnPath = [] { return !real::systemProgram("awg-quick").empty(); };
  s.systemProgram = real::systemProgram;
  s.tcpReach = real::tcpReach;
  s.runCommand = real::runCommand;
  s.interfaceExists = real::interfaceExists;
  s.tunnelDownHelperPresent = [] { return rootOwnedExecutable(TunnelDownHelperPath()); };
  s.probeTunnelDNS = [](const Context& ctx, const std::vector<std::string>& targets,
                        const std::string& local) { return probeTunnelDNS(ctx, targets, local); };
  s.tunnelCounters = real::tunnelCounters;
  s.handshakeAge = real::handshakeAge;
  s.nudgeTunnel = real::nudgeTunnel;
  s.now = [] { return std::chrono::steady_clock::now(); };
  s.xrayHelperPresent = [] { return rootOwnedExecutable(XrayHelperPath()); };
  s.xrayHelperTools = [] { return xray::HelperTools(core::LookPath); };
  s.xrayProgram = [] { return xray::FindProgram(); };
  s.xrayUnitActive = real::xrayUnitActive;
  s.xrayDNSReach = real::xrayDNSReach;
  s.runtimeDir = core::RuntimeDir;
  s.blockMarkerPath = defaultBlockMarkerPath;
  s.arpTable = real::arpTable;
  s.blockTablePresent = real::blockTablePresent;
  return s;
}

std::shared_ptr<const System> CurrentSystem() {
  std::scoped_lock lock(current_mu);
  // Built under the lock, so two first callers get the same record.
  if (!current) current = std::make_shared<const System>(DefaultSystem());
  return current;
}

#ifdef QUARN_TESTING
ScopedSystem::ScopedSystem(System s) {
  auto next = std::make_shared<const System>(std::move(s));
  // Taken before the lock: `CurrentSystem` locks `current_mu` itself, and a std::mutex locked
  // twice by one thread would deadlock.
  saved_ = CurrentSystem();
  std::scoped_lock lock(current_mu);
  current = std::move(next);
}

ScopedSystem::~ScopedSystem() {
  // Nested scopes must end in reverse order, or an inner record comes back.
  std::scoped_lock lock(current_mu);
  current = std::move(saved_);
}
#endif

}  // namespace quarn::vpn
