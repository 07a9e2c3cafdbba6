/*
 * Carries the window through the start and end of the process: activation, shutdown, termination
 * signals, a tunnel already running at start, connect on launch and the update check. Shutdown and
 * adoption both ask the engine what exists, since a tunnel can outlive the process that started
 * it. Adoption takes such a tunnel over or tears it down, and during a teardown leftoverDrop_ and
 * launchAfterDrop_ hold back the connect on launch.
 */
#include <glib.h>

#include <chrono>

#include "build_config.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "ui/connect.hpp"
#include "ui/handlers.hpp"
#include "update/check.hpp"
#include "vpn/adopt.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/signal_teardown.hpp"
#include "vpn/xray.hpp"

namespace quarn::ui {
namespace {

constexpr auto kSignalGrace = std::chrono::seconds(15);
constexpr auto kUpdateLimit = std::chrono::seconds(10);

}  // namespace

void Activate(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
              std::shared_ptr<session::Store> store) {
  AssertGtkThread("Activate");
  // A further activation raises the live window; the settings and the store passed in are not used
  // then.
  if (ConnectWindow* window = liveWindow()) {
    window->closeDrawer();
    window->Raise();
    return;
  }
  Launch(app, std::move(settings), std::move(store));
}

void Shutdown() {
  ConnectWindow* window = liveWindow();
  if (window == nullptr) return;
  AssertGtkThread("Shutdown");
  window->shutdownTunnel();
  DropWindows();
}

void ConnectWindow::shutdownTunnel() {
  // With no tunnel found and the engine down there is nothing to disconnect, but a kill switch
  // block can be left without its tunnel, so it is still recovered.
  if (!tunnel_->Existing().running && tunnel_->State() == vpn::Disconnected) {
    if (Status st = vpn::RecoverKillSwitch(); !st) core::Logf("[quarn] {}", st.error().Text());
    return;
  }
  endGrantAtShutdown();
  if (Status st = tunnel_->Disconnect(); !st) {
    core::Logf("[quarn] teardown at shutdown: {}", st.error().Text());
    (void)vpn::TearDownNow();
  }
}

void InstallSignalTeardown(const Glib::RefPtr<Gtk::Application>& app) {
  // A plain GObject reference, not a sigc++ slot: the quit is asked on the signal task
  // and runs on the GTK thread.
  std::shared_ptr<GApplication> held(G_APPLICATION(g_object_ref(app->gobj())), g_object_unref);
  vpn::TeardownOnSignal([held] { PostIdle(held, [held] { g_application_quit(held.get()); }); },
                        kSignalGrace);
}

void ConnectWindow::adoptOrDropExisting() {
  AssertGtkThread("adoptOrDropExisting");
  // Static, so adoption is tried once per process and not once per window.
  static bool adoptDone = false;
  if (adoptDone) return;
  adoptDone = true;
  vpn::ExistingTunnel found = tunnel_->Existing();
  if (!found.running) {
    if (Status st = vpn::RecoverKillSwitch(); !st) core::Logf("[quarn] {}", st.error().Text());
    applyConnectStyle(tunnel_->State());
    return;
  }
  // Selects the tunnel and saves it as the last selected only when the list shows it; a hidden one
  // is adopted without changing the choice. The reload happens either way.
  auto selectVisible = [this](const tunnels::SavedTunnel& t) {
    for (const auto& v : visibleTunnels()) {
      if (v.ID != t.ID) continue;
      selectedID_ = t.ID;
      store_->SetLastSelected(t.ID);
    }
    reload();
  };
  std::optional<tunnels::SavedTunnel> xray;
  // Xray is tried first. An id that the store does not know leaves `xray` empty, and the choice
  // falls through to the other branches.
  if (std::string id = vpn::XrayExistingTunnel(); !id.empty()) xray = store_->Get(id);
  if (xray) {
    core::Logf("[quarn] adopting the running connection \"{}\" (last method)", xray->Label);
    selectVisible(*xray);
    connPortal_.reset();
    connTunnel_ = *xray;
    xrayAdopted();
    tunnel_->SetDataProbe(dataProbeURLsFor(std::nullopt, *xray));
    tunnel_->Adopt({}, killSwitchFor(*xray));
  } else if (std::optional<tunnels::SavedTunnel> running = store_->EntryRunning(found.conf)) {
    core::Logf("[quarn] adopting the running tunnel \"{}\"", running->Label);
    selectVisible(*running);
    ProbePlan plan = probesFor(*running);
    tunnels::SavedTunnel copy = *running;
    // The running configuration replaces the stored one in the copy alone, so the data probe and
    // the kill switch follow what the tunnel uses while the store keeps its entry. An empty answer
    // keeps the stored text.
    if (std::string conf = vpn::RunningConf(found.conf); !conf.empty()) copy.Conf = conf;
    connPortal_ = plan.portal;
    connTunnel_ = copy;
    tunnel_->SetDataProbe(dataProbeURLsFor(plan.portal, copy));
    tunnel_->Adopt(plan.probes, killSwitchFor(copy));
  } else {
    core::Logf("[quarn] tearing down a tunnel left by an earlier run");
    // Nothing may bring a tunnel up through this engine before the teardown is over: the
    // connect button waits as during any teardown, the connect on launch until it ends.
    ending_ = true;
    leftoverDrop_ = true;
    // Taken here on the GTK thread; the completion posts back with it, so the window's fields are
    // changed on that thread only.
    Liveness a = alive();
    tunnel_->StartDropExisting([this, a](Status st) {
      if (!st) core::Logf("[quarn] leftover tunnel: {}", st.error().Text());
      PostIdle(a, [this] {
        ending_ = false;
        leftoverDrop_ = false;
        applyConnectStyle(tunnel_->State());
        if (launchAfterDrop_) {
          launchAfterDrop_ = false;
          connectOnLaunchNow();
        }
      });
    });
    // Nothing was adopted, so the stale guard and the repaint below are skipped.
    return;
  }
  armConsumerStaleGuard();
  refreshUi();
  updateTray(tunnel_->State());
}

void ConnectWindow::maybeConnectOnLaunch() {
  AssertGtkThread("maybeConnectOnLaunch");
  if (!config::LoadSettings().ConnectOnLaunch) return;
  PostIdle(alive(), [this] {
    // Read when the idle callback runs, not when it is posted, so a teardown begun in between is
    // seen. Its completion then makes the connect.
    if (leftoverDrop_) {
      launchAfterDrop_ = true;
      return;
    }
    connectOnLaunchNow();
  });
}

void ConnectWindow::connectOnLaunchNow() {
  if (selected() && tunnel_->State() == vpn::Disconnected) onConnect();
}

void ConnectWindow::checkForUpdate() {
  AssertGtkThread("checkForUpdate");
  RunTask<update::Info>(
      alive(),
      []() -> Result<update::Info> {
        std::optional<update::Info> info =
            update::Check(Context::Background().WithTimeout(kUpdateLimit), update::DescriptionURL(),
                          build::kVersion);
        // Having no update becomes an error, so the handler treats it like a failed check and
        // shows nothing.
        if (!info) return Fail(Error("update: none"));
        return *info;
      },
      [this](Result<update::Info> info) {
        if (!info) return;
        updateURL_ = info->URL;
        if (update_ != nullptr) update_->set_visible(true);
      });
}
void ConnectWindow::loadStayPref() {}
Gtk::Widget* ConnectWindow::buildStayRow() { return nullptr; }
void ConnectWindow::showStayDialog() {}
// The stay dialog comes with the gateway screens.
void ConnectWindow::closeStayDialog() {}

}  // namespace quarn::ui
