#include "ui/connect.hpp"

namespace quarn::ui {

// Adding a passkey comes with the account screens.
void ConnectWindow::addPasskey() {}

}  // namespace quarn::ui
