#pragma once
// The small decisions of the window's connect and server-switch flows. Pure functions
// of named inputs (their flags are easy to swap in a plain argument list); no state,
// any thread.
#include <cstdint>
#include <string>

#include "vpn/hooks.hpp"
#include "vpn/state.hpp"

namespace quarn::vpn {

// What a tap on the connect button does.
enum class TapAction : int {
  TapConnect = 0,         // a default route exists: connect now
  TapConnectBlocked = 1,  // no network, kill switch on: connect now, under the block
  TapWaitForNetwork = 2,  // no network, no kill switch: wait for one first
};
using enum TapAction;

// What a server switch does once the old tunnel had its time to go down.
enum class SwitchStep : int {
  SwitchNow = 0,         // the old tunnel is down and the target exists: connect it
  SwitchSuperseded = 1,  // a newer switch or connect took over
  SwitchStillUp = 2,     // the old tunnel is still up: give the switch up
  SwitchTargetGone = 3,  // the old tunnel is down but the target no longer exists
};
using enum SwitchStep;

struct TapInput {
  bool killSwitch = false;  // the profile's kill-switch setting
  bool network = false;     // a default route exists (`HasNetwork`)
};
TapAction OnTap(const TapInput& in);

struct ReplaceInput {
  std::string id{};                 // the picked profile
  bool inFlight = false;            // a switch is still the active one, or its old tunnel goes down
  vpn::State state = Disconnected;  // the engine's
  bool busy = false;                // a start waits for a network, or a reclaim runs
  std::string current{};            // the connected profile; empty when none
  std::string selected{};           // the profile selected in the picker
};
// Whether picking `id` replaces the tunnel that runs (a server switch).
bool ReplacesRunningTunnel(const ReplaceInput& in);

struct KeepBlockInput {
  bool runningKillSwitch = false;  // false when no profile is connected
  bool targetKillSwitch = false;
  bool runningGateway = false;  // the running profile is an organisation gateway profile
};
// Whether the kill-switch block may stay in place while one tunnel is swapped for another.
bool KeepBlockAcrossSwitch(const KeepBlockInput& in);

struct SwitchWaitInput {
  uint64_t started = 0;  // the switch generation that started the wait
  uint64_t current = 0;  // the window's current switch generation
  bool down = false;     // the old tunnel is down
  bool found = false;    // the target profile still exists
};
SwitchStep SwitchAfterWait(const SwitchWaitInput& in);

// The standby helper is installed and trusted: the window arms standby after a consumer
// connect, else the consumer stale guard.
bool StandbyAvailable(const System& s = *CurrentSystem());

}  // namespace quarn::vpn
