#pragma once
// The Xray transport's side of the engine: its marker in the runtime folder, bringing
// it down, its kill-switch block and its health probe (an address query to the
// profile's DNS servers through the tunnel). Free functions take no engine lock.
#include <optional>
#include <string>

#include "core/error.hpp"
#include "vpn/hooks.hpp"
#include "vpn/tunnelprobe.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

// The tunnel interface's network under Xray; its address is the in-tunnel probe's source.
inline constexpr const char* kXrayTunnelNet = "172.19.0.1/30";
inline constexpr const char* kXrayTunnelAddr = "172.19.0.1";

// What the marker records of a running Xray session.
struct XrayMarker {
  xray::Profile profile;
  std::string tunnelID;
};

// The Xray helper is installed, "systemd-run" is on the search path and the xray program
// is where the helper takes it from and trusted (a refusal is logged with its reason).
bool XrayAvailable(const System& s = *CurrentSystem());
// The Xray helper's path when it is trusted, else "".
std::string xrayHelperPath(const System& s = *CurrentSystem());
// "xray.json" in the runtime folder.
std::string xrayMarkerPath(const System& s = *CurrentSystem());
// Records the session: the profile's keys and "tunnelId" as one compact JSON object
// (runtime folder private, file 0600).
Status writeXrayMarker(const std::string& tunnel_id, const xray::Profile& profile,
                       const System& s = *CurrentSystem());
// The marker of a session, when one is recorded, ours and its profile still passes.
std::optional<XrayMarker> readXrayMarker(const System& s = *CurrentSystem());
void clearXrayMarker(const System& s = *CurrentSystem());
// The saved profile id of a running Xray session ("" when none runs or none is recorded).
std::string XrayExistingTunnel(const System& s = *CurrentSystem());
// The in-tunnel probe of a session: its IPv4 DNS servers at port 53, from 172.19.0.1.
TunnelProbe xrayTunnelProbe(const xray::Profile& profile);
// Brings the Xray session down: the tunnel-down helper, else the Xray helper's "down";
// the marker goes on success.
Status xrayDown(const System& s = *CurrentSystem());
// The kill-switch helper's words for the block of an Xray session: "on", the server's
// address, its port with "/tcp".
Argv xrayBlockArgs(const xray::Profile& profile);
// The kill-switch block of an Xray session (only the server is let through outside the
// tunnel). The block marker is written first, even when the install then fails.
Status installXrayBlock(const xray::Profile& profile, const System& s = *CurrentSystem());

}  // namespace quarn::vpn
