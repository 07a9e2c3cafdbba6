#pragma once
// The privileged helpers installed with the client. The engine runs each only through
// "pkexec" and only when the file passes the trust check.
#include <optional>
#include <string>

#include "build_config.hpp"
#include "core/process.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

inline std::string helperPath(const char* name) {
  return std::string(build::kLibexecDir) + "/" + name;
}

// "on" with address and port-word pairs, or "off".
inline std::string KillSwitchHelperPath() { return helperPath("quarn-killswitch"); }
// No arguments: removes the kill-switch block.
inline std::string KillSwitchOffHelperPath() { return helperPath("quarn-killswitch-off"); }
// "on" with addresses, "off" or "rebind".
inline std::string StandbyHelperPath() { return helperPath("quarn-tunnel-standby"); }
// No arguments: takes whatever tunnel of this client runs down.
inline std::string TunnelDownHelperPath() { return helperPath("quarn-tunnel-down"); }
// "up" with the profile words, or "down".
inline std::string XrayHelperPath() { return helperPath("quarn-xray-helper"); }

// Every privileged step runs under this program.
inline constexpr const char* kPkexec = "pkexec";

// The error for a program that is missing from the system search path or fails the trust
// check: "awg-quick not found" (kEngineMissing) for the tunnel tool, "NAME not found"
// for any other.
Error programMissing(const std::string& name);

// Runs `program` with `args` as root: "pkexec" with the command runner of `s`, which
// waits for the prompt and the command. Both pkexec and a program given by name are
// taken from the system search path (`systemProgram`); a helper path is passed as it
// is. `input` reaches the program on its standard input, so nothing secret needs to
// stand on a command line. Blocks. The command's own error, unchanged: a dismissed
// prompt is "exit status 126".
Status RunPrivileged(const System& s, const std::string& program, const Argv& args = {},
                     const std::optional<std::string>& input = std::nullopt);

// pkexec's own refusals (a dismissed prompt, no authorisation): nothing ran.
inline bool promptRefused(const Error& e) {
  const auto* exit = e.As<core::ExitError>();
  return exit != nullptr && (exit->exit_code == 126 || exit->exit_code == 127);
}

}  // namespace quarn::vpn
