#include "core/log.hpp"
#include "ui/connect.hpp"

namespace quarn::ui {

// The gateway session in the window and its messages come with the gateway screens;
// until then a disconnect goes straight to the engine's teardown.
void ConnectWindow::startMfa() {}
void ConnectWindow::stopMfa() {}
void ConnectWindow::showMfaDialog() {}
void ConnectWindow::endGrantAtShutdown() {}

void ConnectWindow::disconnect(bool /*user*/, std::function<void()> done,
                               std::function<void()> failed) {
  AssertGtkThread("disconnect");
  xrayCancel();
  tunnelDown([done = std::move(done), failed = std::move(failed)](bool ok) {
    if (ok && done) done();
    if (!ok && failed) failed();
  });
}

void ConnectWindow::tunnelDown(std::function<void(bool)> done) {
  AssertGtkThread("tunnelDown");
  ending_ = true;
  RunTask<void>(
      alive(), [engine = tunnel_] { return engine->Disconnect(); },
      [this, done = std::move(done)](Status st) {
        ending_ = false;
        if (!st) core::Logf("[quarn] disconnect failed: {}", st.error().Text());
        applyConnectStyle(tunnel_->State());
        if (done) done(st.has_value());
      });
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
