// The window's end of a tunnel: the disconnect with the portal's end of a grant, the
// engine's teardown on a worker, and the messages that follow it. GTK thread.
#include <giomm/notification.h>

#include "core/log.hpp"
#include "ui/base/modal.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/profiles/sharedprofilegate.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {

void ConnectWindow::notify(const std::string& id, const std::string& title,
                           const std::string& body) {
  auto n = Gio::Notification::create(title);
  n->set_body(body);
  app_->send_notification(id, n);
}

void ConnectWindow::endWithMessage(const std::string& title, const std::string& body,
                                   const std::string& button, bool user) {
  const bool notifyFirst = !get_visible() || !is_active();
  disconnect(user,
             [this, title, body, button, notifyFirst] {
               if (notifyFirst) notify("quarn-mfa", title, body);
               showMessage(title, body, button);
             },
             {});
}

void ConnectWindow::showMessage(const std::string& title, const std::string& body,
                                const std::string& button) {
  AssertGtkThread("showMessage");
  Gtk::Window* w = newDialogWindow(*this, title, 340, -1);
  w->set_resizable(false);
  appTitlebar(*w);
  Gtk::Box* box = dialogRoot(14);
  auto* head = Gtk::make_managed<Gtk::Label>(title);
  head->add_css_class("quarn-dialog-title");
  head->set_wrap(true);
  head->set_halign(Gtk::Align::START);
  head->set_xalign(0);
  auto* text = Gtk::make_managed<Gtk::Label>(body);
  text->add_css_class("quarn-notice-body");
  text->set_wrap(true);
  text->set_max_width_chars(44);
  text->set_halign(Gtk::Align::START);
  text->set_xalign(0);
  text->set_visible(!body.empty());
  box->append(*head);
  box->append(*text);
  box->append(*closeButton(*w, button));
  w->set_child(*box);
  trackWindow(w);
  Raise();
  w->present();
}

void ConnectWindow::disconnect(bool user, std::function<void()> done,
                               std::function<void()> failed) {
  AssertGtkThread("disconnect");
  road_.abandon();
  configRefresh_->cancelRefresh();
  configRefresh_->clearMove();
  std::shared_ptr<gateway::HTTPClient> client = mfaController_->grantToEnd(user, tunnel_->State());
  const std::string id = road_.running() ? road_.running()->ID : "";
  if (!id.empty()) sharedProfileGate().noteUsed(id);
  reclaim_->cancelReclaim();

  auto teardown = [this, done = std::move(done), failed = std::move(failed)] {
    tunnelDown([this, done, failed](bool ok) {
      stopMfa();
      if (!ok) {
        showMessage(tr_.T("conn.disconnectFailed"), "", tr_.T("mfa.ok"));
        if (failed) failed();
        return;
      }
      if (done) done();
    });
  };
  if (!client) {
    teardown();
    return;
  }
  // The portal hears of the end while the tunnel still carries its traffic; the mark stays
  // until it confirms, so the next connect verifies once when it never does.
  road_.beginTeardown();
  mfaController_->closeDialogs();
  markSessionEndPending(id);
  RunTask<void>(
      alive(),
      [client, id]() -> Status {
        endPortalSession(*client, id);
        return {};
      },
      [this, teardown](Status) {
        // The teardown follows at once: nothing waiting for a clear road runs between.
        road_.endTeardown(true);
        teardown();
      });
}

void ConnectWindow::tunnelDown(std::function<void(bool)> done) {
  AssertGtkThread("tunnelDown");
  road_.beginTeardown();
  tunnelDownStep(false, std::move(done));
}

void ConnectWindow::tunnelDownStep(bool again, std::function<void(bool)> done) {
  RunTask<void>(
      alive(), [engine = tunnel_] { return engine->Disconnect(); },
      [this, again, done = std::move(done)](Status st) {
        if (!st) {
          road_.endTeardown();
          core::Logf("[quarn] disconnect failed: {}", st.error().Text());
          applyConnectStyle(tunnel_->State());
          if (done) done(false);
          return;
        }
        // A start the teardown cancelled, or a reclaim or activation switching the
        // tunnel, comes back first; one that brought a tunnel up again goes down too.
        road_.afterOps([this, again, done] {
          if (!again && tunnel_->State() != vpn::Disconnected) {
            tunnelDownStep(true, done);
            return;
          }
          road_.endTeardown();
          applyConnectStyle(tunnel_->State());
          if (done) done(true);
        });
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
