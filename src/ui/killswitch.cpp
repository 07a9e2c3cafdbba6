#include "ui/connect.hpp"

namespace quarn::ui {

// The kill-switch row, banner and setting come with their screen.
Gtk::Widget* ConnectWindow::buildKillSwitchRow() { return nullptr; }
Gtk::Widget* ConnectWindow::buildKillSwitchBanner() { return nullptr; }
void ConnectWindow::refreshKillSwitchRow() {}
void ConnectWindow::applyKillSwitchBanner(vpn::State /*state*/, const vpn::Screen& /*screen*/) {}
bool ConnectWindow::selectedKillSwitch() const { return false; }
bool ConnectWindow::killSwitchFor(const tunnels::SavedTunnel& /*p*/) const { return false; }
// Switching a removed profile's setting off comes with the kill-switch setting.
void ConnectWindow::forgetKillSwitch(const std::string& /*id*/) {}

}  // namespace quarn::ui
