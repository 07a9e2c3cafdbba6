#include "ui/connect.hpp"

namespace quarn::ui {

// The Box set-up card and its polling come with the Box screens.
Gtk::Widget* ConnectWindow::buildHomeBoxCard() { return nullptr; }
Gtk::Widget* ConnectWindow::buildHomeReadyNotice() { return nullptr; }
void ConnectWindow::startHomeBoxWatch() {}
void ConnectWindow::stopHomeBoxWatch() {}
void ConnectWindow::resetHomeBoxes() {}

}  // namespace quarn::ui
