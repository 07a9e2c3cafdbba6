#include "ui/connect.hpp"

namespace quarn::ui {

// The contact window comes with the account screens.
void ConnectWindow::showContact() {}

}  // namespace quarn::ui
