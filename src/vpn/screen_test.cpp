/*
 * Checks the screen rules as plain input and output, without an engine or a window. One table
 * drives DeriveScreen through its rows and the overlaps between them, and two smaller tests pin
 * the key mappings it relies on. PrintTo makes a mismatch readable by writing out the fields of
 * both screens.
 */
#include "vpn/screen.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quarn::vpn {

// Shown when a case fails.
void PrintTo(const Screen& s, std::ostream* os) {
  *os << "{" << s.Kind << ", " << s.Button << ", " << s.Status << ", '" << s.Hint << "', "
      << s.Alert << ", " << s.Banner << "}";
}

namespace {

// `in` names just the flags that matter to a case; the others keep the defaults of ScreenInput, so
// a case without State runs as Disconnected.
struct ScreenCase {
  const char* name;
  ScreenInput in;
  Screen want;
};

// Several cases set flags that match more than one row, which pins the order of the rows.
// "connected" also sets KillSwitch and Offline and still expects kind 2, so the connected row must
// come before the offline ones. Neighbouring cases often differ by one flag: a first connect under
// the kill switch expects banner 0, and adding ConnectSlow makes it 2.
TEST(DeriveScreen, FirstMatchingRowDecides) {
  const std::string rec = "conn.reconnecting";
  // Designated initializers must follow the declaration order of ScreenInput, so reordering its
  // fields stops this table from compiling. The expected Screen is positional: kind, button,
  // status, hint, alert, banner.
  const std::vector<ScreenCase> cases = {
      {"refresh wins over connected",
       {.State = Connected, .Refreshing = true},
       {1, "conn.disconnect", rec, "conn.configRefreshing", false, 0}},
      {"refresh while idle",
       {.Failure = FailureGeneric, .Refreshing = true},
       {1, "conn.connecting", rec, "conn.configRefreshing", false, 0}},
      {"other method, blocking",
       {.State = Connecting, .KillSwitch = true, .EverConnected = true, .AltMethod = true},
       {1, "conn.disconnect", "conn.altMethod", "", false, 2}},
      {"other method, never connected",
       {.State = Connecting, .KillSwitch = true, .AltMethod = true},
       {1, "conn.disconnect", "conn.altMethod", "", false, 0}},
      {"other method while connected is skipped",
       {.State = Connected, .AltMethod = true},
       {2, "conn.disconnect", "conn.secureTunnel", "", false, 0}},
      {"idle", {}, {0, "conn.connect", "conn.disconnected", "", false, 0}},
      {"idle after a failure, home",
       {.Failure = FailureServerUnavailable, .Home = true},
       {0, "conn.connect", "conn.disconnected", "home.error.unavailable", true, 0}},
      {"idle after a failure",
       {.Failure = FailureServerUnavailable},
       {0, "conn.connect", "conn.disconnected", "error.serverUnavailable", true, 0}},
      {"idle offline keeps the failure hint",
       {.Offline = true, .Failure = FailureGeneric},
       {0, "conn.connect", "conn.noInternet", "conn.failed", true, 0}},
      {"idle offline",
       {.Offline = true, .Failure = FailureNoInternet},
       {0, "conn.connect", "conn.noInternet", "conn.noInternet.tap", true, 0}},
      {"pending start",
       {.Offline = true, .PendingStart = true},
       {1, "conn.connecting", "conn.connecting", "", false, 0}},
      {"connected, no traffic",
       {.State = Connected, .NoTraffic = true},
       {1, "conn.disconnect", "conn.noTraffic", "conn.noTraffic.hint", false, 0}},
      {"connected",
       {.State = Connected, .KillSwitch = true, .Offline = true},
       {2, "conn.disconnect", "conn.secureTunnel", "", false, 0}},
      {"offline under the kill switch",
       {.State = Connecting, .KillSwitch = true, .Offline = true},
       {1, "conn.waitingNetwork", "conn.waitingNetwork", "", false, 1}},
      {"offline",
       {.State = Connecting, .Offline = true, .EverConnected = true},
       {1, "conn.waitingNetwork", "conn.waitingNetwork", "conn.waitingNetwork.hint", false, 0}},
      {"first connect under the kill switch",
       {.State = Connecting, .KillSwitch = true},
       {1, "conn.connecting", "conn.connecting", "", false, 0}},
      {"slow first connect under the kill switch",
       {.State = Connecting, .KillSwitch = true, .ConnectSlow = true},
       {1, "conn.connecting", "conn.connecting", "", false, 2}},
      {"reconnect under the kill switch",
       {.State = Connecting, .KillSwitch = true, .EverConnected = true, .Home = true},
       {1, rec, rec, "", false, 2}},
      {"slow first connect",
       {.State = Connecting, .ConnectSlow = true},
       {1, "conn.connecting", "conn.connecting", "conn.stillTrying", false, 0}},
      {"no network before the debounce ran out",
       {.State = Connecting, .Health = HealthNoNetwork},
       {1, rec, rec, "conn.reconnecting.hint", false, 0}},
      {"lost, home",
       {.State = Connecting, .Health = HealthLost, .Home = true},
       {1, rec, rec, "home.conn.reconnecting.hint", false, 0}},
      {"standby, home",
       {.State = Connecting, .Home = true, .Standby = true},
       {1, rec, rec, "home.conn.standby.hint", false, 0}},
      {"standby",
       {.State = Connecting, .EverConnected = true, .Standby = true},
       {1, rec, rec, "conn.standby.hint", false, 0}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, each
  // with its name.
  for (const auto& c : cases) {
    EXPECT_EQ(DeriveScreen(c.in), c.want) << c.name;
  }
}

// The pairs are spelled out here because the table in the implementation has internal linkage; a
// renamed key has to be changed in both places.
TEST(DeriveScreen, HomeKeyMapsOnlyItsFourKeys) {
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"conn.reconnecting.hint", "home.conn.reconnecting.hint"},
      {"conn.standby.hint", "home.conn.standby.hint"},
      {"error.serverUnavailable", "home.error.unavailable"},
      {"ks.dropped.notice", "home.ks.dropped.notice"},
  };
  // Each key is tried with both values of `home`, as the mapping must leave it alone for other
  // profiles.
  for (const auto& [key, home] : pairs) {
    EXPECT_EQ(HomeKey(key, true), home);
    EXPECT_EQ(HomeKey(key, false), key);
  }
  // A key without a home variant comes back unchanged. The empty key matters too, because
  // DeriveScreen passes its hint through HomeKey even when there is none.
  EXPECT_EQ(HomeKey("conn.failed", true), "conn.failed");
  EXPECT_EQ(HomeKey("", true), "");
}

// These keys become the hint of the idle screen, where an empty string means that no hint line is
// shown.
TEST(DeriveScreen, FailureKeys) {
  EXPECT_EQ(FailureKey(FailureNone), "");
  EXPECT_EQ(FailureKey(FailureNoInternet), "conn.noInternet.tap");
  EXPECT_EQ(FailureKey(FailureServerUnavailable), "error.serverUnavailable");
  EXPECT_EQ(FailureKey(FailureGeneric), "conn.failed");
  // The value 9 has no case of its own in FailureKey, so this covers the default branch: an
  // unknown failure yields no hint rather than a wrong one.
  EXPECT_EQ(FailureKey(static_cast<ConnectFailure>(9)), "");
}

}  // namespace
}  // namespace quarn::vpn
