#include "ui/connect.hpp"

namespace quarn::ui {

// Configuration refresh, automatic reconnect and the move offer come with their screens.
void ConnectWindow::maybeForegroundSync() {}
void ConnectWindow::onNoTraffic(bool /*stuck*/) {}
Gtk::Widget* ConnectWindow::buildMoveCard() { return nullptr; }
void ConnectWindow::applyMoveCard() {}

}  // namespace quarn::ui
