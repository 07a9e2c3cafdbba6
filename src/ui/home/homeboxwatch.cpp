/*
 * Runs the Box polling loop on the GTK thread and turns each answer into card state and stored
 * homes. A start asks for the list at once; the answer updates the shared record homeBox_, starts
 * enrolments for ready Boxes, redraws the card and sets the timer for the next request. Network
 * calls run in tasks that carry copies of the address and token, and their answers are checked
 * against the current session before they count. A generation number tells timers and answers of
 * an earlier start from those of the current one.
 */
#include "ui/home/homeboxwatch.hpp"

#include <unistd.h>

#include <array>
#include <chrono>

#include <gtkmm/window.h>

#include "api/client.hpp"
#include "api/error.hpp"
#include "config/homeenroll.hpp"
#include "core/log.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/home/homeboxcard.hpp"

namespace quarn::ui {

namespace {

using namespace std::chrono_literals;

// Every time in the record is read from this clock, which can be replaced through the deps, so
// deadlines can be passed without waiting.
homebox::Time monoNow() { return GetDeps().clock->Monotonic(); }

std::string deviceName() {
  std::array<char, 256> buf{};
  // One byte is held back from gethostname, so the zeroed buffer stays terminated even if a long
  // name is cut off.
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "Linux";
  return buf.data();
}

}  // namespace

HomeBoxWatch::HomeBoxWatch(WindowHost& host, WindowOwners own)
    : host_(host), own_(std::move(own)) {}

Gtk::Widget* HomeBoxWatch::buildHomeBoxCard() {
  boxCard_ = Gtk::make_managed<HomeBoxCard>(
      own_.tr, HomeBoxCard::Actions{[this] { onAcceptHomeBox(); }, [this] { onDismissHomeBox(); }});
  // A rebuilt view (language change) shows what the state says at once.
  refreshHomeBoxCard();
  return boxCard_;
}

Gtk::Widget* HomeBoxWatch::buildHomeReadyNotice() {
  readyNotice_ = Gtk::make_managed<HomeReadyNotice>(own_.tr);
  return readyNotice_;
}

bool HomeBoxWatch::homeBoxSeen() const {
  const Gtk::Window& w = host_.window();
  if (!w.get_visible()) return false;
  GObject* obj = G_OBJECT(const_cast<GtkWindow*>(w.gobj()));
  // Reading a property the class does not have would only log a GLib warning, so it is looked up
  // first. Without it, a visible window counts as seen.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(obj), "suspended") == nullptr) return true;
  gboolean suspended = FALSE;
  g_object_get(obj, "suspended", &suspended, nullptr);
  return suspended == FALSE;
}

void HomeBoxWatch::startHomeBoxWatch() {
  AssertGtkThread("startHomeBoxWatch");
  if (own_.sess->Token().empty() || homeBox_.unsupported || !homeBoxSeen()) return;
  // Stopping first moves the generation on and drops the old timer, so two starts in a row leave
  // one polling chain, not two.
  stopHomeBoxWatch();
  homeBox_.fastPhaseUntil = monoNow() + 300s;
  pollHomeBoxes(homeBox_.gen.Value());
}

void HomeBoxWatch::stopHomeBoxWatch() {
  // A request already out is not aborted; its answer still arrives, but under a generation that is
  // no longer current.
  homeBox_.gen.Cancel();
  pollTimer_.disconnect();
}

void HomeBoxWatch::resetHomeBoxes() {
  stopHomeBoxWatch();
  homeBox_.boxes.clear();
  homeBox_.accepting.clear();
  homeBox_.acceptedAt.clear();
  homeBox_.late.clear();
  homeBox_.fastPhaseUntil = {};
  homeBox_.fastUntil.reset();
  homeBox_.failedID.clear();
  homeBox_.unsupported = false;
  homeBox_.autoAdd.ForgetTries();
  if (readyNotice_ != nullptr) readyNotice_->Hide();
  refreshHomeBoxCard();
}

void HomeBoxWatch::pollHomeBoxes(int generation) {
  // One request at a time. A start that comes while one is out returns here and is made up for
  // when the answer arrives.
  if (homeBox_.inFlight) return;
  homeBox_.inFlight = true;
  const std::string base = own_.env.APIBaseURL(), token = own_.sess->Token();
  RunTask<homebox::Boxes>(
      own_.alive,
      [base, token] { return api::New(base, token).MyHomeBoxes(TaskContext().WithTimeout(15s)); },
      [this, generation, token](Result<homebox::Boxes> r) {
        // Must be cleared before the follow-up poll below, which would otherwise return at once.
        homeBox_.inFlight = false;
        onHomeBoxes(std::move(r), token);
        // The watch was restarted while this request was out, and the answer set no timer: ask
        // once more for the current generation. If a timer is set, the chain already goes on.
        if (!homeBox_.gen.Current(generation) && !pollTimer_.connected() &&
            !own_.sess->Token().empty() && !homeBox_.unsupported && homeBoxSeen()) {
          pollHomeBoxes(homeBox_.gen.Value());
        }
      });
}

void HomeBoxWatch::onHomeBoxes(Result<homebox::Boxes> list, const std::string& token) {
  // An answer belongs to the session that asked. After a sign-out or a change of token it is
  // dropped whole, and no timer is set.
  if (own_.sess->Token().empty() || own_.sess->Token() != token) return;
  if (!list) {
    const int status = api::StatusOf(list.error());
    // A 404 stops the watch until resetHomeBoxes clears the flag; a 401 sets no further poll but
    // does not block a later start. Other errors go on to the timer with the record as it was.
    if (status == 404) homeBox_.unsupported = true;
    if (status == 404 || status == 401) return;
  } else {
    const config::HomeEnrollState enroll = config::LoadHomeEnroll();
    homebox::Dismissed kept =
        takeHomeBoxes(homeBox_, std::move(*list), enroll.DismissedOffers, monoNow());
    // Written back only when the new list changed the dismissals, so that an ordinary poll does
    // not touch the stored state.
    if (kept != enroll.DismissedOffers) enroll.SetDismissedOffers(kept);
    addReadyHomes(homeBox_.boxes, token);
    refreshHomeBoxCard();
  }
  // The dismissals are loaded again because they may just have been rewritten. No value means
  // there is nothing left to watch, and the chain ends here.
  auto next = homeBoxNextPoll(homeBox_, config::LoadHomeEnroll().DismissedOffers, monoNow());
  if (!next || !homeBoxSeen()) return;
  pollTimer_.disconnect();
  homeBox_.timerAfter = *next;
  pollTimer_ = WindowTimers().After(*next, own_.alive,
                                    [this, gen = homeBox_.gen.Value()] { onHomeBoxTimer(gen); });
}

void HomeBoxWatch::onHomeBoxTimer(int generation) {
  // The connection is spent. Clearing it first lets pollPending and the check after an answer see
  // that no timer is set.
  pollTimer_ = {};
  if (homeBox_.gen.Current(generation) && homeBoxSeen()) pollHomeBoxes(generation);
}

homebox::IDSet HomeBoxWatch::homesOnDevice() const {
  homebox::IDSet ids;
  for (const auto& t : own_.store->List()) {
    if (!t.HomeNodeID.empty()) ids.insert(t.HomeNodeID);
  }
  return ids;
}

void HomeBoxWatch::addReadyHomes(const homebox::Boxes& list, const std::string& token) {
  const config::HomeEnrollState enroll = config::LoadHomeEnroll();
  const auto now = monoNow();
  const auto nodes = homebox::HomesToAdd(list, homesOnDevice(), enroll.Enrolled, enroll.Removed,
                                         enroll.Declined, homeBox_.autoAdd.Busy(now));
  for (const std::string& node : nodes) {
    // Begin can refuse a node, which is then skipped. Finish in the answer is its counterpart.
    if (!homeBox_.autoAdd.Begin(node, now)) continue;
    // Keeps the address and token the enrolment was asked with, so ShouldSave can compare them
    // with the current ones when the answer comes.
    homebox::Round round{own_.env.APIBaseURL(), core::Secret(token)};
    RunTask<api::HomeEnrollResult>(
        own_.alive,
        [round, node, name = deviceName()] {
          return api::New(round.APIBase, round.Token.Reveal())
              .EnrollHome(TaskContext().WithTimeout(45s), node, name);
        },
        [this, round, node](Result<api::HomeEnrollResult> r) {
          // Runs before every early return, so that a failed or dropped answer also ends the
          // attempt.
          homeBox_.autoAdd.Finish(node);
          if (!r || r->Config.empty()) {
            core::Logf("quarn-home: automatic add of a ready box failed");
            return;
          }
          // Up to 45 seconds may have passed, so session, environment and the homes on the device
          // are read again here instead of relying on what addReadyHomes saw.
          if (!homebox::ShouldSave(round, own_.env.APIBaseURL(), own_.sess->Token(),
                                   homesOnDevice().contains(node))) {
            core::Logf(
                "quarn-home: automatic add answer dropped (session, environment or profile "
                "changed)");
            return;
          }
          const std::string name =
              r->NodeName.empty() ? own_.tr.T("home.defaultName") : r->NodeName;
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
          auto [saved, st] = own_.store->AddHome("imp:" + std::to_string(ns), name, r->Config, node,
                                                 own_.env.Current(), own_.sess->Email());
          // Marked joined only once it is stored: a refused text (a script hook, say)
          // leaves the home to be offered again on a later poll.
          if (!st) {
            core::Logf("quarn-home: automatic add of a ready box failed: {}", st.error().Text());
            return;
          }
          config::HomeEnrollState{}.MarkAutoAdded(node);
          selectArrival(host_, own_, saved);
          if (readyNotice_ != nullptr) readyNotice_->Show();
        });
  }
}

void HomeBoxWatch::refreshHomeBoxCard() {
  if (boxCard_ == nullptr) return;
  const HomeBoxCardView v = homeBoxCardView(homeBox_, config::LoadHomeEnroll().DismissedOffers);
  // The presses act on this id, so it has to follow the view on every redraw.
  homeBox_.cardBoxID = v.boxID;
  boxCard_->Show(v);
}

void HomeBoxWatch::onAcceptHomeBox() {
  // Copied at the press: a poll may put another Box on the card before the answer comes, and the
  // result must still count for this one.
  const std::string id = homeBox_.cardBoxID, token = own_.sess->Token();
  if (id.empty() || token.empty()) return;
  boxCard_->SetBusy(true);
  RunTask<void>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token, id] {
        return api::New(base, token).AcceptHomeBox(TaskContext().WithTimeout(15s), id);
      },
      [this, token, id](Status st) {
        if (own_.sess->Token() != token) return;
        if (!st) {
          homeBox_.failedID = id;
          refreshHomeBoxCard();
          return;
        }
        const auto now = monoNow();
        homeBox_.failedID.clear();
        // Recorded before the redraw, so that the card already shows the acceptance and no longer
        // the offer.
        homeBox_.accepting.insert(id);
        homeBox_.acceptedAt[id] = now;
        homeBox_.late.erase(id);
        homeBox_.fastUntil = now + 90s;
        refreshHomeBoxCard();
        // Asks for the list at once instead of waiting for the pending timer, and opens a new fast
        // phase.
        startHomeBoxWatch();
      });
}

void HomeBoxWatch::onDismissHomeBox() {
  // The offer the card shows, which with several offers need not be the first one.
  const homebox::HomeBox* first = nullptr;
  for (const auto& b : homeBox_.boxes) {
    if (b.BoxID == homeBox_.cardBoxID && b.SetupState == homebox::kOffer) first = &b;
  }
  // An offer whose acceptance went through can no longer be put off, even if the last list still
  // shows it as an offer.
  if (first == nullptr || !first->PendingOffer || homeBox_.accepting.contains(first->BoxID)) return;
  const config::HomeEnrollState enroll = config::LoadHomeEnroll();
  auto dismissed = enroll.DismissedOffers;
  // The offer's time is stored, not just the Box, so a dismissal of t1 does not hide a later offer
  // t2 of the same Box.
  dismissed[first->BoxID] = first->PendingOffer->At;
  enroll.SetDismissedOffers(dismissed);
  homeBox_.failedID.clear();
  refreshHomeBoxCard();
}

}  // namespace quarn::ui
