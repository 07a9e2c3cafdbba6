#include <glib.h>

#include <chrono>

#include "core/log.hpp"
#include "ui/connect.hpp"
#include "ui/handlers.hpp"
#include "vpn/adopt.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/signal_teardown.hpp"

namespace quarn::ui {
namespace {

constexpr auto kSignalGrace = std::chrono::seconds(15);

}  // namespace

void Activate(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
              std::shared_ptr<session::Store> store) {
  AssertGtkThread("Activate");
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

// Start-up adoption, connect on launch and the update check come with the start-up
// screen; the stay-connected preference with the gateway screens.
void ConnectWindow::adoptOrDropExisting() {}
void ConnectWindow::maybeConnectOnLaunch() {}
void ConnectWindow::checkForUpdate() {}
void ConnectWindow::loadStayPref() {}
Gtk::Widget* ConnectWindow::buildStayRow() { return nullptr; }
void ConnectWindow::showStayDialog() {}

}  // namespace quarn::ui
