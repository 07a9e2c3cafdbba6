#include "ui/window/handlers.hpp"

#include <glib.h>

#include <chrono>

#include <gdkmm/display.h>
#include <gtkmm/window.h>

#include "ui/window/connect.hpp"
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
  // The teardown may wait on this thread for a start's privilege prompt, and nothing draws
  // meanwhile: no window of ours stays on screen, frozen, while it does.
  for (Gtk::Window* w : Gtk::Window::list_toplevels()) w->set_visible(false);
  window->get_display()->flush();
  window->shutdownTunnel();
  DropWindows();
}

void InstallSignalTeardown(const Glib::RefPtr<Gtk::Application>& app) {
  // A plain GObject reference, not a sigc++ slot: the quit is asked on the signal task
  // and runs on the GTK thread.
  std::shared_ptr<GApplication> held(G_APPLICATION(g_object_ref(app->gobj())), g_object_unref);
  vpn::TeardownOnSignal([held] { PostIdle(held, [held] { g_application_quit(held.get()); }); },
                        kSignalGrace);
}

}  // namespace quarn::ui
