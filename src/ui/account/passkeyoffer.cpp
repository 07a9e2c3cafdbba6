/*
 * Offers a passkey once per address and runs its registration in the browser, bound to the account
 * that was signed in when it was asked for. Both the card's button and add() end in addFor, which
 * compares session tokens, starts the flow as a task and keeps handles to it in members. Through
 * those handles end() can stop the flow, drop its result and close its cards when the account goes
 * away.
 */
#include "ui/account/passkeyoffer.hpp"

#include <utility>

#include "api/client.hpp"
#include "passkey/errors.hpp"
#include "passkey/offered.hpp"
#include "ui/account/login.hpp"

namespace quarn::ui {

PasskeyOffer::PasskeyOffer(const i18n::Translator& tr, const config::EnvironmentStore& env,
                           std::shared_ptr<session::Store> sess, Liveness alive,
                           std::function<ModalHost&()> cards, std::function<void()> present)
    : tr_(tr),
      env_(env),
      sess_(std::move(sess)),
      alive_(std::move(alive)),
      cards_(std::move(cards)),
      present_(std::move(present)) {}

std::function<void()> PasskeyOffer::showCard(const std::string& title, const std::string& body,
                                             std::vector<DialogChoice> choices) {
  return showModalOn(cards_(), title, body, std::move(choices));
}

void PasskeyOffer::offer(const std::string& email) {
  AssertGtkThread("offerPasskey");
  const passkey::Offered offered = passkey::OpenOffered();
  if (offered.Was(email) || !sess_->IsLoggedIn()) return;
  // Without a card to show it on, the address stays unrecorded and is offered next time.
  if (cards_().overlay == nullptr) return;
  (void)offered.Mark(email);  // unrecorded, the offer only comes once more
  // The button keeps the token of the moment the card was shown: a card made under token A does
  // nothing once the session holds token B.
  closeOffer_ = showCard(
      tr_.T("passkey.offer.title"), tr_.T("passkey.offer.body"),
      {{tr_.T("passkey.offer.add"), true, [this, token = sess_->Token()] { addFor(token); }},
       {tr_.T("passkey.offer.later"), false, nullptr, true}});
}

void PasskeyOffer::add() { addFor(sess_->Token()); }

void PasskeyOffer::end() {
  AssertGtkThread("endPasskeys");
  // The result handler does not run once its generation is cancelled, so the state it would have
  // cleared is cleared here.
  adds_.Cancel();
  if (addCancel_) addCancel_->Cancel();
  addCancel_.reset();
  busy_ = false;
  // Leaves a no-op behind, so a second end() does not close the same card again.
  std::exchange(closeOffer_, [] {})();
  if (closeWait_) (*std::exchange(closeWait_, nullptr))();
}

void PasskeyOffer::addFor(const std::string& token) {
  AssertGtkThread("addPasskey");
  // A card of an account that is gone sends nothing under the one signed in now.
  if (!sess_->IsLoggedIn() || token != sess_->Token() || busy_) return;
  busy_ = true;
  Context ctx = TaskContext().WithCancel();
  addCancel_ = ctx;
  auto closeWait = std::make_shared<std::function<void()>>([] {});
  // Shares the function object with the callbacks, so end() also closes a card that OnCode shows
  // later.
  closeWait_ = closeWait;

  api::Client client = api::New(env_.APIBaseURL(), token);
  passkey::Flow flow = passkeyFlow(std::string(passkey::kRegister),
                                   std::make_shared<passkey::RegisterAPI>(client), tr_.Lang());
  Liveness a = alive_;
  flow.OnCode = [this, a, ctx, closeWait](const std::string& code) {
    PostIdle(a, [this, ctx, closeWait, code] {
      // The context belongs to this add alone; busy_ could already be true again for a newer one.
      if (ctx.Done() || !busy_) return;
      *closeWait = showCard(tr_.T("menu.passkeyAdd"),
                            tr_.T("passkey.browserWait") + "\n\n" + passkeyCodeLine(tr_, code),
                            {{tr_.T("action.cancel"), false, [ctx] { ctx.Cancel(); }, true}});
    });
  };
  // Tied to adds_ rather than alive_, so that end() can drop the result while the main window
  // lives on.
  RunTask<std::string>(
      adds_.Token(), [flow, ctx] { return flow.Run(ctx); },
      [this, ctx, closeWait](Result<std::string> r) {
        busy_ = false;
        addCancel_.reset();
        closeWait_.reset();
        // Must be read before the Cancel below, after which Done() no longer tells a user's cancel
        // from a finished flow.
        const bool cancelled = ctx.Done();
        ctx.Cancel();
        (*closeWait)();
        if (cancelled || (!r && r.error().Is(passkey::kCancelled))) return;
        present_();
        showCard(tr_.T(r ? "passkey.added" : "passkey.addFailed"), "",
                 {{tr_.T("common.close"), true, nullptr}});
      });
}

}  // namespace quarn::ui
