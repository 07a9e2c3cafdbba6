#include "ui/connect.hpp"

namespace quarn::ui {

// Reclaiming a profile from the verification dialog comes with its page.
void ConnectWindow::cancelReclaim() {}

}  // namespace quarn::ui
