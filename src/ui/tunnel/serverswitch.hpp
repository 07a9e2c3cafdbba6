#pragma once
// Switching servers while a tunnel runs: the old tunnel goes down (its kill-switch block
// kept when both profiles want one), the wait sees it down, the target starts through the
// ordinary connect flow. Any newer user action (the road counts them) ends a waiting switch.
// GTK thread.
#include <string>

#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/scoped_connection.hpp"
#include "ui/base/serverswitch_record.hpp"

namespace quarn::ui {

class KillSwitchSetting;
class ReclaimFlow;

class ServerSwitch {
 public:
  ServerSwitch(WindowHost& host, WindowOwners own, ConnectRoad& road,
               KillSwitchSetting& kill_switch, ReclaimFlow& reclaim);
  ServerSwitch(const ServerSwitch&) = delete;
  ServerSwitch& operator=(const ServerSwitch&) = delete;

  // Whether a switch is under way: its wait is the newest action's, or its teardown runs.
  bool inProgress() const;
  // The target's own start takes over the block the switch held.
  void targetStarts();
  bool replacesRunningTunnel(const std::string& id, bool switching) const;
  void switchServer(const std::string& id, bool switching);
  void waitSwitchDown();
  void switchFailed(bool tell);
  void releaseSwitchBlock();
  // Keeps the held block while the start with generation `start` is on its way.
  void watchSwitchBlock(int start);

  const SwitchState& state() const { return switch_; }

 private:
  WindowHost& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  KillSwitchSetting& killSwitch_;
  ReclaimFlow& reclaim_;
  SwitchState switch_;
  Liveness switchWord_;                // the user's word the switch began under
  ScopedConnection switchWait_;        // the one wait for a switched-off tunnel
  ScopedConnection switchBlockWatch_;  // the one watch over a held block
};

}  // namespace quarn::ui
