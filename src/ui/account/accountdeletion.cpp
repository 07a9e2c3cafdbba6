/*
 * Deletes the account in a fixed order: sign-in when needed, confirmation, tunnel down, the
 * service's request, then the local wipe. Each step starts the next from its callback, so a failed
 * disconnect or a refused request ends the chain with everything still on disk. Once the service
 * has agreed there is no way back, and the wipe runs even if a tunnel started meanwhile will not
 * go down. The steps run on the GTK thread; the request itself runs as a task.
 */
#include "ui/account/accountdeletion.hpp"

#include <glibmm/main.h>

#include "api/client.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "tunnels/accountsync.hpp"
#include "ui/account/accountcontroller.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/gateway/reclaimflow.hpp"

namespace quarn::ui {
namespace {

constexpr auto kDeleteLimit = std::chrono::seconds(30);
// The sign-in pages hand back before the session settles; look again a moment later.
constexpr int kSignInRecheckMs = 400;

}  // namespace

AccountDeletion::AccountDeletion(WindowHost& screen, WindowOwners own, ConnectRoad& road,
                                 Peers peers)
    : screen_(screen), own_(std::move(own)), road_(road), peers_(peers) {}

void AccountDeletion::start() {
  AssertGtkThread("onDeleteAccount");
  if (own_.sess->IsLoggedIn()) {
    confirm();
    return;
  }
  // The callbacks below outlive this call and use `this`, so each checks the token before touching
  // a member.
  Liveness a = own_.alive;
  peers_.pages.signInNoOffer([this, a] {
    if (a.expired()) return;
    screen_.refreshUi();
    peers_.account.sync(false, {});
    WindowTimers().Once(
        [this, a] {
          if (!a.expired() && own_.sess->IsLoggedIn()) confirm();
        },
        kSignInRecheckMs);
  });
}

void AccountDeletion::confirm() {
  AssertGtkThread("confirmDeleteAccount");
  // The disconnect's last argument, its failure callback, is empty: when the tunnel stays up the
  // deletion ends here and the account is kept.
  screen_.confirmDialog(own_.tr.T("delete.account"), own_.tr.T("delete.account.body"),
                        own_.tr.T("delete.account.confirm"),
                        [this] { own_.tunnel.disconnect(true, [this] { request(); }, {}); });
}

void AccountDeletion::request() {
  AssertGtkThread("deleteAccount");
  // The address and token are copied before the task starts, so the task touches no member.
  RunTask<void>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token = own_.sess->Token()] {
        return api::New(base, token).DeleteAccount(TaskContext().WithTimeout(kDeleteLimit));
      },
      [this](Status st) {
        if (!st) {
          core::Logf("[quarn] delete account: {}", st.error().Text());
          screen_.showMessage(own_.tr.T("error.generic"), "", own_.tr.T("mfa.ok"));
          return;
        }
        // A start pressed while the request ran is for a profile about to go: it ends
        // here, before its wait can answer. A tunnel started meanwhile goes down first;
        // the wipe follows whether that worked or not.
        road_.newWord();
        road_.abandon();
        // A disconnected engine is not enough to call the tunnel idle: a reclaim or a start still
        // in flight counts as active too.
        const bool active = own_.engine->State() != vpn::Disconnected ||
                            peers_.reclaim.reclaiming() || road_.inFlight();
        if (active && road_.running() && !road_.ending() &&
            tunnels::DisconnectOnSessionEnd(road_.running(), active, road_.ending())) {
          own_.engine->SetFailure(vpn::FailureNone);
          own_.tunnel.disconnect(
              true, [this] { wipe(); }, [this] { wipe(); });
          return;
        }
        wipe();
      });
}

void AccountDeletion::wipe() {
  AssertGtkThread("wipeAccount");
  peers_.account.forgetBackfill();
  if (Status st = own_.sess->Clear(); !st)
    core::Logf("[quarn] delete account: {}", st.error().Text());
  auto [removed, st] = own_.store->ClearAll();
  if (!st) core::Logf("[quarn] delete account: {}", st.error().Text());
  // The switches are settings kept by profile id, apart from the store, so they are turned off
  // from the ids ClearAll returns. A failure is logged and the loop goes on.
  for (const std::string& id : removed) {
    if (Status ks = config::SetKillSwitch(id, false); !ks)
      core::Logf("[quarn] settings: {}", ks.error().Text());
  }
  peers_.account.endAccountWindows();
  screen_.setSelectedID("");
  screen_.reload();
}

}  // namespace quarn::ui
