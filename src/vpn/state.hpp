#pragma once
// The small values other packages read from the engine. Header only, so the screens
// can use them without linking the engine.

namespace quarn::vpn {

// The engine state the window paints.
enum class State : int {
  Disconnected = 0,  // nothing runs (or a failed start was cleaned up)
  Connecting = 1,    // a tunnel is up or coming up, no probe answered recently
  Connected = 2,     // the last probe through the tunnel answered
};

// The finer reading beside `State`.
enum class Health : int {
  HealthUnknown = 0,    // nothing known yet, or disconnected
  HealthNoNetwork = 1,  // probes fail and the machine has no default route
  HealthLost = 2,       // probes fail after the session had been connected
  HealthGood = 3,       // the last probe answered
};

// Why the last connect attempt ended.
enum class ConnectFailure : int {
  FailureNone = 0,
  FailureNoInternet = 1,         // gave up without a default route
  FailureServerUnavailable = 2,  // gave up although a default route existed
  FailureGeneric = 3,            // set by the window when a connect call failed
};

// The names stay short at their use (`vpn::Connected`); the types convert to nothing.
using enum State;
using enum Health;
using enum ConnectFailure;

}  // namespace quarn::vpn
