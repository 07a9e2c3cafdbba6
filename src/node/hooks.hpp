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
#include "core/error.hpp"

namespace quarn::node {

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
};

Hooks& GetHooks();

// Blocks SIGINT and SIGTERM in the calling thread, and so in every thread started
// after it: call before any thread exists.
void BlockStopSignals();

}  // namespace quarn::node
