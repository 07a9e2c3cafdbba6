#pragma once
// The Xray transport's side of the engine: its marker in the runtime folder, bringing
// it down and its kill-switch block. Free functions take no engine lock.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "vpn/hooks.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

// What the marker records of a running Xray session.
struct XrayMarker {
  xray::Profile profile;
  std::string tunnelID;
};

// The Xray helper is installed and "systemd-run" is on the search path.
bool XrayAvailable(const System& s = *CurrentSystem());
// "xray.json" in the runtime folder.
std::string xrayMarkerPath(const System& s = *CurrentSystem());
// The marker of a running session, when one is recorded and valid.
std::optional<XrayMarker> readXrayMarker(const System& s = *CurrentSystem());
void clearXrayMarker(const System& s = *CurrentSystem());
// Brings the Xray session down: the tunnel-down helper, else the Xray helper's "down";
// the marker goes on success.
Status xrayDown(const System& s = *CurrentSystem());
// The kill-switch block of an Xray session (only the profile's address is let through).
Status installXrayBlock(const xray::Profile& profile, const System& s = *CurrentSystem());

}  // namespace quarn::vpn
