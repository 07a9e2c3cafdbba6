#include <glib.h>

#include <chrono>

#include "ui/connect.hpp"
#include "ui/handlers.hpp"
#include "vpn/signal_teardown.hpp"

namespace quarn::ui {
namespace {

constexpr auto kSignalGrace = std::chrono::seconds(15);

gboolean quitIdle(gpointer app) {
  g_application_quit(G_APPLICATION(app));
  return G_SOURCE_REMOVE;
}

}  // namespace

void Activate(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
              std::shared_ptr<session::Store> store) {
  if (ConnectWindow* window = LiveWindow()) {
    window->Raise();
    return;
  }
  Launch(app, std::move(settings), std::move(store));
}

void Shutdown() {
  if (LiveWindow() == nullptr) return;
  DropLiveWindow();
}

void InstallSignalTeardown(const Glib::RefPtr<Gtk::Application>& app) {
  // A plain GObject reference, not a sigc++ slot: the quit runs on the signal task.
  GApplication* gapp = G_APPLICATION(g_object_ref(app->gobj()));
  vpn::TeardownOnSignal(
      [gapp] {
        g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, quitIdle, g_object_ref(gapp), g_object_unref);
      },
      kSignalGrace);
}

}  // namespace quarn::ui
