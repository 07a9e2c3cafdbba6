#pragma once
// What the connect screen shows, decided from the engine's state and a few flags of
// the window. Pure functions: no state, any thread. Every text is a translation key.
#include <string>
#include <string_view>

#include "vpn/state.hpp"

namespace quarn::vpn {

// The input of `DeriveScreen`, filled by the window.
struct ScreenInput {
  vpn::State State = Disconnected;  // the engine state being painted
  vpn::Health Health = HealthUnknown;
  // The session runs under the kill switch, a block is marked, or the selected profile
  // asks for the kill switch.
  bool KillSwitch = false;
  bool Offline = false;        // the window's debounced offline flag
  bool PendingStart = false;   // the window waits for a network before it starts
  bool EverConnected = false;  // a probe answered since the connect began
  bool ConnectSlow = false;    // the last slow callback said slow
  ConnectFailure Failure = FailureNone;
  bool Home = false;        // the profile concerned is a home profile
  bool Standby = false;     // the engine stands by
  bool NoTraffic = false;   // the data watch declared the tunnel stuck
  bool Refreshing = false;  // a configuration refresh is reconnecting the tunnel
  bool AltMethod = false;   // another connection method is being tried
};

struct Screen {
  int Kind = 0;        // 0 idle, 1 busy, 2 secure
  std::string Button;  // key of the connect button's label
  std::string Status;  // key of the status line
  std::string Hint;    // key of the hint line; empty for none
  bool Alert = false;  // a connect failure is being shown
  // 0 none, 1 kill switch on without internet, 2 kill switch blocking while the tunnel
  // does not work.
  int Banner = 0;

  bool operator==(const Screen&) const = default;
};

Screen DeriveScreen(const ScreenInput& in);
// The hint key of an idle screen after a failure; empty for `FailureNone`.
std::string FailureKey(ConnectFailure f);
// The home variant of `key` when `home` and it has one; otherwise `key`.
std::string HomeKey(std::string_view key, bool home);

}  // namespace quarn::vpn
