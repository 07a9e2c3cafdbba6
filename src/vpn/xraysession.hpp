#pragma once
// The engine's Xray session.
#include <optional>

#include "vpn/hooks.hpp"
#include "vpn/monitor.hpp"
#include "vpn/statelock.hpp"
#include "xray/profile.hpp"

namespace quarn::vpn {

// The checked profile of the Xray session that runs; none for an AmneziaWG session or
// none at all. Guarded by the engine's state lock; the monitor reads `profile` through
// its view.
struct XraySession {
  std::optional<xray::Profile> profile;

  bool Active(const StateLock&) const { return profile.has_value(); }
  // The session of `p` (checked), for a start or an adoption: with it the connect
  // budget of an Xray start and the in-tunnel probe of its DNS servers.
  void Begin(const StateLock&, const xray::Profile& p, Duration& budget, MonitorState& mon);
  void End(const StateLock&) { profile.reset(); }
};

}  // namespace quarn::vpn
