#include <gtkmm/linkbutton.h>

#include "build_config.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/connectflow.hpp"
#include "update/check.hpp"
#include "vpn/adopt.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/signal_teardown.hpp"
#include "vpn/xray.hpp"

namespace quarn::ui {
namespace {

constexpr auto kUpdateLimit = std::chrono::seconds(10);
// How long the background tasks have to end once their contexts are cancelled.
constexpr auto kDrainLimit = std::chrono::seconds(5);

}  // namespace

void ConnectWindow::adoptOrDropExisting() {
  AssertGtkThread("adoptOrDropExisting");
  static bool adoptDone = false;
  if (adoptDone) return;
  adoptDone = true;
  vpn::ExistingTunnel found = tunnel_->Existing();
  if (!found.running) {
    if (Status st = vpn::RecoverKillSwitch(); !st) core::Logf("[quarn] {}", st.error().Text());
    applyConnectStyle(tunnel_->State());
    return;
  }
  auto selectVisible = [this](const tunnels::SavedTunnel& t) {
    for (const auto& v : visibleTunnels()) {
      if (v.ID != t.ID) continue;
      selectedID_ = t.ID;
      store_->SetLastSelected(t.ID);
    }
    reload();
  };
  // A block the adoption could not install turns the setting off, as a failed toggle does,
  // so the row says what the engine holds. A tunnel gone before the adoption took nothing
  // over and keeps the setting.
  auto adopt = [this](const std::vector<std::string>& probes, const tunnels::SavedTunnel& t) {
    const bool killSwitch = killSwitch_->killSwitchFor(t);
    tunnel_->Adopt(probes, killSwitch);
    if (killSwitch && tunnel_->State() != vpn::Disconnected && !tunnel_->KillSwitchHeld()) {
      killSwitch_->forgetKillSwitch(t.ID);
    }
  };
  std::optional<tunnels::SavedTunnel> xray;
  if (std::string id = vpn::XrayExistingTunnel(); !id.empty()) xray = store_->Get(id);
  if (xray) {
    core::Logf("[quarn] adopting the running connection \"{}\" (last method)", xray->Label);
    selectVisible(*xray);
    road_.setRunning(*xray, std::nullopt);
    xray_->xrayAdopted();
    tunnel_->SetDataProbe(configRefresh_->dataProbeURLsFor(std::nullopt, *xray));
    adopt({}, *xray);
  } else if (std::optional<tunnels::SavedTunnel> running = store_->EntryRunning(found.conf)) {
    core::Logf("[quarn] adopting the running tunnel \"{}\"", running->Label);
    selectVisible(*running);
    ProbePlan plan = control_->probesFor(*running);
    tunnels::SavedTunnel copy = *running;
    if (std::string conf = vpn::RunningConf(found.conf); !conf.empty()) copy.Conf = conf;
    road_.setRunning(copy, plan.portal);
    tunnel_->SetDataProbe(configRefresh_->dataProbeURLsFor(plan.portal, copy));
    adopt(plan.probes, copy);
  } else {
    core::Logf("[quarn] tearing down a tunnel left by an earlier run");
    // Nothing may bring a tunnel up through this engine before the teardown is over: the
    // connect button waits as during any teardown, the connect on launch until it ends.
    road_.beginLeftoverDrop();
    Liveness a = alive();
    tunnel_->StartDropExisting([this, a](Status st) {
      if (!st) core::Logf("[quarn] leftover tunnel: {}", st.error().Text());
      PostIdle(a, [this] {
        const std::optional<Liveness> launch = road_.endLeftoverDrop();
        applyConnectStyle(tunnel_->State());
        if (launch) connectOnLaunchNow(*launch);
        // A change held meanwhile follows, after the connect on launch when one began.
        road_.runIfClear();
      });
    });
    return;
  }
  control_->armConsumerStaleGuard();
  refreshUi();
  tray_->update(tunnel_->State());
}

void ConnectWindow::maybeConnectOnLaunch() {
  AssertGtkThread("maybeConnectOnLaunch");
  if (!config::LoadSettings().ConnectOnLaunch) return;
  // A pick, a sign-out or an environment switch before it runs makes it the user's no more.
  PostIdle(alive(), [this, word = road_.word()] {
    if (road_.leftoverDrop()) {
      road_.holdLaunch(word);
      return;
    }
    connectOnLaunchNow(word);
  });
}

void ConnectWindow::connectOnLaunchNow(const Liveness& word) {
  if (!ConnectRoad::holds(word)) return;
  // A start made for the user, not a press: a sync begun before it still moves its
  // tunnel onto a moved server.
  if (selected() && tunnel_->State() == vpn::Disconnected) control_->connectFlow();
}

void ConnectWindow::checkForUpdate() {
  AssertGtkThread("checkForUpdate");
  RunTask<update::Info>(
      alive(),
      []() -> Result<update::Info> {
        std::optional<update::Info> info = update::Check(TaskContext().WithTimeout(kUpdateLimit),
                                                         update::DescriptionURL(), build::kVersion);
        if (!info) return Fail(Error("update: none"));
        return *info;
      },
      [this](Result<update::Info> info) {
        if (!info) return;
        updateURL_ = info->URL;
        if (update_ != nullptr) update_->set_visible(true);
      });
}

void ConnectWindow::shutdownTunnel() {
  if (!tunnel_->Existing().running && tunnel_->State() == vpn::Disconnected && !road_.inFlight()) {
    if (Status st = vpn::RecoverKillSwitch(); !st) core::Logf("[quarn] {}", st.error().Text());
    drainAtShutdown();
    return;
  }
  mfaController_->endGrantAtShutdown();
  // The engine's teardown cancels a start still running (a privilege prompt among them).
  if (Status st = tunnel_->Disconnect(); !st) {
    core::Logf("[quarn] teardown at shutdown: {}", st.error().Text());
    (void)vpn::TearDownNow();  // the last try at quit: nothing is left to tell
  }
  drainAtShutdown();
  // A reclaim or activation that was switching may have brought a tunnel back meanwhile.
  if (tunnel_->State() != vpn::Disconnected) {
    if (Status st = tunnel_->Disconnect(); !st)
      (void)vpn::TearDownNow();  // the last try at quit: nothing is left to tell
  }
}

void ConnectWindow::drainAtShutdown() {
  if (!DrainTasks(kDrainLimit)) {
    core::Logf("[quarn] shutdown: {} background tasks still running", RunningTasks());
  }
}

}  // namespace quarn::ui
