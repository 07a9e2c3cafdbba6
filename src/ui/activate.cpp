#include "ui/connect.hpp"

namespace quarn::ui {

// The card activation, its dialog and the silent device proof come with the card screens.
void ConnectWindow::startActivation() {}
void ConnectWindow::stopActivation() {}
void ConnectWindow::proveSilently(const gateway::Portal& /*portal*/) {}
bool ConnectWindow::activationDialogOpen() const { return false; }

}  // namespace quarn::ui
