/*
 * Turns one snapshot of engine state and window flags into a screen through an ordered chain of
 * early returns, where the first matching row decides. DeriveScreen runs the chain and then passes
 * the hint through HomeKey, so the chain itself works with the general keys and never reads Home.
 * Moving a row changes which flags win over which.
 */
#include "vpn/screen.hpp"

#include <array>
#include <utility>

namespace quarn::vpn {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kHomeKeys{{
    {"conn.reconnecting.hint", "home.conn.reconnecting.hint"},
    {"conn.standby.hint", "home.conn.standby.hint"},
    {"error.serverUnavailable", "home.error.unavailable"},
    {"ks.dropped.notice", "home.ks.dropped.notice"},
}};

Screen derive(const ScreenInput& in) {
  bool working = in.State != Disconnected;
  std::string busy_button = working ? "conn.disconnect" : "conn.connecting";
  if (in.Refreshing) {
    return {1, busy_button, "conn.reconnecting", "conn.configRefreshing", false, 0};
  }
  if (in.AltMethod && in.State != Connected) {
    return {1, busy_button, "conn.altMethod", "", false, in.KillSwitch && in.EverConnected ? 2 : 0};
  }
  // PendingStart is excluded because the engine is still Disconnected while a start waits. Failure
  // and Offline act separately: offline with FailureGeneric gives the status "conn.noInternet" and
  // the hint "conn.failed".
  if (in.State == Disconnected && !in.PendingStart) {
    return {0,
            "conn.connect",
            in.Offline ? "conn.noInternet" : "conn.disconnected",
            FailureKey(in.Failure),
            in.Failure != FailureNone,
            0};
  }
  if (in.PendingStart) return {1, "conn.connecting", "conn.connecting", "", false, 0};
  if (in.State == Connected && in.NoTraffic) {
    return {1, "conn.disconnect", "conn.noTraffic", "conn.noTraffic.hint", false, 0};
  }
  if (in.State == Connected) return {2, "conn.disconnect", "conn.secureTunnel", "", false, 0};
  // Rows from here on see a state that is neither Disconnected nor Connected, since the returns
  // above took both.
  if (in.Offline && in.KillSwitch) {
    return {1, "conn.waitingNetwork", "conn.waitingNetwork", "", false, 1};
  }
  if (in.Offline) {
    return {1, "conn.waitingNetwork", "conn.waitingNetwork", "conn.waitingNetwork.hint", false, 0};
  }
  bool retrying =
      in.EverConnected || in.Standby || in.Health == HealthLost || in.Health == HealthNoNetwork;
  // A first connect under the kill switch shows no banner until ConnectSlow is set; after
  // EverConnected the banner shows at once.
  bool blocking = in.KillSwitch && (in.EverConnected || in.ConnectSlow);
  std::string key = retrying ? "conn.reconnecting" : "conn.connecting";
  if (blocking) return {1, key, key, "", false, 2};
  std::string hint;
  // Standby also makes `retrying` true, so it must be tested first or its own hint would never
  // appear.
  if (in.Standby) {
    hint = "conn.standby.hint";
  } else if (retrying) {
    hint = "conn.reconnecting.hint";
  } else if (in.ConnectSlow) {
    hint = "conn.stillTrying";
  }
  return {1, key, key, hint, false, 0};
}

}  // namespace

Screen DeriveScreen(const ScreenInput& in) {
  Screen s = derive(in);
  s.Hint = HomeKey(s.Hint, in.Home);
  return s;
}

std::string FailureKey(ConnectFailure f) {
  switch (f) {
    case FailureNoInternet:
      return "conn.noInternet.tap";
    case FailureServerUnavailable:
      return "error.serverUnavailable";
    case FailureGeneric:
      return "conn.failed";
    default:
      return "";
  }
}

std::string HomeKey(std::string_view key, bool home) {
  if (home) {
    for (const auto& [from, to] : kHomeKeys) {
      if (key == from) return std::string(to);
    }
  }
  return std::string(key);
}

}  // namespace quarn::vpn
