/*
 * Runs one gateway session at a time as a background task and turns its changes into dialogs,
 * prompts, tray and window state on the GTK thread. start() wires the session's callbacks to post
 * onChanged() and onEnded(), which ignore a session that is no longer the current one, so stop()
 * need not wait for the task. When a grant is ended at the portal, the profile is first marked as
 * pending and the mark is cleared after a confirmed end, so an unconfirmed one is remembered for
 * the next start.
 */
#include "ui/gateway/mfacontroller.hpp"

#include "config/mfapending.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/gateway_rules.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/staycontroller.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/tray/traycontroller.hpp"

namespace quarn::ui {
namespace {

constexpr auto kSessionEndLimit = std::chrono::seconds(3);

void logPendingWrite(const Status& st) {
  if (!st) core::Logf("[quarn-mfa] pending session end: {}", st.error().Text());
}

// A confirmed end clears the profile's pending mark, an unconfirmed one keeps it.
void settleSessionEnd(const std::string& id, const std::optional<gateway::CallError>& failure) {
  // Nothing is written here: the mark set before the request simply stays.
  if (failure) {
    core::Logf("[quarn-mfa] session end: {} (not confirmed; the next connect verifies once)",
               failure->Text());
    return;
  }
  logPendingWrite(config::SetPendingSessionEnd(id, false));
}

}  // namespace

void markSessionEndPending(const std::string& id) {
  logPendingWrite(config::SetPendingSessionEnd(id, true));
}

void endPortalSession(const gateway::HTTPClient& client, const std::string& id) {
  auto r = client.EndSession(TaskContext().WithTimeout(kSessionEndLimit));
  settleSessionEnd(id, r ? std::nullopt : std::optional<gateway::CallError>(r.error()));
}

MfaController::MfaController(WindowHost& host, WindowOwners own, ConnectRoad& road,
                             CardActivation& activation, ReclaimFlow& reclaim, StayController& stay,
                             TrayController& tray)
    : host_(host),
      own_(std::move(own)),
      road_(road),
      activation_(activation),
      reclaim_(reclaim),
      stay_(stay),
      tray_(tray) {}

// Signals the task without waiting for it; the task holds its own copies of the session and the
// context.
MfaController::~MfaController() {
  if (cancel_) cancel_->Cancel();
}

void MfaController::start() {
  AssertGtkThread("startMfa");
  const ConnectRoad& road = road_;
  if (!road.hasPortal() || session_ || activation_.activating() ||
      activation_.activationDialogOpen())
    return;
  // A card that is not yet activated comes first, and no session is created on this path.
  if (road.running() && !road.running()->Card.empty() && !road.running()->Activated) {
    activation_.startActivation();
    return;
  }
  activation_.proveSilently(*road.portal());
  std::shared_ptr<gateway::HTTPClient> client = GetDeps().newPortalClient(*road.portal());
  auto session =
      std::make_shared<gateway::Session>(client, road.portal()->Declared, core::SystemClockPtr());
  const std::string id = road.running() ? road.running()->ID : "";
  // The mark left by an earlier unconfirmed end is handed over before the session runs. Without a
  // running connection the id is empty.
  session->PendingSessionEnd = config::PendingSessionEnd(id);
  // The id is captured by value, so the mark cleared is that of the profile the session started
  // with, even if another connection runs by then.
  session->OnPendingSessionEndCleared = [id] {
    logPendingWrite(config::SetPendingSessionEnd(id, false));
  };
  // Reads the flag at the time of the call, so a preference changed during the session counts.
  session->StayConnected = [] { return stayFlag().load(); };
  // Weak: the session's own callbacks must not keep it alive.
  std::weak_ptr<gateway::Session> weak = session;
  Liveness a = own_.alive;
  // The weak pointer is locked on the GTK thread when the posted call runs; a session gone by then
  // arrives as null and is dropped.
  session->OnChange = [this, a, weak] { PostIdle(a, [this, weak] { onChanged(weak.lock()); }); };
  session->OnEnd = [this, a, weak](gateway::EndReason r) {
    PostIdle(a, [this, weak, r] { onEnded(weak.lock(), r); });
  };
  Context ctx = TaskContext().WithCancel();
  session_ = session;
  cancel_ = ctx;
  client_ = client;
  // Comes last: once the task runs on another thread, the callbacks must already be in place.
  RunBackground([session, ctx] { session->Run(ctx); });
}

// Resetting session_ makes calls still queued from the old session fail the identity check, and
// lets start() run again.
void MfaController::stop() {
  AssertGtkThread("stopMfa");
  reclaim_.cancelReclaim();
  activation_.stopActivation();
  if (cancel_) cancel_->Cancel();
  session_.reset();
  cancel_.reset();
  client_.reset();
  closeDialogs();
}

void MfaController::closeDialogs() {
  // Moving dlg_ out empties it before the window closes, so code reached from the close finds no
  // open dialog, while `d` keeps the object until the call returns.
  if (std::shared_ptr<MfaDialog> d = std::move(dlg_)) d->closeQuietly();
  stay_.close();
}

void MfaController::onChanged(const std::shared_ptr<gateway::Session>& s) {
  AssertGtkThread("onMfaChanged");
  if (!s || s != session_ || road_.ending()) return;
  MfaPhaseActions act = mfaPhaseActions(s->Snapshot().Phase);
  if (act.closeStay) stay_.close();
  if (act.authorized && dlg_) dlg_->onAuthorized();
  if (act.armStale) own_.tunnel.armStaleGuard();
  if (act.showDialog) showDialog();
  if (act.showStay) stay_.show(session_);
  // dlg_ is tested again because the steps above may change it: onAuthorized() can end in
  // forgetDialog(), and showDialog() can open a new one.
  if (dlg_) dlg_->refresh();
  host_.applyConnectStyle(own_.engine->State());
  tray_.update(own_.engine->State());
}

void MfaController::onEnded(const std::shared_ptr<gateway::Session>& s, gateway::EndReason reason) {
  AssertGtkThread("onMfaEnded");
  if (!s || s != session_ || road_.ending()) return;
  MfaEndMessage m = mfaEndMessage(reason);
  // A silent end, such as a cancelled one, only disconnects; other ends also tell the user why.
  if (m.silent) {
    own_.tunnel.disconnect(true, {}, {});
    return;
  }
  const i18n::Translator& tr = own_.tr;
  own_.tunnel.endWithMessage(tr.T(m.titleKey), tr.T(m.bodyKey), tr.T(m.buttonKey), true);
}

void MfaController::showDialog() {
  AssertGtkThread("showMfaDialog");
  if (!session_) return;
  if (dlg_) {
    dlg_->window().present();
    return;
  }
  host_.Raise();
  std::shared_ptr<MfaDialog> d = newMfaDialog(host_, *this, session_);
  if (!d) return;
  dlg_ = d;
  d->window().present();
  host_.applyConnectStyle(own_.engine->State());
}

void MfaController::onVerifyNow() {
  AssertGtkThread("onVerifyNow");
  if (session_ && session_->Snapshot().Phase == gateway::Phase::PhaseStay) {
    stay_.show(session_);
  } else {
    showDialog();
  }
}

void MfaController::forgetDialog(const MfaDialog* d) {
  // A dialog that closes late must not drop a newer one, so the pointers are compared. After
  // closeDialogs() dlg_ is already empty and this does nothing.
  if (dlg_.get() != d) return;
  dlg_.reset();
  host_.applyConnectStyle(own_.engine->State());  // "Verify now" comes back
}

bool MfaController::blocks() const {
  return session_ != nullptr && session_->Snapshot().BlocksConnected();
}

// The shared pointer lets the caller finish its request after stop() has reset client_. A user's
// disconnect while Connecting gets the client for a per-connection grant; in the Disconnected
// state it gets null.
std::shared_ptr<gateway::HTTPClient> MfaController::grantToEnd(bool user, vpn::State state) const {
  if (endsGrantAtPortal(user, session_ && client_, session_ && session_->Snapshot().PerConnection,
                        state))
    return client_;
  return nullptr;
}

void MfaController::endGrantAtShutdown() {
  AssertGtkThread("endGrantAtShutdown");
  if (!session_ || !client_ || !session_->Snapshot().PerConnection) return;
  const std::string id = road_.running() ? road_.running()->ID : "";
  // The mark is written before the request: if the process dies or the 3 seconds run out, it stays
  // set.
  markSessionEndPending(id);
  endPortalSession(*client_, id);
}

}  // namespace quarn::ui
