/*
 * Replaces a running or starting tunnel with another saved one: the old tunnel goes down first,
 * and the target connects only once the engine is down and the road's gate is open. switchServer
 * notes the target and starts the teardown, waitSwitchDown polls until it can connect or must give
 * up, and switchFailed puts the window back. They share switch_, whose switchActive holds the
 * number of the user action behind the switch, so that a newer action can overtake it. If the kill
 * switch's block is kept across the gap, watchSwitchBlock follows it until the target takes it
 * over or it is released.
 */
#include <glibmm/main.h>

#include "core/log.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/window/deps.hpp"
#include "ui/window/host.hpp"
#include "ui/window/killswitchsetting.hpp"
#include "ui/window/serverswitch.hpp"
#include "vpn/decide.hpp"

namespace quarn::ui {
namespace {

constexpr int kSwitchTickMs = 100;
// Counted from the end of the teardown, not from the user's pick. The log line on giving up spells
// out 5s, so the two change together.
constexpr auto kSwitchWaitLimit = std::chrono::seconds(5);
constexpr int kBlockWatchTickMs = 250;

vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

}  // namespace

ServerSwitch::ServerSwitch(WindowHost& host) : host_(host) {}

bool ServerSwitch::inProgress() const { return switchInProgress(switch_, host_.road().actions()); }

// Drops only the note that the switch holds the block and leaves the engine alone: from here the
// block is the target's, and releaseSwitchBlock does nothing.
void ServerSwitch::targetStarts() { switch_.switchHeldBlock = false; }

// A waiting start or a reclaim is passed along with the engine's state, because the engine alone
// may not show it. With no tunnel running, the running ID is empty.
bool ServerSwitch::replacesRunningTunnel(const std::string& id, bool switching) const {
  return vpn::ReplacesRunningTunnel({id, switching, host_.engine()->State(),
                                     host_.road().waiting() || host_.reclaim().reclaiming(),
                                     host_.road().running() ? host_.road().running()->ID : "",
                                     host_.selectedID()});
}

// With `switching` set, a teardown is already under way and only the target and the action number
// change. Example: on the way from A to B the user picks C; switchTarget becomes C, no second
// teardown starts, and the next tick of the wait reads C.
void ServerSwitch::switchServer(const std::string& id, bool switching) {
  AssertGtkThread("switchServer");
  // Counted before the lookup, so even a pick whose profile is gone is a newer user action.
  const int gen = host_.road().userAction();
  std::optional<tunnels::SavedTunnel> target = host_.store()->Get(id);
  if (!target) {
    host_.showInPicker(host_.selectedID());
    return;
  }
  switch_.switchActive = gen;
  switch_.switchTarget = target->ID;
  // The start under way, or its wait, is the old one's: the teardown ends it.
  host_.road().abandon();
  host_.showInPicker(target->ID);
  // The switch under way reads its target afresh at every tick.
  if (switching) return;
  switchWait_ = {};

  // Worked out before the teardown, while running() still names the old tunnel. With none running,
  // the first value is false.
  const bool keep = vpn::KeepBlockAcrossSwitch(
      {host_.road().running() && host_.killSwitchSetting().killSwitchFor(*host_.road().running()),
       host_.killSwitchSetting().killSwitchFor(*target), host_.road().hasPortal()});
  switch_.switchDownInFlight = true;
  // A tunnel with a portal ends through the user's own disconnect, which answers with one of two
  // callbacks; `keep` plays no part here. The second one fails the switch without a message.
  if (host_.road().portal()) {
    host_.userDisconnectOr(
        [this] {
          switch_.switchDownInFlight = false;
          waitSwitchDown();
        },
        [this] {
          switch_.switchDownInFlight = false;
          switchFailed(false);
        });
    return;
  }
  host_.reclaim().cancelReclaim();
  // Set only on the road that really calls DisconnectKeepingBlock, so the flag does not claim a
  // block for a portal's disconnect.
  if (keep) switch_.switchHeldBlock = true;
  host_.road().beginTeardown();
  RunTask<void>(
      host_.alive(),
      [engine = host_.engine(), keep] {
        return keep ? engine->DisconnectKeepingBlock() : engine->Disconnect();
      },
      [this](Status st) {
        // The start the teardown cancelled comes back before the target's may begin.
        host_.road().afterOps([this, st] {
          host_.road().endTeardown();
          switch_.switchDownInFlight = false;
          host_.stopMfa();
          if (st) {
            waitSwitchDown();
            return;
          }
          core::Logf("[quarn] switch: disconnect failed: {}", st.error().Text());
          switchFailed(true);
        });
      });
}

void ServerSwitch::waitSwitchDown() {
  AssertGtkThread("waitSwitchDown");
  const vpn::TimePoint deadline = now() + kSwitchWaitLimit;
  switchWait_ = WindowTimers().Every(
      [this, deadline] {
        // Number and target are read at each tick and not captured, so a later pick redirects this
        // same wait.
        const int gen = switch_.switchActive;
        const bool down = host_.engine()->State() == vpn::Disconnected && host_.road().gateOpen();
        if (switchWaitGoesOn(gen, host_.road().actions(), down, now() >= deadline)) return true;
        std::optional<tunnels::SavedTunnel> target =
            switch_.switchTarget.empty() ? std::nullopt : host_.store()->Get(switch_.switchTarget);
        // Cleared before the outcome is acted on, so the calls below do not find the finished
        // switch still noted. The local gen and target carry what is still needed.
        switch_.switchActive = 0;
        switch_.switchTarget.clear();
        const vpn::SwitchStep step = vpn::SwitchAfterWait(
            {static_cast<uint64_t>(gen), static_cast<uint64_t>(host_.road().actions()), down,
             target.has_value()});
        const SwitchFinish f =
            switchFinishFor(step, target && host_.killSwitchSetting().killSwitchFor(*target));
        // Goes before the connect, because it may call Disconnect on the engine and must not meet
        // the new start.
        if (f.release) releaseSwitchBlock();
        if (f.connect) {
          // connectFlow takes no profile, so the target is selected first. The generation is read
          // after it, to watch the start it began.
          host_.selectTunnel(target->ID);
          host_.connectFlow();
          watchSwitchBlock(host_.road().generation());
        }
        if (f.tell) core::Logf("[quarn] switch: the tunnel was still up after 5s; not switching");
        if (f.restyle) host_.applyConnectStyle(host_.engine()->State());
        if (f.pickerBack) host_.showInPicker(host_.selectedID());
        if (f.tell)
          host_.showMessage(host_.tr().T("conn.disconnectFailed"), "", host_.tr().T("mfa.ok"));
        if (f.reload) host_.reload();
        return false;
      },
      kSwitchTickMs);
}

// The picker already shows the target, but the selection moves only when the switch succeeds, so
// selectedID() still names the profile to go back to.
void ServerSwitch::switchFailed(bool tell) {
  AssertGtkThread("switchFailed");
  switch_.switchActive = 0;
  switch_.switchTarget.clear();
  releaseSwitchBlock();
  host_.applyConnectStyle(host_.engine()->State());
  host_.showInPicker(host_.selectedID());
  if (tell) host_.showMessage(host_.tr().T("conn.disconnectFailed"), "", host_.tr().T("mfa.ok"));
}

void ServerSwitch::releaseSwitchBlock() {
  AssertGtkThread("releaseSwitchBlock");
  if (!switch_.switchHeldBlock) return;
  switch_.switchHeldBlock = false;
  // A running or starting tunnel's own kill switch governs the block.
  if (host_.engine()->State() != vpn::Disconnected || !host_.road().gateOpen()) return;
  // No tunnel is up at this point; a plain Disconnect, unlike DisconnectKeepingBlock, is called
  // for the block that was left.
  if (Status st = host_.engine()->Disconnect(); !st)
    core::Logf("[quarn] switch: {}", st.error().Text());
  host_.applyConnectStyle(host_.engine()->State());
}

void ServerSwitch::watchSwitchBlock(int start) {
  if (!switch_.switchHeldBlock) return;
  // Every road to the target's connect (a check, a refetch, an Xray request) runs under
  // the start the switch began: the block stays while that start is on its way.
  switchBlockWatch_ = WindowTimers().Every(
      [this, start] {
        // Handover only drops the flag, leaving the block in place for the target. Release is for
        // a start that ended without taking it over, for instance when a check before the connect
        // failed.
        switch (blockWatchStep(switch_.switchHeldBlock, host_.engine()->State(),
                               host_.road().current(start), host_.startOnItsWay())) {
          case BlockWatch::Stop:
            return false;
          case BlockWatch::Handover:
            switch_.switchHeldBlock = false;
            return false;
          case BlockWatch::Keep:
            return true;
          case BlockWatch::Release:
            releaseSwitchBlock();
            return false;
        }
        return false;
      },
      kBlockWatchTickMs);
}

}  // namespace quarn::ui
