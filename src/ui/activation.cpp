#include "ui/connect.hpp"

namespace quarn::ui {

// The transfer of a card to a new device comes with the card screens.
bool ConnectWindow::canReplace(const tunnels::SavedTunnel& /*p*/) const { return false; }
void ConnectWindow::showReplaceDialog(const tunnels::SavedTunnel& /*p*/) {}

}  // namespace quarn::ui
