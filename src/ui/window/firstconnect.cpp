// The first-connect card of the empty screen: the offer, the start, the wait for the new
// server and the connect to it.
#include <glibmm/main.h>

#include <chrono>
#include <cstdlib>

#include "api/client.hpp"
#include "core/log.hpp"
#include "firstconnect/firstconnect.hpp"
#include "session/deviceid.hpp"
#include "tunnels/home.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/firstconnectcard.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using firstconnect::UI;

constexpr auto kCheckDeadline = 15s;
constexpr auto kStartDeadline = 30s;

// An unset variable is handed on as an empty string, since a std::string must not be built from a
// null pointer.
FirstLocale localeFor(const i18n::Translator& tr) {
  return firstConnectLocale(tr.Lang(), [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
}

}  // namespace

Gtk::Widget* ConnectWindow::buildFirstConnectBlock() {
  fcCard_ = Gtk::make_managed<FirstConnectCard>(
      tr_, FirstConnectCard::Actions{.start = [this] { startFirstConnect(); }});
  return fcCard_;
}

// The card needs all four: a signed-in user, a card state other than hidden, an empty list, and no
// value from RunningHidden. A connection being reclaimed counts as running here, even while the
// tunnel itself is disconnected.
bool ConnectWindow::firstConnectShown(bool signed_in) const {
  const bool hidden =
      tunnels::RunningHidden(connTunnel_, tunnel_->State() != vpn::Disconnected || reclaiming(),
                             items_)
          .has_value();
  return signed_in && fc_.ui != UI::UIHidden && items_.empty() && !hidden;
}

void ConnectWindow::applyFirstConnect(bool show) {
  if (fcCard_ != nullptr) fcCard_->Show(show, fc_.ui);
}

void ConnectWindow::checkFirstConnect() {
  AssertGtkThread("checkFirstConnect");
  // One request at a time: a start in progress or a check under way already decides the card.
  if (fc_.running || fc_.checking || !sess_->IsLoggedIn()) return;
  const bool hidden =
      tunnels::RunningHidden(connTunnel_, tunnel_->State() != vpn::Disconnected || reclaiming(),
                             items_)
          .has_value();
  if (!items_.empty() || hidden) {
    // Redrawn only when the card was up, so repeated checks with a filled list cost nothing.
    if (fc_.ui != UI::UIHidden) {
      fc_.ui = UI::UIHidden;
      refreshEmptyText(true);
    }
    return;
  }
  // The generation tells a reset apart, the token a change of account; the reply is used only when
  // both still match.
  const int g = fc_.gen.Value();
  const std::string token = sess_->Token();
  fc_.checking = true;
  FirstLocale loc = localeFor(tr_);
  RunTask<api::FirstConnectState>(
      alive(),
      [base = env_.APIBaseURL(), token, loc] {
        return api::New(base, token)
            .FirstConnectState(TaskContext().WithTimeout(kCheckDeadline), loc.locale, loc.region);
      },
      [this, g, token](Result<api::FirstConnectState> r) {
        // A stale reply must not touch `checking`: the reset has cleared it, and a newer check may
        // have set it again.
        if (!fc_.gen.Current(g)) return;
        fc_.checking = false;
        // A start pressed during the check wins, and its card state is not overwritten by the late
        // answer.
        if (fc_.running || sess_->Token() != token) return;
        const bool show = firstconnect::ShowOffer(r);
        // A retry-later card stays while the account is still eligible.
        if (fc_.ui == UI::UIRetryLater && show) return;
        fc_.ui = show ? UI::UIOffer : UI::UIHidden;
        refreshEmptyText(sess_->IsLoggedIn());
      });
}

void ConnectWindow::startFirstConnect() {
  AssertGtkThread("startFirstConnect");
  if (fc_.running || !sess_->IsLoggedIn()) return;
  // Set before the task begins, so a second press stops at the guard above. It stays set through
  // the polling until one of the end states or a reset clears it.
  fc_.running = true;
  const int g = fc_.gen.Value();
  const std::string token = sess_->Token();
  fc_.ui = UI::UIPreparing;
  refreshEmptyText(true);
  FirstLocale loc = localeFor(tr_);
  RunTask<std::string>(
      alive(),
      [base = env_.APIBaseURL(), token, loc]() -> Result<std::string> {
        api::FirstConnectStartBody body{loc.locale, loc.region, session::DeviceID()};
        Result<std::string> status =
            api::New(base, token)
                .FirstConnectStart(TaskContext().WithTimeout(kStartDeadline), body);
        // A failed request becomes a status of its own, so NextFor decides about it in the same
        // way as about an answer from the service.
        if (!status) {
          core::Logf("[quarn] first connect: start: {}", status.error().Text());
          return std::string("unavailable");
        }
        return status;
      },
      [this, g, token](Result<std::string> status) {
        if (!fc_.gen.Current(g)) return;
        if (sess_->Token() != token) {
          fc_.running = false;
          return;
        }
        switch (firstconnect::NextFor(status ? *status : "unavailable")) {
          case firstconnect::StartStep::StartPoll:
            // The waiting time counts from the accepted start, not from the press, so a slow
            // request takes nothing from it.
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
        refreshEmptyText(sess_->IsLoggedIn());
      });
}

void ConnectWindow::pollFirstConnect(int gen, const std::string& token) {
  AssertGtkThread("pollFirstConnect");
  // A poll is an account sync; the new server is then looked for in the store, not in a reply.
  syncAccountWith(true, [this, gen, token] { firstConnectPolled(gen, token); });
}

void ConnectWindow::firstConnectPolled(int gen, const std::string& token) {
  AssertGtkThread("firstConnectPolled");
  if (!fc_.gen.Current(gen) || !fc_.running) return;
  if (sess_->Token() != token) {
    fc_.running = false;
    return;
  }
  for (const tunnels::SavedTunnel& t : store_->List()) {
    // Profiles from other sources do not end the wait. The first account tunnel in the list does.
    if (t.Source != tunnels::kSourceAccount) continue;
    fc_.running = false;
    fc_.ui = UI::UIHidden;
    fcPollTimer_ = {};
    // connectFlow takes no tunnel as an argument, so the new one is selected, and the list
    // reloaded, before it is called.
    selectedID_ = t.ID;
    store_->SetLastSelected(t.ID);
    reload();
    switch_.switchGen++;
    connectFlow();
    return;
  }
  // Whole seconds, rounded down: 4.9 s counts as 4.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(vpn::CurrentSystem()->now() - fc_.started);
  firstconnect::PollDelay next = firstconnect::NextPollDelay(elapsed);
  if (!next.keep_looking) {
    fc_.running = false;
    fc_.ui = UI::UIRetryLater;
    refreshEmptyText(sess_->IsLoggedIn());
    return;
  }
  fc_.ui = firstconnect::UIWhileWaiting(elapsed);
  refreshEmptyText(sess_->IsLoggedIn());
  fcPollIn_ = next.delay;
  // The reset can come between two polls, so generation and flag are checked again when the timer
  // fires.
  fcPollNext_ = [this, gen, token] {
    if (fc_.gen.Current(gen) && fc_.running) pollFirstConnect(gen, token);
  };
  fcPollTimer_ = Glib::signal_timeout().connect(
      [this] {
        // A copy, because the poll can lead back to firstConnectPolled, which assigns fcPollNext_
        // while the old function would still be running.
        std::function<void()> run = fcPollNext_;
        if (run) run();
        // One shot: the next timer is set by firstConnectPolled, with a delay worked out anew.
        return false;
      },
      static_cast<unsigned>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next.delay).count()));
}

void ConnectWindow::resetFirstConnect() {
  AssertGtkThread("resetFirstConnect");
  // Cancelled first: replies and polls that hold the old generation then return without touching
  // the state, so the flags have to be cleared here.
  fc_.gen.Cancel();
  fc_.running = false;
  fc_.checking = false;
  fc_.ui = UI::UIHidden;
  if (fcCard_ != nullptr) fcCard_->StopPulse();
  fcPollTimer_ = {};
}

}  // namespace quarn::ui
