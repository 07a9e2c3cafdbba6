// Switching servers while a tunnel runs: the old tunnel goes down (its kill-switch block
// kept when both profiles want one), the wait sees it down, the target starts through the
// ordinary connect flow. Any newer user action raises switchGen and ends a waiting switch.
#include <glibmm/main.h>

#include "core/log.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/servercard.hpp"
#include "vpn/decide.hpp"

namespace quarn::ui {
namespace {

constexpr int kSwitchTickMs = 100;
constexpr auto kSwitchWaitLimit = std::chrono::seconds(5);
constexpr int kBlockWatchTickMs = 250;

vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

}  // namespace

bool ConnectWindow::replacesRunningTunnel(const std::string& id, bool switching) const {
  return vpn::ReplacesRunningTunnel({id, switching, tunnel_->State(), pendingStart_ || reclaiming(),
                                     connTunnel_ ? connTunnel_->ID : "", selectedID_});
}

void ConnectWindow::switchServer(const std::string& id, bool switching) {
  AssertGtkThread("switchServer");
  const int gen = ++switch_.switchGen;
  std::optional<tunnels::SavedTunnel> target = store_->Get(id);
  if (!target) {
    showInPicker(selectedID_);
    return;
  }
  switch_.switchActive = gen;
  switch_.switchTarget = target->ID;
  // The start under way, or its wait, is the old one's: the teardown ends it.
  abandonStart();
  showInPicker(target->ID);
  // The switch under way reads its target afresh at every tick.
  if (switching) return;
  switchWait_ = {};

  const bool keep = vpn::KeepBlockAcrossSwitch({connTunnel_ && killSwitchFor(*connTunnel_),
                                                killSwitchFor(*target), connPortal_.has_value()});
  switch_.switchDownInFlight = true;
  if (connPortal_) {
    userDisconnectOr(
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
  cancelReclaim();
  if (keep) switch_.switchHeldBlock = true;
  ending_ = true;
  RunTask<void>(
      alive(),
      [engine = tunnel_, keep] {
        return keep ? engine->DisconnectKeepingBlock() : engine->Disconnect();
      },
      [this](Status st) {
        // The start the teardown cancelled comes back before the target's may begin.
        afterOps([this, st] {
          ending_ = false;
          switch_.switchDownInFlight = false;
          stopMfa();
          if (st) {
            waitSwitchDown();
            return;
          }
          core::Logf("[quarn] switch: disconnect failed: {}", st.error().Text());
          switchFailed(true);
        });
      });
}

void ConnectWindow::waitSwitchDown() {
  AssertGtkThread("waitSwitchDown");
  const vpn::TimePoint deadline = now() + kSwitchWaitLimit;
  switchWait_ = Glib::signal_timeout().connect(
      [this, deadline] {
        const int gen = switch_.switchActive;
        const bool down = tunnel_->State() == vpn::Disconnected && startGateOpen();
        if (switchWaitGoesOn(gen, switch_.switchGen, down, now() >= deadline)) return true;
        std::optional<tunnels::SavedTunnel> target =
            switch_.switchTarget.empty() ? std::nullopt : store_->Get(switch_.switchTarget);
        switch_.switchActive = 0;
        switch_.switchTarget.clear();
        const vpn::SwitchStep step = vpn::SwitchAfterWait({static_cast<uint64_t>(gen),
                                                           static_cast<uint64_t>(switch_.switchGen),
                                                           down, target.has_value()});
        const SwitchFinish f = switchFinishFor(step, target && killSwitchFor(*target));
        if (f.release) releaseSwitchBlock();
        if (f.connect) {
          selectTunnel(target->ID);
          connectFlow();
          watchSwitchBlock(start_.Value());
        }
        if (f.tell) core::Logf("[quarn] switch: the tunnel was still up after 5s; not switching");
        if (f.restyle) applyConnectStyle(tunnel_->State());
        if (f.pickerBack) showInPicker(selectedID_);
        if (f.tell) showMessage(tr_.T("conn.disconnectFailed"), "", tr_.T("mfa.ok"));
        if (f.reload) reload();
        return false;
      },
      kSwitchTickMs);
}

void ConnectWindow::switchFailed(bool tell) {
  AssertGtkThread("switchFailed");
  switch_.switchActive = 0;
  switch_.switchTarget.clear();
  releaseSwitchBlock();
  applyConnectStyle(tunnel_->State());
  showInPicker(selectedID_);
  if (tell) showMessage(tr_.T("conn.disconnectFailed"), "", tr_.T("mfa.ok"));
}

void ConnectWindow::releaseSwitchBlock() {
  AssertGtkThread("releaseSwitchBlock");
  if (!switch_.switchHeldBlock) return;
  switch_.switchHeldBlock = false;
  // A running or starting tunnel's own kill switch governs the block.
  if (tunnel_->State() != vpn::Disconnected || !startGateOpen()) return;
  if (Status st = tunnel_->Disconnect(); !st) core::Logf("[quarn] switch: {}", st.error().Text());
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::watchSwitchBlock(int start) {
  if (!switch_.switchHeldBlock) return;
  // Every road to the target's connect (a check, a refetch, an Xray request) runs under
  // the start the switch began: the block stays while that start is on its way.
  switchBlockWatch_ = Glib::signal_timeout().connect(
      [this, start] {
        switch (blockWatchStep(switch_.switchHeldBlock, tunnel_->State(), start_.Current(start),
                               startOnItsWay())) {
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

void ConnectWindow::selectTunnel(const std::string& id) {
  selectedID_ = id;
  store_->SetLastSelected(id);
  // The lines spoke of the profile picked before.
  home_.failure.reset();
  home_.blocked.reset();
  reload();
}

void ConnectWindow::showInPicker(const std::string& id) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].ID != id) continue;
    serverCard_->SelectRow(i);
    return;
  }
}

}  // namespace quarn::ui
