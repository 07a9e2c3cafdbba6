// The Xray transport. This build has no Xray start: no marker is ever written, so none
// is read, and a connect through it is refused.
#include "vpn/xray.hpp"

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "vpn/errors.hpp"
#include "vpn/helpers.hpp"
#include "vpn/tunnel.hpp"

namespace quarn::vpn {

bool XrayAvailable(const System& s) { return s.xrayHelperPresent() && s.systemdRunOnPath(); }

std::string xrayMarkerPath(const System& s) { return core::JoinPath(s.runtimeDir(), "xray.json"); }

std::optional<XrayMarker> readXrayMarker(const System&) { return std::nullopt; }

void clearXrayMarker(const System& s) {
  if (auto removed = core::RemoveIfExists(xrayMarkerPath(s)); !removed) {
    core::Logf("[quarn] xray marker: {}", removed.error());
  }
}

Status xrayDown(const System& s) {
  Status ran;
  if (s.tunnelDownHelperPresent()) {
    ran = RunPrivileged(s, TunnelDownHelperPath());
  } else if (s.xrayHelperPresent()) {
    ran = RunPrivileged(s, XrayHelperPath(), {"down"});
  } else {
    return Failf("xray helper not installed");
  }
  if (ran) clearXrayMarker(s);
  return ran;
}

Status installXrayBlock(const xray::Profile&, const System&) { return Fail(kNotAvailable); }

Status Manager::ConnectXray(const xray::Profile&, const std::string&,
                            const std::vector<std::string>&, bool) {
  return Fail(kNotAvailable);
}

bool Manager::XrayActive() const {
  StateLock lock(*this);
  return xray_.has_value();
}

}  // namespace quarn::vpn
