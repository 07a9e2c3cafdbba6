/*
 * Asks the service whether a profile's key is in use on another device before a connect, then
 * either runs the caller's continuation or shows a card of choices. A choice that replaces the
 * profile fetches new text for the same public key, checks it, stores it and connects with it.
 * Both service calls are bracketed by beginWait and endWait on the shared ConnectRoad, which also
 * tells a late result from a current one. The times recorded by noteUsed come back as an input to
 * the next check.
 */
#include "ui/profiles/sharedprofilegate.hpp"

#include "api/client.hpp"
#include "configsig/canonical.hpp"
#include "configsig/verify.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "gateway/discovery.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"

namespace quarn::ui {
namespace {

// Bounds the delay the check can add to a connect: running out of time is a failed check, and a
// failed check lets the connect go on.
constexpr auto kInUseCheckLimit = std::chrono::seconds(3);
constexpr auto kReplaceLimit = std::chrono::seconds(20);

// The private key is read from the profile's text only to derive the public one, which is what the
// service calls receive.
std::optional<std::string> publicKeyOf(const tunnels::SavedTunnel& p) {
  return configsig::PublicKey(tunnels::PrivateKeyValue(p.Conf));
}

// What the service handed back becomes the profile only as a verified, valid text that
// runs nothing of its own; otherwise nothing is kept.
std::string acceptedReplacement(const std::string& received) {
  Result<std::string> verified = configsig::Verify(received);
  if (!verified) return "";
  // The newline goes on before the tests below, so the string they pass is exactly the one that
  // gets stored.
  std::string text = *verified + "\n";
  if (!tunnels::IsValid(text) || tunnels::HasScriptHook(text)) return "";
  return text;
}

}  // namespace

SharedProfileGate::SharedProfileGate(
    WindowHost& screen, WindowOwners own, ConnectRoad& road, const sharedprofile::UseStore& uses,
    std::function<void(const std::string&, const std::string&, std::vector<DialogChoice>)> showCard)
    : screen_(screen),
      own_(std::move(own)),
      road_(road),
      uses_(uses),
      showCard_(std::move(showCard)) {}

void SharedProfileGate::allowsConnect(const tunnels::SavedTunnel& p,
                                      std::function<void()> proceed) {
  AssertGtkThread("sharedProfileAllowsConnect");
  std::optional<std::string> key = publicKeyOf(p);
  const bool pendingCard = !p.Card.empty() && !p.Activated;
  const bool applies = sharedprofile::AppliesTo(tunnels::IsHome(p.Conf, p.HomeNodeID), pendingCard,
                                                gateway::IsGatewayProfile(p.Conf));
  // The task below dereferences key unchecked, so it depends on ShouldCheck answering false when
  // has_value is false.
  if (!sharedprofile::ShouldCheck(own_.sess->IsLoggedIn(), applies, key.has_value(),
                                  uses_.LastUsed(p.ID), GetDeps().clock->Now())) {
    proceed();
    return;
  }
  road_.beginWait();
  screen_.applyConnectStyle(own_.engine->State());
  // The answer belongs to the start that asked: a cancel, pick or newer press drops it.
  RunTask<sharedprofile::Answer>(
      road_.token(),
      [base = own_.env.APIBaseURL(), token = own_.sess->Token(), key = *key] {
        return api::New(base, token)
            .ProfileInUseCheck(TaskContext().WithTimeout(kInUseCheckLimit), key);
      },
      [this, id = p.ID, proceed = std::move(proceed)](Result<sharedprofile::Answer> r) {
        // The wait ends before the answer is looked at, so the card and the connect both start
        // from a button painted for the engine's real state.
        road_.endWait();
        screen_.applyConnectStyle(own_.engine->State());
        // A check that failed counts as "not in use": the connect goes on.
        std::optional<sharedprofile::Answer> answer;
        if (r) answer = *r;
        // When a prompt comes back, proceed is dropped for good. From then on a connect comes only
        // from a choice on the card, through replaceAndConnect.
        if (std::optional<sharedprofile::Prompt> prompt = sharedprofile::PromptFor(id, answer)) {
          showPrompt(*prompt);
          return;
        }
        proceed();
      });
}

void SharedProfileGate::showPrompt(const sharedprofile::Prompt& prompt) {
  AssertGtkThread("showSharedPrompt");
  std::vector<DialogChoice> choices;
  // Copied because the choices run after this function has returned, when the prompt reference may
  // be gone.
  const std::string id = prompt.ProfileID;
  if (prompt.OffersSeparate) {
    choices.push_back({own_.tr.T("shared.separate"), true,
                       [this, id] { replaceAndConnect(id, &api::Client::SeparateProfile); },
                       false});
  }
  if (prompt.OffersDisconnectOther) {
    // One offer at most carries the true flag: the separate profile when it is offered, otherwise
    // this one. This choice also asks for a confirmation first, as it affects another device.
    choices.push_back({own_.tr.T("shared.disconnectOther"), !prompt.OffersSeparate,
                       [this, id] {
                         screen_.confirmDialog(
                             own_.tr.T("shared.confirm.title"), own_.tr.T("shared.confirm.message"),
                             own_.tr.T("shared.confirm.action"), [this, id] {
                               replaceAndConnect(id, &api::Client::DisconnectOtherDevice);
                             });
                       },
                       false});
  }
  choices.push_back({own_.tr.T("action.cancel"), false, {}, true});
  showCard_(own_.tr.T("shared.title"), own_.tr.T("shared.message"), std::move(choices));
}

void SharedProfileGate::replaceAndConnect(const std::string& id, Replacement action) {
  AssertGtkThread("replaceSharedAndConnect");
  std::optional<tunnels::SavedTunnel> before = own_.store->Get(id);
  // The profile may have been removed while the card stood open. Leaving before beginWait means
  // there is no wait to end.
  if (!before) return;
  std::optional<std::string> key = publicKeyOf(*before);
  road_.beginWait();
  screen_.applyConnectStyle(own_.engine->State());
  const int gen = road_.generation();
  // Tied to own_.alive, not to road_.token() as in the check: a cancelled start must not lose text
  // the service has already handed out. Staleness is therefore tested by hand with gen.
  RunTask<std::string>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token = own_.sess->Token(), key,
       action]() -> Result<std::string> {
        // An empty string stands for every failure here: no key, a failed call or a refused text.
        // The callback needs just one test.
        if (!key) return std::string();
        api::Client client = api::New(base, token);
        Result<std::string> got = (client.*action)(TaskContext().WithTimeout(kReplaceLimit), *key);
        if (!got) return std::string();
        return acceptedReplacement(*got);
      },
      [this, id, gen, before = *before](Result<std::string> r) {
        std::string text = r ? *r : std::string();
        if (!text.empty()) {
          if (Status st = own_.store->ReplaceConf(id, text); !st) {
            core::Logf("[quarn] shared profile: {}", st.error().Text());
            // Clearing the text sends a failed store down the same path as a failed call, so the
            // user sees the message below.
            text.clear();
          }
        }
        if (text.empty()) screen_.showMessage(own_.tr.T("shared.failed"), "", own_.tr.T("mfa.ok"));
        screen_.reload();
        // The new text is stored whatever happened meanwhile; the connect only for the
        // start that asked for it.
        if (!road_.current(gen)) return;
        road_.endWait();
        // Read again so that the connect uses the text just stored, not the copy taken before the
        // call.
        std::optional<tunnels::SavedTunnel> now = own_.store->Get(id);
        own_.tunnel.connectSelected(now ? *now : before);
      });
}

void SharedProfileGate::noteUsed(const std::string& id) {
  uses_.NoteUsed(id, GetDeps().clock->Now());
}

}  // namespace quarn::ui
