#include "ui/connect.hpp"

namespace quarn::ui {

// The first-connect card comes with its screen.
void ConnectWindow::checkFirstConnect() {}
Gtk::Widget* ConnectWindow::buildFirstConnectBlock() { return nullptr; }
bool ConnectWindow::firstConnectShown(bool /*signed_in*/) const { return false; }
void ConnectWindow::applyFirstConnect(bool /*shown*/) {}

}  // namespace quarn::ui
