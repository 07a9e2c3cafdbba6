#include "ui/connect.hpp"
#include "ui/handlers.hpp"

namespace quarn::ui {

void OpenConfigFiles(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
                     std::shared_ptr<session::Store> store,
                     const std::vector<Glib::RefPtr<Gio::File>>& files) {
  ConnectWindow* window = LiveWindow();
  if (window == nullptr) {
    window = &Launch(app, std::move(settings), std::move(store));
  } else {
    window->Raise();
  }
  // Importing the files comes with the profile store and the window's import notice.
  (void)files;
}

}  // namespace quarn::ui
