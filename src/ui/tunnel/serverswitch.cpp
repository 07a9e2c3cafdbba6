#include <glibmm/main.h>

#include "core/log.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/serverswitch.hpp"
#include "vpn/decide.hpp"

namespace quarn::ui {
namespace {

constexpr int kSwitchTickMs = 100;
constexpr auto kSwitchWaitLimit = std::chrono::seconds(5);
constexpr int kBlockWatchTickMs = 250;

vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

}  // namespace

ServerSwitch::ServerSwitch(WindowHost& host, WindowOwners own, ConnectRoad& road,
                           KillSwitchSetting& kill_switch, ReclaimFlow& reclaim)
    : host_(host), own_(std::move(own)), road_(road), killSwitch_(kill_switch), reclaim_(reclaim) {}

bool ServerSwitch::inProgress() const { return switchInProgress(switch_, road_.actions()); }

void ServerSwitch::targetStarts() { switch_.switchHeldBlock = false; }

bool ServerSwitch::replacesRunningTunnel(const std::string& id, bool switching) const {
  return vpn::ReplacesRunningTunnel(
      {id, switching, own_.engine->State(), road_.waiting() || reclaim_.reclaiming(),
       road_.running() ? road_.running()->ID : "", host_.selectedID()});
}

void ServerSwitch::switchServer(const std::string& id, bool switching) {
  AssertGtkThread("switchServer");
  const int gen = road_.userAction();
  std::optional<tunnels::SavedTunnel> target = own_.store->Get(id);
  if (!target) {
    host_.showInPicker(host_.selectedID());
    return;
  }
  switch_.switchActive = gen;
  switch_.switchTarget = target->ID;
  // The start under way, or its wait, is the old one's: the teardown ends it.
  road_.abandon();
  // The word the ending of the old start left: the target follows it.
  switchWord_ = road_.word();
  host_.showInPicker(target->ID);
  // The switch under way reads its target afresh at every tick.
  if (switching) return;
  switchWait_ = {};

  const bool keep =
      vpn::KeepBlockAcrossSwitch({road_.running() && killSwitch_.killSwitchFor(*road_.running()),
                                  killSwitch_.killSwitchFor(*target), road_.hasPortal()});
  switch_.switchDownInFlight = true;
  if (road_.portal()) {
    own_.tunnel.disconnect(
        true,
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
  if (keep) switch_.switchHeldBlock = true;
  own_.tunnel.endForSwitch(keep, [this](Status st) {
    switch_.switchDownInFlight = false;
    own_.tunnel.stopMfa();
    if (st) {
      waitSwitchDown();
      return;
    }
    core::Logf("[quarn] switch: disconnect failed: {}", st.error().Text());
    switchFailed(true);
  });
}

void ServerSwitch::waitSwitchDown() {
  AssertGtkThread("waitSwitchDown");
  const vpn::TimePoint deadline = now() + kSwitchWaitLimit;
  switchWait_ = WindowTimers().Every(
      [this, deadline] {
        const int gen = switch_.switchActive;
        const bool down = own_.engine->State() == vpn::Disconnected && road_.gateOpen();
        // A sign-out, another environment or a deletion spoke after the pick.
        const bool spoken = !ConnectRoad::holds(switchWord_);
        if (!spoken && switchWaitGoesOn(gen, road_.actions(), down, now() >= deadline)) return true;
        std::optional<tunnels::SavedTunnel> target =
            switch_.switchTarget.empty() ? std::nullopt : own_.store->Get(switch_.switchTarget);
        switch_.switchActive = 0;
        switch_.switchTarget.clear();
        const vpn::SwitchStep step =
            spoken ? vpn::SwitchSuperseded
                   : vpn::SwitchAfterWait({static_cast<uint64_t>(gen),
                                           static_cast<uint64_t>(road_.actions()), down,
                                           target.has_value()});
        const SwitchFinish f = switchFinishFor(step, target && killSwitch_.killSwitchFor(*target));
        if (f.release) releaseSwitchBlock();
        if (f.connect) {
          // The release may be a teardown of its own: the target starts once it is over,
          // unless a newer action took the switch's place meanwhile; once the account's word
          // ended, nothing starts and the held block goes.
          road_.whenClear(
              [this, action = road_.actionToken(), word = switchWord_, id = target->ID] {
                if (action.expired()) return;
                if (!ConnectRoad::holds(word)) {
                  releaseSwitchBlock();
                  host_.showInPicker(host_.selectedID());
                  return;
                }
                host_.selectTunnel(id);
                own_.tunnel.connectFlow();
                watchSwitchBlock(road_.generation());
              });
        }
        if (f.tell) core::Logf("[quarn] switch: the tunnel was still up after 5s; not switching");
        if (f.restyle) host_.applyConnectStyle(own_.engine->State());
        if (f.pickerBack) host_.showInPicker(host_.selectedID());
        if (f.tell) host_.showMessage(own_.tr.T("conn.disconnectFailed"), "", own_.tr.T("mfa.ok"));
        if (f.reload) host_.reload();
        return false;
      },
      kSwitchTickMs);
}

void ServerSwitch::switchFailed(bool tell) {
  AssertGtkThread("switchFailed");
  switch_.switchActive = 0;
  switch_.switchTarget.clear();
  releaseSwitchBlock();
  host_.applyConnectStyle(own_.engine->State());
  host_.showInPicker(host_.selectedID());
  if (tell) host_.showMessage(own_.tr.T("conn.disconnectFailed"), "", own_.tr.T("mfa.ok"));
}

void ServerSwitch::releaseSwitchBlock() {
  AssertGtkThread("releaseSwitchBlock");
  if (!switch_.switchHeldBlock) return;
  switch_.switchHeldBlock = false;
  // A running or starting tunnel's own kill switch governs the block.
  if (own_.engine->State() != vpn::Disconnected || !road_.gateOpen()) return;
  own_.tunnel.releaseBlock([this](Status st) {
    if (!st) core::Logf("[quarn] switch: {}", st.error().Text());
    host_.applyConnectStyle(own_.engine->State());
  });
  host_.applyConnectStyle(own_.engine->State());
}

void ServerSwitch::watchSwitchBlock(int start) {
  if (!switch_.switchHeldBlock) return;
  // Every road to the target's connect (a check, a refetch, an Xray request) runs under
  // the start the switch began: the block stays while that start is on its way.
  switchBlockWatch_ = WindowTimers().Every(
      [this, start] {
        switch (blockWatchStep(switch_.switchHeldBlock, own_.engine->State(), road_.current(start),
                               own_.tunnel.startOnItsWay())) {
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
