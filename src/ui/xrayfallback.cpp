#include "ui/connect.hpp"

namespace quarn::ui {

// The Xray fallback in the window comes with its screen.
void ConnectWindow::onConnectStuck() {}

}  // namespace quarn::ui
