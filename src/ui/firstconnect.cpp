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
#include "ui/connect.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;
using firstconnect::UI;

constexpr auto kCheckDeadline = 15s;
constexpr auto kStartDeadline = 30s;
constexpr int kPulseMs = 120;

// An unset variable is passed on as an empty string, because constructing a std::string from the
// null pointer that getenv returns is undefined.
FirstLocale localeFor(const i18n::Translator& tr) {
  return firstConnectLocale(tr.Lang(), [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  });
}

}  // namespace

// Builds the card hidden, with the line, button and progress bar all in place; applyFirstConnect
// later picks what shows by the state in fc_.ui. The pulse flag is cleared first so that the next
// waiting state starts a timer for the new bar.
Gtk::Widget* ConnectWindow::buildFirstConnectBlock() {
  fcPulsing_ = false;
  fcPulse_ = {};
  fcBox_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 20);
  fcBox_->set_margin_top(16);
  fcLine_ = Gtk::make_managed<Gtk::Label>(tr_.T("firstConnect.offer"));
  fcLine_->set_wrap(true);
  fcLine_->set_justify(Gtk::Justification::CENTER);
  fcLine_->set_halign(Gtk::Align::CENTER);
  fcLine_->add_css_class("quarn-first-connect");
  fcButton_ = Gtk::make_managed<Gtk::Button>(tr_.T("conn.connect"));
  fcButton_->add_css_class("suggested-action");
  fcButton_->add_css_class("quarn-primary");
  fcButton_->signal_clicked().connect([this] { startFirstConnect(); });
  fcProgress_ = Gtk::make_managed<Gtk::ProgressBar>();
  fcProgress_->add_css_class("quarn-progress");
  fcProgress_->set_pulse_step(0.08);
  fcProgress_->set_valign(Gtk::Align::CENTER);
  fcProgress_->set_visible(false);
  fcBox_->append(*fcLine_);
  fcBox_->append(*fcButton_);
  fcBox_->append(*fcProgress_);
  fcBox_->set_visible(false);
  return fcBox_;
}

// Offered only to a signed-in user with an empty list and no running tunnel that the list lacks. A
// reclaim in progress counts as running even while the engine reports Disconnected.
bool ConnectWindow::firstConnectShown(bool signed_in) const {
  const bool hidden = tunnels::RunningHidden(
                          connTunnel_, tunnel_->State() != vpn::Disconnected || reclaiming_, items_)
                          .has_value();
  return signed_in && fc_.ui != UI::UIHidden && items_.empty() && !hidden;
}

// Maps fc_.ui to the card's text and to either the button or the progress bar. Does nothing before
// the card is built.
void ConnectWindow::applyFirstConnect(bool show) {
  if (fcBox_ == nullptr) return;
  fcBox_->set_visible(show);
  if (!show) {
    fcPulsing_ = false;
    fcPulse_ = {};
    return;
  }
  const char* key = "firstConnect.offer";
  if (fc_.ui == UI::UIPreparing) key = "firstConnect.preparing";
  if (fc_.ui == UI::UIPreparingLonger) key = "firstConnect.preparingLonger";
  if (fc_.ui == UI::UIRetryLater) key = "firstConnect.retryLater";
  fcLine_->set_text(tr_.T(key));
  const bool waiting = firstconnect::Waiting(fc_.ui);
  fcButton_->set_visible(!waiting);
  fcProgress_->set_visible(waiting);
  // The flag keeps one pulse timer however often this is called during a wait. The tick returns
  // false, which removes the timeout, once the flag is cleared or the state stops waiting.
  if (waiting && !fcPulsing_) {
    fcPulsing_ = true;
    fcPulse_ = Glib::signal_timeout().connect(
        [this] {
          if (fcPulsing_ && firstconnect::Waiting(fc_.ui)) {
            fcProgress_->pulse();
            return true;
          }
          fcPulsing_ = false;
          return false;
        },
        kPulseMs);
  }
}

// Asks the service whether to offer a first connection, one request at a time and not during a
// start. A profile in the list, or a running tunnel that the list lacks, settles it without a
// request and hides the card.
void ConnectWindow::checkFirstConnect() {
  AssertGtkThread("checkFirstConnect");
  if (fc_.running || fc_.checking || !sess_->IsLoggedIn()) return;
  const bool hidden = tunnels::RunningHidden(
                          connTunnel_, tunnel_->State() != vpn::Disconnected || reclaiming_, items_)
                          .has_value();
  if (!items_.empty() || hidden) {
    if (fc_.ui != UI::UIHidden) {
      fc_.ui = UI::UIHidden;
      refreshEmptyText(true);
    }
    return;
  }
  // The generation is only read here; resetFirstConnect cancels it. A late answer must then return
  // before touching checking, which the reset has already cleared and a newer check may have set
  // again.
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
        if (!fc_.gen.Current(g)) return;
        fc_.checking = false;
        // A start pressed while the check was out has already moved the card to preparing, and an
        // answer fetched with another token says nothing about the present session.
        if (fc_.running || sess_->Token() != token) return;
        const bool show = firstconnect::ShowOffer(r);
        // A retry-later card stays while the account is still eligible.
        if (fc_.ui == UI::UIRetryLater && show) return;
        fc_.ui = show ? UI::UIOffer : UI::UIHidden;
        refreshEmptyText(sess_->IsLoggedIn());
      });
}

// Asks the service to prepare a server, then hands over to polling. The running flag stays set
// from here through all polling rounds, which keeps out a second start and any new check until an
// outcome or a reset clears it.
void ConnectWindow::startFirstConnect() {
  AssertGtkThread("startFirstConnect");
  if (fc_.running || !sess_->IsLoggedIn()) return;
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
        // A failed request is logged and turned into the status "unavailable", so the window
        // callback decides on failures and service answers alike through NextFor.
        if (!status) {
          core::Logf("[quarn] first connect: start: {}", status.error().Text());
          return std::string("unavailable");
        }
        return status;
      },
      [this, g, token](Result<std::string> status) {
        if (!fc_.gen.Current(g)) return;
        // The session changed, so the answer is dropped, but running must still be cleared or
        // later checks and starts would be refused.
        if (sess_->Token() != token) {
          fc_.running = false;
          return;
        }
        switch (firstconnect::NextFor(status ? *status : "unavailable")) {
          // Leaves running set and takes the start time from which firstConnectPolled measures
          // every later delay. The card already says preparing, so no refresh is needed.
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
        refreshEmptyText(sess_->IsLoggedIn());
      });
}

// One polling round: sync the account, then look in the store. The continuation receives no sync
// result, so firstConnectPolled judges by the stored profiles alone.
void ConnectWindow::pollFirstConnect(int gen, const std::string& token) {
  AssertGtkThread("pollFirstConnect");
  syncAccountWith(true, [this, gen, token] { firstConnectPolled(gen, token); });
}

void ConnectWindow::firstConnectPolled(int gen, const std::string& token) {
  AssertGtkThread("firstConnectPolled");
  if (!fc_.gen.Current(gen) || !fc_.running) return;
  if (sess_->Token() != token) {
    fc_.running = false;
    return;
  }
  // The first account profile in the store's order ends the wait; profiles from other sources are
  // skipped. It becomes the selection, in the window and in the store, before connectFlow runs.
  for (const tunnels::SavedTunnel& t : store_->List()) {
    if (t.Source != tunnels::kSourceAccount) continue;
    fc_.running = false;
    fc_.ui = UI::UIHidden;
    fcPollTimer_ = {};
    selectedID_ = t.ID;
    store_->SetLastSelected(t.ID);
    reload();
    switch_.switchGen++;
    connectFlow();
    return;
  }
  // Whole seconds, rounded down: 9.9 s since the start counts as 9. The same value decides whether
  // to go on, how long to pause and which waiting text to show.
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
  fcPollNext_ = [this, gen, token] {
    if (fc_.gen.Current(gen) && fc_.running) pollFirstConnect(gen, token);
  };
  fcPollTimer_ = Glib::signal_timeout().connect(
      [this] {
        // Runs a copy, because the round may reach firstConnectPolled again and assign a new
        // fcPollNext_, which would destroy the function while it is executing.
        std::function<void()> run = fcPollNext_;
        if (run) run();
        return false;
      },
      static_cast<unsigned>(
          std::chrono::duration_cast<std::chrono::milliseconds>(next.delay).count()));
}

// Cancelling the generation makes outstanding check, start and poll answers return early, before
// they clear any flag, so the flags have to be cleared here as well.
void ConnectWindow::resetFirstConnect() {
  AssertGtkThread("resetFirstConnect");
  fc_.gen.Cancel();
  fc_.running = false;
  fc_.checking = false;
  fc_.ui = UI::UIHidden;
  fcPulsing_ = false;
  fcPulse_ = {};
  fcPollTimer_ = {};
}

}  // namespace quarn::ui
