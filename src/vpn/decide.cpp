/*
 * Each verdict comes from checks in a fixed order, where the first that applies decides.
 */
#include "vpn/decide.hpp"

namespace quarn::vpn {

TapAction OnTap(const TapInput& in) {
  if (in.network) return TapConnect;
  return in.killSwitch ? TapConnectBlocked : TapWaitForNetwork;
}

bool ReplacesRunningTunnel(const ReplaceInput& in) {
  if (in.id.empty()) return false;
  if (in.inFlight) return true;
  if (in.state == Disconnected && !in.busy) return false;
  // With no connected profile, as while connecting, the picker's selection counts as the running
  // one.
  const std::string& running = in.current.empty() ? in.selected : in.current;
  return in.id != running;
}

bool KeepBlockAcrossSwitch(const KeepBlockInput& in) {
  return in.runningKillSwitch && in.targetKillSwitch && !in.runningGateway;
}

SwitchStep SwitchAfterWait(const SwitchWaitInput& in) {
  // Comes first, so an overtaken switch never acts on the other two flags.
  if (in.started != in.current) return SwitchSuperseded;
  if (!in.down) return SwitchStillUp;
  return in.found ? SwitchNow : SwitchTargetGone;
}

bool StandbyAvailable(const System& s) { return s.standbyHelperPresent(); }

}  // namespace quarn::vpn
