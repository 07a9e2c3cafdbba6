#include <giomm/notification.h>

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

void ConnectWindow::notify(const std::string& id, const std::string& title,
                           const std::string& body) {
  auto n = Gio::Notification::create(title);
  n->set_body(body);
  app_->send_notification(id, n);
}

void ConnectWindow::endWithMessage(const std::string& title, const std::string& body,
                                   const std::string& button, bool user) {
  AssertGtkThread("endWithMessage");
  // Decided now: by the time the tunnel is down the window may have come to the front.
  const bool tell = !get_visible() || !is_active();
  disconnect(user,
             [this, tell, title, body, button] {
               if (tell) notify("quarn-mfa", title, body);
               // The gateway screens' one-button message window replaces this card.
               showModal(title, body, {{button, true, {}, true}});
             },
             {});
}

}  // namespace quarn::ui
