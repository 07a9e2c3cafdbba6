#include "ui/connect.hpp"

namespace quarn::ui {

// The tray icon and its menu come with the tray.
void ConnectWindow::startTray() {}
void ConnectWindow::updateTray(vpn::State /*state*/) {}

}  // namespace quarn::ui
