#include "ui/connect.hpp"

namespace quarn::ui {

// The delete confirmation comes with profile management; until then it confirms at once.
void ConnectWindow::confirmDeleteProfile(std::function<void()> action,
                                         const tunnels::SavedTunnel& /*p*/) {
  if (action) action();
}
// Telling the service that this device left a home comes with profile management.
void ConnectWindow::releaseHomeDevice(const tunnels::SavedTunnel& /*p*/) {}
// Per-profile kill-switch settings come with the kill-switch setting.
void ConnectWindow::forgetKillSwitch(const std::string& /*id*/) {}

}  // namespace quarn::ui
