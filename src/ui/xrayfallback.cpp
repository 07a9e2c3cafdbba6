#include "ui/connect.hpp"

namespace quarn::ui {

// The Xray fallback in the window comes with its screen.
void ConnectWindow::onConnectStuck() {}

// Marking an adopted Xray tunnel as the running attempt comes with the Xray fallback.
void ConnectWindow::xrayAdopted() {}

}  // namespace quarn::ui
