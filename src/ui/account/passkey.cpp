/*
 * Puts the passkey offer on a modal card and runs the registration it leads to in the browser. The
 * add button calls addPasskey, which marks the window busy, hands the flow to a task and returns.
 * The comparison code comes back through PostIdle as a waiting card, and the task's result takes
 * that card down and shows the outcome.
 */
#include "api/client.hpp"
#include "passkey/errors.hpp"
#include "passkey/offered.hpp"
#include "ui/account/login.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {

void ConnectWindow::offerPasskey(const std::string& email) {
  AssertGtkThread("offerPasskey");
  const passkey::Offered offered = passkey::OpenOffered();
  if (offered.Was(email) || !sess_->IsLoggedIn()) return;
  ModalHost& host = manageHost_.overlay != nullptr ? manageHost_ : mainHost_;
  // Without a card to show it on, the address stays unrecorded and is offered next time.
  if (host.overlay == nullptr) return;
  (void)offered.Mark(email);
  showModal(tr_.T("passkey.offer.title"), tr_.T("passkey.offer.body"),
            {{tr_.T("passkey.offer.add"), true, [this] { addPasskey(); }},
             {tr_.T("passkey.offer.later"), false, nullptr, true}});
}

void ConnectWindow::addPasskey() {
  AssertGtkThread("addPasskey");
  if (!sess_->IsLoggedIn() || passkeyBusy_) return;
  passkeyBusy_ = true;
  Context ctx = TaskContext().WithCancel();
  // Starts as a no-op, so the result handler can call it even when no code card was shown.
  auto closeWait = std::make_shared<std::function<void()>>([] {});

  api::Client client = api::New(env_.APIBaseURL(), sess_->Token());
  passkey::Flow flow = passkeyFlow(std::string(passkey::kRegister),
                                   std::make_shared<passkey::RegisterAPI>(client), tr_.Lang());
  Liveness a = alive();
  flow.OnCode = [this, a, ctx, closeWait](const std::string& code) {
    PostIdle(a, [this, ctx, closeWait, code] {
      // The posted call can run after a cancel or after the result, when nothing would be left to
      // take a new waiting card down.
      if (ctx.Done() || !passkeyBusy_) return;
      *closeWait = showModal(tr_.T("menu.passkeyAdd"),
                             tr_.T("passkey.browserWait") + "\n\n" + passkeyCodeLine(tr_, code),
                             {{tr_.T("action.cancel"), false, [ctx] { ctx.Cancel(); }, true}});
    });
  };
  RunTask<std::string>(
      a, [flow, ctx] { return flow.Run(ctx); },
      [this, ctx, closeWait](Result<std::string> r) {
        passkeyBusy_ = false;
        // Read before the Cancel below, which would make every result look cancelled.
        const bool cancelled = ctx.Done();
        ctx.Cancel();
        (*closeWait)();
        if (cancelled || (!r && r.error().Is(passkey::kCancelled))) return;
        presentMain();
        showModal(tr_.T(r ? "passkey.added" : "passkey.addFailed"), "",
                  {{tr_.T("common.close"), true, nullptr}});
      });
}

}  // namespace quarn::ui
