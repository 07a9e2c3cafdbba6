#include <thread>

#include <giomm/notification.h>
#include <gtkmm/headerbar.h>

#include "config/mfapending.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/profiles/sharedprofilegate.hpp"
#include "ui/window/cfgrefresh.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/deps.hpp"
#include "ui/window/modal.hpp"
#include "ui/window/xrayfallback.hpp"

namespace quarn::ui {
namespace {

constexpr auto kSessionEndLimit = std::chrono::seconds(3);

void logPendingWrite(const Status& st) {
  if (!st) core::Logf("[quarn-mfa] pending session end: {}", st.error().Text());
}

}  // namespace

void settleSessionEnd(const std::string& id, const std::optional<gateway::CallError>& failure) {
  if (failure) {
    core::Logf("[quarn-mfa] session end: {} (not confirmed; the next connect verifies once)",
               failure->Text());
    return;
  }
  logPendingWrite(config::SetPendingSessionEnd(id, false));
}

void appTitlebar(Gtk::Window& window) {
  auto* bar = Gtk::make_managed<Gtk::HeaderBar>();
  bar->add_css_class("quarn-headerbar");
  bar->set_show_title_buttons(true);
  bar->set_title_widget(*Gtk::make_managed<Gtk::Label>(""));
  window.set_titlebar(*bar);
}

void ConnectWindow::startMfa() {
  AssertGtkThread("startMfa");
  if (!road_.hasPortal() || mfa_ || activation_->activating() ||
      activation_->activationDialogOpen())
    return;
  if (road_.running() && !road_.running()->Card.empty() && !road_.running()->Activated) {
    activation_->startActivation();
    return;
  }
  activation_->proveSilently(*road_.portal());
  std::shared_ptr<gateway::HTTPClient> client = GetDeps().newPortalClient(*road_.portal());
  auto session =
      std::make_shared<gateway::Session>(client, road_.portal()->Declared, core::SystemClockPtr());
  const std::string id = road_.running() ? road_.running()->ID : "";
  session->PendingSessionEnd = config::PendingSessionEnd(id);
  session->OnPendingSessionEndCleared = [id] {
    logPendingWrite(config::SetPendingSessionEnd(id, false));
  };
  session->StayConnected = [] { return stayFlag().load(); };
  // Weak: the session's own callbacks must not keep it alive.
  std::weak_ptr<gateway::Session> weak = session;
  Liveness a = alive();
  session->OnChange = [this, a, weak] { PostIdle(a, [this, weak] { onMfaChanged(weak.lock()); }); };
  session->OnEnd = [this, a, weak](gateway::EndReason r) {
    PostIdle(a, [this, weak, r] { onMfaEnded(weak.lock(), r); });
  };
  Context ctx = TaskContext().WithCancel();
  mfa_ = session;
  mfaCancel_ = ctx;
  mfaClient_ = client;
  RunBackground([session, ctx] { session->Run(ctx); });
}

void ConnectWindow::stopMfa() {
  AssertGtkThread("stopMfa");
  reclaim_->cancelReclaim();
  activation_->stopActivation();
  if (mfaCancel_) mfaCancel_->Cancel();
  mfa_.reset();
  mfaCancel_.reset();
  mfaClient_.reset();
  if (std::shared_ptr<MfaDialog> d = std::move(mfaDlg_)) d->closeQuietly();
  closeStayDialog();
}

void ConnectWindow::onMfaChanged(const std::shared_ptr<gateway::Session>& s) {
  AssertGtkThread("onMfaChanged");
  if (!s || s != mfa_ || road_.ending()) return;
  MfaPhaseActions act = mfaPhaseActions(s->Snapshot().Phase);
  if (act.closeStay) closeStayDialog();
  if (act.authorized && mfaDlg_) mfaDlg_->onAuthorized();
  if (act.armStale) armStaleGuard();
  if (act.showDialog) showMfaDialog();
  if (act.showStay) showStayDialog();
  if (mfaDlg_) mfaDlg_->refresh();
  applyConnectStyle(tunnel_->State());
  updateTray(tunnel_->State());
}

void ConnectWindow::onMfaEnded(const std::shared_ptr<gateway::Session>& s,
                               gateway::EndReason reason) {
  AssertGtkThread("onMfaEnded");
  if (!s || s != mfa_ || road_.ending()) return;
  MfaEndMessage m = mfaEndMessage(reason);
  if (m.silent) {
    userDisconnect({});
    return;
  }
  endWithMessage(tr_.T(m.titleKey), tr_.T(m.bodyKey), tr_.T(m.buttonKey), true);
}

void ConnectWindow::showMfaDialog() {
  AssertGtkThread("showMfaDialog");
  if (!mfa_) return;
  if (mfaDlg_) {
    mfaDlg_->window().present();
    return;
  }
  Raise();
  std::shared_ptr<MfaDialog> d = newMfaDialog(*this, mfa_);
  if (!d) return;
  mfaDlg_ = d;
  d->window().present();
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::onVerifyNow() {
  AssertGtkThread("onVerifyNow");
  if (mfa_ && mfa_->Snapshot().Phase == gateway::Phase::PhaseStay) {
    showStayDialog();
  } else {
    showMfaDialog();
  }
}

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

void ConnectWindow::endGrantAtShutdown() {
  AssertGtkThread("endGrantAtShutdown");
  if (!mfa_ || !mfaClient_ || !mfa_->Snapshot().PerConnection) return;
  const std::string id = road_.running() ? road_.running()->ID : "";
  logPendingWrite(config::SetPendingSessionEnd(id, true));
  auto r = mfaClient_->EndSession(TaskContext().WithTimeout(kSessionEndLimit));
  settleSessionEnd(id, r ? std::nullopt : std::optional<gateway::CallError>(r.error()));
}

void ConnectWindow::disconnect(bool user, std::function<void()> done,
                               std::function<void()> failed) {
  AssertGtkThread("disconnect");
  road_.abandon();
  configRefresh_->cancelRefresh();
  configRefresh_->clearMove();
  std::shared_ptr<gateway::HTTPClient> client;
  if (endsGrantAtPortal(user, mfa_ && mfaClient_, mfa_ && mfa_->Snapshot().PerConnection,
                        tunnel_->State()))
    client = mfaClient_;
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
  if (std::shared_ptr<MfaDialog> d = std::move(mfaDlg_)) d->closeQuietly();
  closeStayDialog();
  logPendingWrite(config::SetPendingSessionEnd(id, true));
  RunTask<void>(
      alive(),
      [client, id]() -> Status {
        auto r = client->EndSession(TaskContext().WithTimeout(kSessionEndLimit));
        settleSessionEnd(id, r ? std::nullopt : std::optional<gateway::CallError>(r.error()));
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
