#include "ui/connect.hpp"
#include "ui/handlers.hpp"

namespace quarn::ui {

void OpenConfigFiles(const Glib::RefPtr<Gtk::Application>& app, config::Config settings,
                     std::shared_ptr<session::Store> store,
                     const std::vector<Glib::RefPtr<Gio::File>>& files) {
  AssertGtkThread("OpenConfigFiles");
  ConnectWindow* window = liveWindow();
  if (window == nullptr) {
    window = &Launch(app, std::move(settings), std::move(store));
  } else {
    window->Raise();
  }
  std::vector<std::string> paths;
  for (const auto& f : files) {
    if (f) paths.push_back(f->get_path());
  }
  window->importFiles(paths);
}

// Importing files, the file picker, the drop target and the import notice come with the
// profile import screen.
void ConnectWindow::importFiles(const std::vector<std::string>& /*paths*/) {}
void ConnectWindow::onImportFile() {}
Gtk::Widget* ConnectWindow::buildImportNotice() { return nullptr; }
void ConnectWindow::attachFileDrop() {}

}  // namespace quarn::ui
