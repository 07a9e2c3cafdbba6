#pragma once
// The privileged helpers installed with the client. The engine runs each only through
// "pkexec" and only when the file passes the trust check.
#include <string>

#include "build_config.hpp"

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

}  // namespace quarn::vpn
