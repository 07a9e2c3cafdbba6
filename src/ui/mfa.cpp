#include "ui/connect.hpp"

namespace quarn::ui {

// The gateway session in the window, the disconnect road and its messages come with the
// gateway screens; until then a disconnect goes straight to the engine's teardown.
void ConnectWindow::startMfa() {}
void ConnectWindow::stopMfa() {}
void ConnectWindow::showMfaDialog() {}
void ConnectWindow::endGrantAtShutdown() {}

void ConnectWindow::disconnect(bool /*user*/, std::function<void()> done,
                               std::function<void()> failed) {
  AssertGtkThread("disconnect");
  (void)done;
  (void)failed;
}
void ConnectWindow::userDisconnect(std::function<void()> done) {
  disconnect(true, std::move(done), {});
}
void ConnectWindow::userDisconnectOr(std::function<void()> done, std::function<void()> failed) {
  disconnect(true, std::move(done), std::move(failed));
}
void ConnectWindow::autoDisconnect(std::function<void()> done) {
  disconnect(false, std::move(done), {});
}

}  // namespace quarn::ui
