#include <glibmm/main.h>

#include "api/client.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "tunnels/accountsync.hpp"
#include "ui/account/login.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/home/homeboxwatch.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/deps.hpp"
#include "ui/window/firstconnectflow.hpp"

namespace quarn::ui {
namespace {

constexpr auto kDeleteLimit = std::chrono::seconds(30);
// The sign-in pages hand back before the session settles; look again a moment later.
constexpr int kSignInRecheckMs = 400;

}  // namespace

void ConnectWindow::onDeleteAccount() {
  AssertGtkThread("onDeleteAccount");
  if (sess_->IsLoggedIn()) {
    confirmDeleteAccount();
    return;
  }
  Liveness a = alive();
  showLoginNoOffer(*this, tr_, cfg_, sess_, [this, a] {
    if (a.expired()) return;
    refreshUi();
    syncAccountWith(false, {});
    WindowTimers().Once(
        [this, a] {
          if (!a.expired() && sess_->IsLoggedIn()) confirmDeleteAccount();
        },
        kSignInRecheckMs);
  });
}

void ConnectWindow::confirmDeleteAccount() {
  AssertGtkThread("confirmDeleteAccount");
  confirmDialog(tr_.T("delete.account"), tr_.T("delete.account.body"),
                tr_.T("delete.account.confirm"),
                [this] { disconnect(true, [this] { deleteAccount(); }, {}); });
}

void ConnectWindow::deleteAccount() {
  AssertGtkThread("deleteAccount");
  RunTask<void>(
      alive(),
      [base = env_.APIBaseURL(), token = sess_->Token()] {
        return api::New(base, token).DeleteAccount(TaskContext().WithTimeout(kDeleteLimit));
      },
      [this](Status st) {
        if (!st) {
          core::Logf("[quarn] delete account: {}", st.error().Text());
          showMessage(tr_.T("error.generic"), "", tr_.T("mfa.ok"));
          return;
        }
        // A start pressed while the request ran is for a profile about to go: it ends
        // here, before its wait can answer. A tunnel started meanwhile goes down first;
        // the wipe follows whether that worked or not.
        road_.abandon();
        const bool active =
            tunnel_->State() != vpn::Disconnected || reclaim_->reclaiming() || road_.inFlight();
        if (active && road_.running() && !road_.ending() &&
            tunnels::DisconnectOnSessionEnd(road_.running(), active, road_.ending())) {
          tunnel_->SetFailure(vpn::FailureNone);
          disconnect(
              true, [this] { wipeAccount(); }, [this] { wipeAccount(); });
          return;
        }
        wipeAccount();
      });
}

void ConnectWindow::wipeAccount() {
  AssertGtkThread("wipeAccount");
  profileBackfillTried_ = false;
  // The first-connect run: every answer in flight is stale, nothing runs.
  firstConnectFlow().resetFirstConnect();
  firstConnectFlow().applyFirstConnect(false);
  if (Status st = sess_->Clear(); !st) core::Logf("[quarn] delete account: {}", st.error().Text());
  auto [removed, st] = store_->ClearAll();
  if (!st) core::Logf("[quarn] delete account: {}", st.error().Text());
  for (const std::string& id : removed) {
    if (Status ks = config::SetKillSwitch(id, false); !ks)
      core::Logf("[quarn] settings: {}", ks.error().Text());
  }
  homeBoxWatch().resetHomeBoxes();
  selectedID_.clear();
  reload();
}

}  // namespace quarn::ui
