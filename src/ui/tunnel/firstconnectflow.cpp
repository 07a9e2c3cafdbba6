// The first-connect card of the empty screen: the offer, the start, the wait for the new
// server and the connect to it.
#include "ui/tunnel/firstconnectflow.hpp"

#include <glibmm/main.h>

#include <chrono>
#include <cstdlib>
#include <optional>

#include "api/client.hpp"
#include "core/log.hpp"
#include "firstconnect/firstconnect.hpp"
#include "session/deviceid.hpp"
#include "tunnels/home.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/tunnel/firstconnectcard.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using firstconnect::UI;

// The start may take twice as long as the check. A request past its limit comes back as a failed
// result, which the callbacks below handle like other failures.
constexpr auto kCheckDeadline = 15s;
constexpr auto kStartDeadline = 30s;

// An unset variable makes getenv return null, which std::string must not be built from, so it is
// read as empty, the same as a variable set to nothing.
FirstLocale localeFor(const i18n::Translator& tr) {
  return firstConnectLocale(tr.Lang(), [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
}

}  // namespace

FirstConnectFlow::FirstConnectFlow(WindowHost& host, WindowOwners own, ConnectRoad& road,
                                   ReclaimFlow& reclaim)
    : host_(host), own_(std::move(own)), road_(road), reclaim_(reclaim) {}

Gtk::Widget* FirstConnectFlow::buildFirstConnectBlock() {
  // A managed widget is deleted by the container it is put in, so fcCard_ only points at it. A
  // later build replaces the pointer.
  fcCard_ = Gtk::make_managed<FirstConnectCard>(
      own_.tr, FirstConnectCard::Actions{.start = [this] { startFirstConnect(); }});
  return fcCard_;
}

bool FirstConnectFlow::runningHidden() const {
  return tunnels::RunningHidden(road_.running(),
                                own_.engine->State() != vpn::Disconnected || reclaim_.reclaiming(),
                                host_.items())
      .has_value();
}

// Wider than runningHidden: it also counts a start still on its way and an ending one, and it does
// not look at the list.
bool FirstConnectFlow::tunnelRunsOrStarts() const {
  return own_.engine->State() != vpn::Disconnected || own_.tunnel.startOnItsWay() ||
         reclaim_.reclaiming() || road_.ending();
}

// The stored ui is only a wish. With UIOffer set and one profile in the list this is still false,
// so the card gives way without fc_ being changed.
bool FirstConnectFlow::firstConnectShown(bool signed_in) const {
  return signed_in && fc_.ui != UI::UIHidden && host_.items().empty() && !runningHidden();
}

void FirstConnectFlow::applyFirstConnect(bool show) {
  if (fcCard_ != nullptr) fcCard_->Show(show, fc_.ui);
}

// Asks the service whether to offer the card. At most one check is under way, and none begins
// during a run or while signed out.
void FirstConnectFlow::checkFirstConnect() {
  AssertGtkThread("checkFirstConnect");
  if (fc_.running || fc_.checking || !own_.sess->IsLoggedIn()) return;
  // With a profile in the list, or a hidden one running, the answer is known without a request.
  // The text is refreshed only when the card really goes away.
  if (!host_.items().empty() || runningHidden()) {
    if (fc_.ui != UI::UIHidden) {
      fc_.ui = UI::UIHidden;
      host_.refreshEmptyText(true);
    }
    return;
  }
  // Generation and token are noted before the request. The reply compares them, as a reset or
  // another sign-in may come while the worker waits.
  const int g = fc_.gen.Value();
  const std::string token = own_.sess->Token();
  fc_.checking = true;
  // Locale, address and token are read here and handed over by value, so the worker touches no
  // member of this object.
  FirstLocale loc = localeFor(own_.tr);
  RunTask<api::FirstConnectState>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token, loc] {
        return api::New(base, token)
            .FirstConnectState(TaskContext().WithTimeout(kCheckDeadline), loc.locale, loc.region);
      },
      [this, g, token](Result<api::FirstConnectState> r) {
        // This test comes before checking is cleared. After a reset a newer check may have set the
        // flag again, and a late reply of the old one must not clear it.
        if (!fc_.gen.Current(g)) return;
        fc_.checking = false;
        // A start pressed during the check has put the card on UIPreparing, and this answer must
        // not overwrite it. With another token the answer is about another session.
        if (fc_.running || own_.sess->Token() != token) return;
        const bool show = firstconnect::ShowOffer(r);
        // A retry-later card stays while the account is still eligible.
        if (fc_.ui == UI::UIRetryLater && show) return;
        fc_.ui = show ? UI::UIOffer : UI::UIHidden;
        host_.refreshEmptyText(own_.sess->IsLoggedIn());
      });
}

// Does not wait for a check under way: that check's reply sees running and leaves the card alone.
void FirstConnectFlow::startFirstConnect() {
  AssertGtkThread("startFirstConnect");
  if (fc_.running || !own_.sess->IsLoggedIn()) return;
  // Set before the request goes out, so a second press returns at the guard above.
  fc_.running = true;
  // Kept to learn, when the server appears, whether the user has acted since this press.
  word_ = road_.word();
  const int g = fc_.gen.Value();
  const std::string token = own_.sess->Token();
  fc_.ui = UI::UIPreparing;
  host_.refreshEmptyText(true);
  FirstLocale loc = localeFor(own_.tr);
  RunTask<std::string>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token, loc]() -> Result<std::string> {
        api::FirstConnectStartBody body{loc.locale, loc.region, session::DeviceID()};
        Result<std::string> status =
            api::New(base, token)
                .FirstConnectStart(TaskContext().WithTimeout(kStartDeadline), body);
        // A failed request becomes the plain status "unavailable", so NextFor decides on failures
        // and on the service's own answers in one place.
        if (!status) {
          core::Logf("[quarn] first connect: start: {}", status.error().Text());
          return std::string("unavailable");
        }
        return status;
      },
      [this, g, token](Result<std::string> status) {
        if (!fc_.gen.Current(g)) return;
        // Without clearing running here, later checks and starts would keep returning at their
        // guards.
        if (own_.sess->Token() != token) {
          fc_.running = false;
          return;
        }
        switch (firstconnect::NextFor(status ? *status : "unavailable")) {
          // The waiting time counts from the accepted start, not from the press. running stays
          // true throughout the polling, and the poll refreshes the text itself.
          case firstconnect::StartStep::StartPoll:
            fc_.started = vpn::CurrentSystem()->now();
            pollFirstConnect(g, token);
            return;
          case firstconnect::StartStep::StartRetryLater:
            fc_.running = false;
            fc_.ui = UI::UIRetryLater;
            break;
          case firstconnect::StartStep::StartHide:
            fc_.running = false;
            fc_.ui = UI::UIHidden;
            break;
        }
        host_.refreshEmptyText(own_.sess->IsLoggedIn());
      });
}

// One round of the wait: sync the account, then look at the list in firstConnectPolled.
// bindAccount must have been called before.
void FirstConnectFlow::pollFirstConnect(int gen, const std::string& token) {
  AssertGtkThread("pollFirstConnect");
  account_->sync(true, [this, gen, token] { firstConnectPolled(gen, token); });
}

void FirstConnectFlow::firstConnectPolled(int gen, const std::string& token) {
  AssertGtkThread("firstConnectPolled");
  if (!fc_.gen.Current(gen) || !fc_.running) return;
  if (own_.sess->Token() != token) {
    fc_.running = false;
    return;
  }
  // The account profile of this environment, as the list shows it ("acct:" id); the list
  // read anew, as the sync may have changed the store without a reload.
  host_.reload();
  // The first entry with an account user id is taken; imported ones without it are passed over. It
  // is copied, so it outlasts the reload further down.
  std::optional<tunnels::SavedTunnel> account;
  for (const tunnels::SavedTunnel& t : host_.items()) {
    if (!t.AccountVpnUserID().empty()) {
      account = t;
      break;
    }
  }
  // The run is closed before the host or the tunnel is called, so whatever they call back finds no
  // run in progress.
  if (account) {
    fc_.running = false;
    fc_.ui = UI::UIHidden;
    fcPollTimer_ = {};
    if (tunnelRunsOrStarts() || !ConnectRoad::holds(word_)) {
      // The user started a tunnel meanwhile, or acted otherwise: a connect would toggle it
      // off or overrule them. The new server waits in the list.
      host_.refreshEmptyText(own_.sess->IsLoggedIn());
      host_.showMessage(own_.tr.T("firstConnect.ready"), "", own_.tr.T("mfa.ok"));
      return;
    }
    // The new server is made the selection and remembered before the connect is asked for.
    host_.setSelectedID(account->ID);
    own_.store->SetLastSelected(account->ID);
    host_.reload();
    own_.tunnel.onConnect();
    return;
  }
  // The cast drops fractions: 14.9 s counts as 14 s.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(vpn::CurrentSystem()->now() - fc_.started);
  firstconnect::PollDelay next = firstconnect::NextPollDelay(elapsed);
  if (!next.keep_looking) {
    fc_.running = false;
    fc_.ui = UI::UIRetryLater;
    host_.refreshEmptyText(own_.sess->IsLoggedIn());
    return;
  }
  fc_.ui = firstconnect::UIWhileWaiting(elapsed);
  host_.refreshEmptyText(own_.sess->IsLoggedIn());
  fcPollIn_ = next.delay;
  // Generation and run are tested again when the timer fires, since a reset can come during the
  // delay.
  fcPollNext_ = [this, gen, token] {
    if (fc_.gen.Current(gen) && fc_.running) pollFirstConnect(gen, token);
  };
  fcPollTimer_ = WindowTimers().Every(
      [this] {
        // A copy is run because the poll can lead back to firstConnectPolled, which assigns
        // fcPollNext_ and would destroy the function while it executes. Returning false makes the
        // repeating timer fire once; the next round sets a new one.
        std::function<void()> run = fcPollNext_;
        if (run) run();
        return false;
      },
      static_cast<unsigned>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next.delay).count()));
}

// Cancelling the generation comes first in meaning: replies still on their way turn stale, so the
// flags can be cleared without waiting for them. The empty text is not refreshed here.
void FirstConnectFlow::resetFirstConnect() {
  AssertGtkThread("resetFirstConnect");
  fc_.gen.Cancel();
  fc_.running = false;
  fc_.checking = false;
  fc_.ui = UI::UIHidden;
  if (fcCard_ != nullptr) fcCard_->StopPulse();
  fcPollTimer_ = {};
}

}  // namespace quarn::ui
