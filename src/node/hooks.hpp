#pragma once
// Replaceable system functions of the Home node, and the folders it keeps its files in.
// Tests swap members with quarn::Override while no node command runs.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::node {

struct Igd;

// Where the node's files live; the defaults are the installed paths.
struct NodePaths {
  std::string etc_dir;   // /etc/quarn: the state, relay key and firewall marker
  std::string run_dir;   // /run/quarn: the running server configuration
  std::string unit_dir;  // /etc/systemd/system: the boot service unit

  std::string StateFile() const;       // home-node.json
  std::string RelayKeyFile() const;    // home-relay.key, beside the state
  std::string FirewallMarker() const;  // home-firewall.json
  std::string ServerConf() const;      // quarnhome.conf
  std::string UnitFile() const;        // quarn-home-node.service
};
NodePaths DefaultPaths();

struct CombinedOutput {
  std::string output;
  std::optional<Error> error;
};

struct Hooks {
  std::function<uid_t()> effective_uid;
  NodePaths paths;
  // Runs a command with the node's standard output and error as its own; a non-zero
  // exit is an error.
  std::function<Status(const std::vector<std::string>& argv)> run_cmd;
  // Runs a command (stdin from `input` when given) and gives its standard output.
  std::function<Result<std::string>(const std::vector<std::string>& argv,
                                    const std::optional<std::string>& input)>
      run_output;
  // The executable's path on PATH, "" when missing.
  std::function<std::string(const std::string& name)> look_path;
  std::function<Result<std::string>()> host_name;
  std::function<Result<std::string>()> executable_path;
  std::shared_ptr<core::Clock> clock;
  // Waits up to `d` for SIGINT or SIGTERM (blocked beforehand by BlockStopSignals): the
  // signal number, or 0 when the time passed first.
  std::function<int(std::chrono::nanoseconds d)> wait_stop_signal;
  // Runs a command and gives its standard output and error together; a non-zero exit
  // is the error, with the output still given.
  std::function<CombinedOutput(const std::vector<std::string>& argv)> run_combined;
  // A kernel file (/proc/net/route, /proc/net/arp, the IPv6 switches).
  std::function<Result<std::string>(const std::string& path)> read_system_file;
  // The home router's search: SSDP multicast on the home network.
  std::function<Result<Igd>(const Context& ctx)> discover_router;
};

Hooks& GetHooks();

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started
// after it: call before any thread exists.
void BlockStopSignals();
// Starts the task that takes SIGINT and SIGTERM (blocked beforehand): the default
// wait_stop_signal returns on them, and child commands running then are ended. The
// process's end stops the task (core::StopThreads).
void WatchStopSignals();
// Done once a stop signal arrived.
Context StopContext();

// The time limit of the child commands this thread starts while the scope lives: the
// deadline of `ctx` (30 s when it has none). A stop signal ends them too, unless the scope
// is the shutdown's own.
class CommandDeadline {
 public:
  explicit CommandDeadline(const Context& ctx, bool after_stop = false);
  ~CommandDeadline();
  CommandDeadline(const CommandDeadline&) = delete;
  CommandDeadline& operator=(const CommandDeadline&) = delete;

 private:
  friend Context CommandContext();
  Context ctx_;
  bool after_stop_;
  const CommandDeadline* outer_;
};
// What a child command started now runs under: the innermost scope's deadline, else 30 s.
Context CommandContext();

}  // namespace quarn::node
