#pragma once
// The Home node's command line, `quarn node <word> ...`, run as root: pairing, the boot
// service, the status report, unpairing and the heartbeat agent of `run`. Every command
// runs on the process's main thread and never touches GTK. Output is plain English
// lines: progress and results on standard output, failures on standard error.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/client.hpp"
#include "config/service_config.hpp"
#include "core/context.hpp"
#include "node/state.hpp"

namespace quarn::node {

struct Server;

// `args` are the program arguments after "node". Returns the exit code: 0 success,
// 1 failure or not root, 2 usage, kRevokedExit when `run` ends by a revocation.
int Main(const std::vector<std::string>& args);
// The boot service does not restart a node that ended with this status.
inline constexpr int kRevokedExit = 3;

// The exclusive lock of `run` in the run folder, held until destroyed.
class RunLock {
 public:
  explicit RunLock(int fd) : fd_(fd) {}
  RunLock(RunLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RunLock& operator=(RunLock&&) = delete;
  ~RunLock();

 private:
  friend Result<RunLock> lockRunDir();
  int fd_;
};
// Fails when another `run` holds it.
Result<RunLock> lockRunDir();

// The usage text, eight lines, each ended by a newline.
std::string UsageText();
void usage();

struct PairArgs {
  std::string code;
  std::string api;
  std::string name;
};
// The pairing code, "--api" URL and name words; nullopt without a code.
std::optional<PairArgs> parsePairArgs(const std::vector<std::string>& words);

// Registers this machine with the service and stores the state file.
Result<State> pairWithCode(const config::Config& settings, const std::string& code,
                           const std::string& api_url, const std::string& name);

int cmdPair(const config::Config& settings, const std::vector<std::string>& words);
int cmdEnable(const config::Config& settings, const std::vector<std::string>& words);
int cmdSelfTest(const config::Config& settings);
int cmdDisable();
int cmdStatus(const config::Config& settings);

// Whether the node may send its secret to `url`: https, or plain http to this machine
// (loopback). `test_nets` also lets plain http reach the documentation ranges the test
// namespaces use; only a test build passes it.
bool ServiceBaseAllowed(std::string_view url, bool test_nets);
// `ServiceBaseAllowed` for this build, as an error that names the address.
Status CheckServiceBase(std::string_view url);
// Whether the state's service address is refused, said on standard error: a state paired
// by an older build may name a plain http address, and its secret stays home.
bool refusedBase(const State& st, const config::Config& settings);

// The service client of every command: the state's API base, else the settings'; no
// token; 30 s.
api::Client newClient(const State& st, const config::Config& settings);

// The public address echo, from the settings (set by Main).
void SetEchoURL(std::string url);
// This computer's public address as the echo service sees it, "" when unknown.
std::string detectPublicIP(const Context& ctx);

// The boot service unit's text for this executable.
std::string UnitText(const std::string& executable);
// Refuses an executable root must not run at boot: not owned by root, writable by group
// or others, or a path the unit's ExecStart line cannot carry.
Status checkServiceExecutable(const std::string& executable);
Status installService(const std::string& executable);
void uninstallService();

}  // namespace quarn::node
