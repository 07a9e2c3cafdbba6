#include "ui/account/accountdeletion.hpp"

#include <glibmm/main.h>

#include "api/client.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "tunnels/accountsync.hpp"
#include "ui/account/accountcontroller.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/home/homeboxwatch.hpp"
#include "ui/window/deps.hpp"
#include "ui/window/firstconnectflow.hpp"
#include "ui/window/host.hpp"

namespace quarn::ui {
namespace {

constexpr auto kDeleteLimit = std::chrono::seconds(30);
// The sign-in pages hand back before the session settles; look again a moment later.
constexpr int kSignInRecheckMs = 400;

}  // namespace

AccountDeletion::AccountDeletion(WindowHost& screen, ConnectRoad& road, const i18n::Translator& tr,
                                 const config::EnvironmentStore& env,
                                 std::shared_ptr<session::Store> sess,
                                 std::shared_ptr<tunnels::Store> store,
                                 std::shared_ptr<vpn::Engine> engine, Liveness alive, Peers peers)
    : screen_(screen),
      road_(road),
      tr_(tr),
      env_(env),
      sess_(std::move(sess)),
      store_(std::move(store)),
      engine_(std::move(engine)),
      alive_(std::move(alive)),
      peers_(peers) {}

void AccountDeletion::start() {
  AssertGtkThread("onDeleteAccount");
  if (sess_->IsLoggedIn()) {
    confirm();
    return;
  }
  Liveness a = alive_;
  peers_.pages.signInNoOffer([this, a] {
    if (a.expired()) return;
    screen_.refreshUi();
    peers_.account.sync(false, {});
    WindowTimers().Once(
        [this, a] {
          if (!a.expired() && sess_->IsLoggedIn()) confirm();
        },
        kSignInRecheckMs);
  });
}

void AccountDeletion::confirm() {
  AssertGtkThread("confirmDeleteAccount");
  screen_.confirmDialog(tr_.T("delete.account"), tr_.T("delete.account.body"),
                        tr_.T("delete.account.confirm"),
                        [this] { screen_.disconnect(true, [this] { request(); }, {}); });
}

void AccountDeletion::request() {
  AssertGtkThread("deleteAccount");
  RunTask<void>(
      alive_,
      [base = env_.APIBaseURL(), token = sess_->Token()] {
        return api::New(base, token).DeleteAccount(TaskContext().WithTimeout(kDeleteLimit));
      },
      [this](Status st) {
        if (!st) {
          core::Logf("[quarn] delete account: {}", st.error().Text());
          screen_.showMessage(tr_.T("error.generic"), "", tr_.T("mfa.ok"));
          return;
        }
        // A start pressed while the request ran is for a profile about to go: it ends
        // here, before its wait can answer. A tunnel started meanwhile goes down first;
        // the wipe follows whether that worked or not.
        road_.abandon();
        const bool active = engine_->State() != vpn::Disconnected || peers_.reclaim.reclaiming() ||
                            road_.inFlight();
        if (active && road_.running() && !road_.ending() &&
            tunnels::DisconnectOnSessionEnd(road_.running(), active, road_.ending())) {
          engine_->SetFailure(vpn::FailureNone);
          screen_.disconnect(
              true, [this] { wipe(); }, [this] { wipe(); });
          return;
        }
        wipe();
      });
}

void AccountDeletion::wipe() {
  AssertGtkThread("wipeAccount");
  peers_.account.forgetBackfill();
  // The first-connect run: every answer in flight is stale, nothing runs.
  peers_.firstConnect.resetFirstConnect();
  peers_.firstConnect.applyFirstConnect(false);
  if (Status st = sess_->Clear(); !st) core::Logf("[quarn] delete account: {}", st.error().Text());
  auto [removed, st] = store_->ClearAll();
  if (!st) core::Logf("[quarn] delete account: {}", st.error().Text());
  for (const std::string& id : removed) {
    if (Status ks = config::SetKillSwitch(id, false); !ks)
      core::Logf("[quarn] settings: {}", ks.error().Text());
  }
  peers_.homeBoxes.resetHomeBoxes();
  screen_.setSelectedID("");
  screen_.reload();
}

}  // namespace quarn::ui
