#pragma once
// The application's handlers, connected by the process entry. All run on the GTK main
// thread except where said.
#include <memory>
#include <vector>

#include <giomm/file.h>
#include <gtkmm/application.h>

#include "config/service_config.hpp"
#include "session/store.hpp"

namespace quarn::ui {

// "activate": raises the live main window, or builds, records and presents a new one.
void Activate(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
              std::shared_ptr<session::Store> store);

// "open": builds or raises the main window, then imports the given profile files.
void OpenConfigFiles(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
                     std::shared_ptr<session::Store> store,
                     const std::vector<Glib::RefPtr<Gio::File>>& files);

// "shutdown": runs once when the application quits; nothing without a live window.
void Shutdown();

// Installs the signal teardown with a 15 s grace; its quit posts the application's
// quit to the GTK main loop as an idle callback.
void InstallSignalTeardown(const Glib::RefPtr<Gtk::Application>& app);

}  // namespace quarn::ui
