#include "ui/connect.hpp"

namespace quarn::ui {
namespace {

// Owned here rather than by GTK so it is destroyed on the GTK thread at shutdown.
std::unique_ptr<ConnectWindow>& live() {
  static std::unique_ptr<ConnectWindow> window;
  return window;
}

}  // namespace

ConnectWindow::ConnectWindow(config::Config settings, std::shared_ptr<session::Store> store)
    : settings_(std::move(settings)), store_(std::move(store)), placeholder_("Quarn") {
  set_title("Quarn");
  set_default_size(420, 640);
  // Closing only hides the window; the application keeps running.
  set_hide_on_close(true);
  set_child(placeholder_);
}

void ConnectWindow::Raise() {
  set_visible(true);
  present();
}

ConnectWindow* LiveWindow() { return live().get(); }

ConnectWindow& Launch(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
                      std::shared_ptr<session::Store> store) {
  auto window = std::make_unique<ConnectWindow>(std::move(settings), std::move(store));
  app->add_window(*window);
  live() = std::move(window);
  live()->Raise();
  return *live();
}

void DropLiveWindow() { live().reset(); }

}  // namespace quarn::ui
