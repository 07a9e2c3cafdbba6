/*
 * Ties the gateway session of a running tunnel to the window. startMfa builds the session, hands
 * it callbacks and runs it on a background task; its change and end callbacks are posted to the
 * GTK thread, where they become dialogs, styling or a disconnect. Handlers drop calls from a
 * session other than mfa_, so once stopMfa has reset that pointer, late callbacks do nothing. Each
 * profile also has a stored mark for a session end the portal has not confirmed, which the next
 * session reads.
 */
#include "config/mfapending.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/staycontroller.hpp"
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
  // A failure leaves the mark in place, so startMfa hands it to the profile's next session.
  if (failure) {
    core::Logf("[quarn-mfa] session end: {} (not confirmed; the next connect verifies once)",
               failure->Text());
    return;
  }
  logPendingWrite(config::SetPendingSessionEnd(id, false));
}

void markSessionEndPending(const std::string& id) {
  logPendingWrite(config::SetPendingSessionEnd(id, true));
}

void endPortalSession(const gateway::HTTPClient& client, const std::string& id) {
  // The limit matters because endGrantAtShutdown calls this on the GTK thread, where a silent
  // portal would hold up the quit.
  auto r = client.EndSession(TaskContext().WithTimeout(kSessionEndLimit));
  settleSessionEnd(id, r ? std::nullopt : std::optional<gateway::CallError>(r.error()));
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
  // Copied into the callbacks, since road_.running() may name another profile or none by the time
  // they run.
  const std::string id = road_.running() ? road_.running()->ID : "";
  session->PendingSessionEnd = config::PendingSessionEnd(id);
  session->OnPendingSessionEndCleared = [id] {
    logPendingWrite(config::SetPendingSessionEnd(id, false));
  };
  // Read at each call, so a preference changed during the session counts.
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
  // The task owns a reference of its own, so the session outlives stopMfa until Run returns.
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
  // Moved out first, so mfaDlg_ is already empty while the dialog closes.
  if (std::shared_ptr<MfaDialog> d = std::move(mfaDlg_)) d->closeQuietly();
  stay_->close();
}

void ConnectWindow::onMfaChanged(const std::shared_ptr<gateway::Session>& s) {
  AssertGtkThread("onMfaChanged");
  if (!s || s != mfa_ || road_.ending()) return;
  MfaPhaseActions act = mfaPhaseActions(s->Snapshot().Phase);
  if (act.closeStay) stay_->close();
  if (act.authorized && mfaDlg_) mfaDlg_->onAuthorized();
  if (act.armStale) armStaleGuard();
  if (act.showDialog) showMfaDialog();
  if (act.showStay) stay_->show(mfa_);
  // Checked again and done last, because showMfaDialog may just have made the dialog.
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
  // Without a dialog mfaDlg_ stays empty, and a later call tries again.
  if (!d) return;
  mfaDlg_ = d;
  d->window().present();
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::onVerifyNow() {
  AssertGtkThread("onVerifyNow");
  if (mfa_ && mfa_->Snapshot().Phase == gateway::Phase::PhaseStay) {
    stay_->show(mfa_);
  } else {
    showMfaDialog();
  }
}

void ConnectWindow::endGrantAtShutdown() {
  AssertGtkThread("endGrantAtShutdown");
  if (!mfa_ || !mfaClient_ || !mfa_->Snapshot().PerConnection) return;
  const std::string id = road_.running() ? road_.running()->ID : "";
  // Marked before the call: if the portal never confirms, the mark is already stored for the next
  // connection.
  markSessionEndPending(id);
  endPortalSession(*mfaClient_, id);
}

}  // namespace quarn::ui
