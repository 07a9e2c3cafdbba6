/*
 * Sets three things under one state lock, so the stored profile, the caller's budget and the
 * monitor's probe describe the same session.
 */
#include "vpn/xraysession.hpp"

#include <chrono>

#include "vpn/xray.hpp"

namespace quarn::vpn {
namespace {

constexpr auto kXrayBudget = std::chrono::seconds(15);

}  // namespace

void XraySession::Begin(const StateLock&, const xray::Profile& p, Duration& budget,
                        MonitorState& mon) {
  profile = p;
  budget = kXrayBudget;
  mon.probe = xrayTunnelProbe(p);
}

}  // namespace quarn::vpn
