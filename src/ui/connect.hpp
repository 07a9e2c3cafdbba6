#pragma once
// The main window. GTK main thread only.
#include <memory>

#include <gtkmm/applicationwindow.h>
#include <gtkmm/label.h>

#include "config/service_config.hpp"
#include "session/store.hpp"

namespace quarn::ui {

class ConnectWindow : public Gtk::ApplicationWindow {
 public:
  ConnectWindow(config::Config settings, std::shared_ptr<session::Store> store);
  // Shows the window and presents it.
  void Raise();

 private:
  config::Config settings_;
  std::shared_ptr<session::Store> store_;
  Gtk::Label placeholder_;
};

// The live main window, or nullptr.
ConnectWindow* LiveWindow();
// Builds a main window for `app`, records it as the live one and presents it.
ConnectWindow& Launch(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
                      std::shared_ptr<session::Store> store);
// Forgets and destroys the live window (at shutdown).
void DropLiveWindow();

}  // namespace quarn::ui
