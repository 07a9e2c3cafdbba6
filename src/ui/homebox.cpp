/*
 * Drives the home box part of the connect window: a card that offers a box, a watch that polls for
 * its state, and the adding of profiles for boxes that are ready. A poll runs off the GTK thread,
 * and its answer comes back there to update homeBox_, from which follow the enrolments, the card
 * and the delay to the next poll. The generation in homeBox_.gen tells a current watch from a
 * stopped one, and the token captured with a request decides whether its answer still counts.
 * Accepting an offer restarts the watch, while dismissing one is written to the enrolment config.
 */
#include <unistd.h>

#include <array>
#include <chrono>

#include <gtkmm/gestureclick.h>
#include <gtkmm/spinner.h>

#include "api/client.hpp"
#include "api/error.hpp"
#include "config/homeenroll.hpp"
#include "core/log.hpp"
#include "ui/connect.hpp"
#include "ui/deps.hpp"

namespace quarn::ui {

namespace {

using namespace std::chrono_literals;

// Deadlines here use the monotonic clock, so setting the system time neither shortens nor
// stretches them.
homebox::Time monoNow() { return GetDeps().clock->Monotonic(); }

std::string deviceName() {
  std::array<char, 256> buf{};
  // The size passed is one less than the zeroed buffer, so a name cut to fit still ends in a zero
  // byte. A failed call or an empty name gives "Linux".
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "Linux";
  return buf.data();
}

// A null css adds no class. The label is managed, so the container it is appended to takes care of
// its lifetime.
Gtk::Label* boxLabel(const std::string& text, const char* css, bool wrap) {
  auto* l = Gtk::make_managed<Gtk::Label>(text);
  if (css != nullptr) l->add_css_class(css);
  l->set_wrap(wrap);
  l->set_xalign(0);
  return l;
}

}  // namespace

Gtk::Widget* ConnectWindow::buildHomeBoxCard() {
  auto* card = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::VERTICAL, 8);
  card->add_css_class("quarn-box-card");
  card->set_valign(Gtk::Align::END);
  card->set_halign(Gtk::Align::FILL);
  card->set_margin_start(24);
  card->set_margin_end(24);
  card->set_margin_bottom(24);
  card->set_visible(false);

  auto* bar = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL);
  bar->add_css_class("quarn-box-bar");
  bar->set_halign(Gtk::Align::START);
  bar->set_size_request(36, 4);
  card->append(*bar);
  card->append(*boxLabel(tr_.T("home.box.offer.title"), "quarn-box-title", true));
  boxTail_ = boxLabel("", "quarn-muted", false);
  card->append(*boxTail_);
  boxBody_ = boxLabel(tr_.T("home.box.offer.body"), "quarn-muted", true);
  card->append(*boxBody_);
  boxError_ = boxLabel(tr_.T("home.box.failed"), "quarn-error", true);
  card->append(*boxError_);
  boxAdding_ = Gtk::make_managed<Gtk::Box>(Gtk::Orientation::HORIZONTAL, 10);
  auto* spinner = Gtk::make_managed<Gtk::Spinner>();
  spinner->start();
  boxAdding_->append(*spinner);
  auto* adding = boxLabel(tr_.T("home.box.adding"), "quarn-muted", true);
  adding->set_hexpand(true);
  boxAdding_->append(*adding);
  card->append(*boxAdding_);
  boxLate_ = boxLabel(tr_.T("home.box.notOnline"), "quarn-muted", true);
  card->append(*boxLate_);
  boxAccept_ = Gtk::make_managed<Gtk::Button>(tr_.T("home.box.offer.accept"));
  boxAccept_->add_css_class("quarn-primary");
  boxAccept_->set_margin_top(4);
  boxAccept_->signal_clicked().connect([this] { onAcceptHomeBox(); });
  card->append(*boxAccept_);
  boxLater_ = Gtk::make_managed<Gtk::Button>(tr_.T("home.box.offer.later"));
  boxLater_->add_css_class("quarn-surface");
  boxLater_->signal_clicked().connect([this] { onDismissHomeBox(); });
  card->append(*boxLater_);
  // Set after the child widgets exist: refreshHomeBoxCard() takes a null boxCard_ to mean there is
  // no card yet, and otherwise uses the children without checking them.
  boxCard_ = card;
  // A rebuilt view (language change) shows what the state says at once.
  refreshHomeBoxCard();
  return card;
}

Gtk::Widget* ConnectWindow::buildHomeReadyNotice() {
  readyNotice_ = Gtk::make_managed<Gtk::Label>(tr_.T("home.box.ready"));
  readyNotice_->add_css_class("quarn-box-ready");
  readyNotice_->set_wrap(true);
  readyNotice_->set_justify(Gtk::Justification::CENTER);
  readyNotice_->set_valign(Gtk::Align::START);
  readyNotice_->set_halign(Gtk::Align::CENTER);
  readyNotice_->set_margin_top(12);
  readyNotice_->set_margin_start(24);
  readyNotice_->set_margin_end(24);
  readyNotice_->set_visible(false);
  // A label has no clicked signal, so a gesture controller lets a press dismiss the notice before
  // its time is up.
  auto click = Gtk::GestureClick::create();
  click->signal_pressed().connect([this](int, double, double) { hideHomeReadyNotice(); });
  readyNotice_->add_controller(click);
  return readyNotice_;
}

bool ConnectWindow::homeBoxSeen() const {
  if (!get_visible()) return false;
  GObject* obj = G_OBJECT(const_cast<GtkApplicationWindow*>(gobj()));
  // The property is looked up at run time because not every GTK 4 has it. Without it, a visible
  // window counts as seen.
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(obj), "suspended") == nullptr) return true;
  gboolean suspended = FALSE;
  g_object_get(obj, "suspended", &suspended, nullptr);
  return suspended == FALSE;
}

void ConnectWindow::startHomeBoxWatch() {
  AssertGtkThread("startHomeBoxWatch");
  // Returning here leaves a watch that is already running as it was. An unsupported service stays
  // unwatched until resetHomeBoxes() clears the mark.
  if (sess_->Token().empty() || homeBox_.unsupported || !homeBoxSeen()) return;
  stopHomeBoxWatch();
  homeBox_.fastPhaseUntil = monoNow() + 300s;
  // The generation is read after stopHomeBoxWatch() has cancelled the old one, so this poll
  // belongs to the new watch.
  pollHomeBoxes(homeBox_.gen.Value());
}

// Ends the pending timer and the generation, but not a request already under way. That answer
// still arrives and clears inFlight.
void ConnectWindow::stopHomeBoxWatch() {
  homeBox_.gen.Cancel();
  if (homeBox_.timer != 0) {
    g_source_remove(homeBox_.timer);
    homeBox_.timer = 0;
  }
}

// Returns the box state to that of a fresh session. inFlight is left alone, because a running
// request clears it in its own callback.
void ConnectWindow::resetHomeBoxes() {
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
  hideHomeReadyNotice();
  refreshHomeBoxCard();
}

void ConnectWindow::pollHomeBoxes(int generation) {
  // One request at a time. A call made meanwhile does nothing here, and the callback below makes
  // up for it when needed.
  if (homeBox_.inFlight) return;
  homeBox_.inFlight = true;
  // Copied on the GTK thread, so the worker doesn't touch the window's session or environment.
  const std::string base = env_.APIBaseURL(), token = sess_->Token();
  RunTask<homebox::Boxes>(
      alive(),
      [base, token] { return api::New(base, token).MyHomeBoxes(TaskContext().WithTimeout(15s)); },
      [this, generation, token](Result<homebox::Boxes> r) {
        homeBox_.inFlight = false;
        onHomeBoxes(std::move(r), token);
        // Catches up on a poll that inFlight turned away. Say the account changes during a
        // request: the new watch's poll returns at once, the old answer is dropped for its token,
        // and no timer is set, so without this the new watch would stall. If onHomeBoxes() did set
        // a timer, that one carries on instead.
        if (!homeBox_.gen.Current(generation) && homeBox_.timer == 0 && !sess_->Token().empty() &&
            !homeBox_.unsupported && homeBoxSeen()) {
          pollHomeBoxes(homeBox_.gen.Value());
        }
      });
}

void ConnectWindow::onHomeBoxes(Result<homebox::Boxes> list, const std::string& token) {
  // An answer fetched with another token belongs to another session and must not reach this one's
  // state.
  if (sess_->Token().empty() || sess_->Token() != token) return;
  if (!list) {
    const int status = api::StatusOf(list.error());
    if (status == 404) homeBox_.unsupported = true;
    // Both statuses end the chain of polls, as no timer is set. Other errors keep the known boxes
    // and go on to schedule a retry.
    if (status == 404 || status == 401) return;
  } else {
    const config::HomeEnrollState enroll = config::LoadHomeEnroll();
    homebox::Dismissed kept =
        takeHomeBoxes(homeBox_, std::move(*list), enroll.DismissedOffers, monoNow());
    // The config is written only when the merge changed the set of dismissals, not on each poll.
    if (kept != enroll.DismissedOffers) enroll.SetDismissedOffers(kept);
    addReadyHomes(homeBox_.boxes, token);
    refreshHomeBoxCard();
  }
  // Loads the config again, since the dismissals may have just been rewritten above. No value
  // means that no further poll is due.
  auto next = homeBoxNextPoll(homeBox_, config::LoadHomeEnroll().DismissedOffers, monoNow());
  if (!next || !homeBoxSeen()) return;
  // Replaces a timer that is still pending, so two chains of polls can't run side by side.
  if (homeBox_.timer != 0) g_source_remove(homeBox_.timer);
  homeBox_.timerAfter = *next;
  homeBox_.timer =
      TimeoutOnce(*next, alive(), [this, gen = homeBox_.gen.Value()] { onHomeBoxTimer(gen); });
}

void ConnectWindow::onHomeBoxTimer(int generation) {
  // The source has fired, so its id is cleared first. Otherwise a later stopHomeBoxWatch() would
  // try to remove a source that no longer exists.
  homeBox_.timer = 0;
  if (homeBox_.gen.Current(generation) && homeBoxSeen()) pollHomeBoxes(generation);
}

homebox::IDSet ConnectWindow::homesOnDevice() const {
  homebox::IDSet ids;
  for (const auto& t : store_->List()) {
    if (!t.HomeNodeID.empty()) ids.insert(t.HomeNodeID);
  }
  return ids;
}

// Starts an enrolment for each chosen node. The requests run independently, and each answer is
// checked again before its profile is saved.
void ConnectWindow::addReadyHomes(const homebox::Boxes& list, const std::string& token) {
  const config::HomeEnrollState enroll = config::LoadHomeEnroll();
  const auto now = monoNow();
  const auto nodes = homebox::HomesToAdd(list, homesOnDevice(), enroll.Enrolled, enroll.Removed,
                                         enroll.Declined, homeBox_.autoAdd.Busy(now));
  for (const std::string& node : nodes) {
    // Begin() marks the node as being added and can refuse it; Finish() in the callback ends that
    // mark.
    if (!homeBox_.autoAdd.Begin(node, now)) continue;
    // Remembers the service address and token of the request, to be compared with the current ones
    // when the answer arrives.
    homebox::Round round{env_.APIBaseURL(), core::Secret(token)};
    RunTask<api::HomeEnrollResult>(
        alive(),
        [round, node, name = deviceName()] {
          return api::New(round.APIBase, round.Token.Reveal())
              .EnrollHome(TaskContext().WithTimeout(45s), node, name);
        },
        [this, round, node](Result<api::HomeEnrollResult> r) {
          // Comes before the early returns, so a failed or dropped answer doesn't leave the node
          // busy.
          homeBox_.autoAdd.Finish(node);
          if (!r || r->Config.empty()) {
            core::Logf("quarn-home: automatic add of a ready box failed");
            return;
          }
          // During a call of up to 45 s the user may have signed out, switched environment or got
          // this home another way.
          if (!homebox::ShouldSave(round, env_.APIBaseURL(), sess_->Token(),
                                   homesOnDevice().contains(node))) {
            core::Logf(
                "quarn-home: automatic add answer dropped (session, environment or profile "
                "changed)");
            return;
          }
          config::HomeEnrollState{}.MarkAutoAdded(node);
          const std::string name = r->NodeName.empty() ? tr_.T("home.defaultName") : r->NodeName;
          const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
          auto [saved, st] = store_->AddHome("imp:" + std::to_string(ns), name, r->Config, node,
                                             env_.Current(), sess_->Email());
          if (!st) return;
          // The selection moves to the new home only while disconnected, so the window stays on
          // the profile whose tunnel is in use.
          if (tunnel_->State() == vpn::Disconnected) {
            selectedID_ = saved.ID;
            store_->SetLastSelected(saved.ID);
          }
          reload();
          showHomeReadyNotice();
        });
  }
}

void ConnectWindow::refreshHomeBoxCard() {
  if (boxCard_ == nullptr) return;
  const HomeBoxCardView v = homeBoxCardView(homeBox_, config::LoadHomeEnroll().DismissedOffers);
  // Recorded for the buttons: accept and dismiss act on this id, so they hit the box that the card
  // shows.
  homeBox_.cardBoxID = v.boxID;
  if (!v.shown) {
    boxCard_->set_visible(false);
    return;
  }
  boxTail_->set_text(fillPlaceholder(tr_.T("home.box.tail"), v.tail));
  boxTail_->set_visible(!v.tail.empty());
  boxBody_->set_visible(v.offer);
  boxAccept_->set_visible(v.offer);
  boxLater_->set_visible(v.offer);
  // Undoes the disabling in onAcceptHomeBox(), so an offer shown again after a failure can be
  // tried again.
  boxAccept_->set_sensitive(true);
  boxError_->set_visible(v.error);
  boxAdding_->set_visible(v.adding);
  boxLate_->set_visible(v.late);
  boxCard_->set_visible(true);
}

void ConnectWindow::onAcceptHomeBox() {
  // Copied at the click, because a poll may put another box on the card before the answer is back.
  const std::string id = homeBox_.cardBoxID, token = sess_->Token();
  if (id.empty() || token.empty()) return;
  // Blocks a second click while the request runs.
  boxAccept_->set_sensitive(false);
  RunTask<void>(
      alive(),
      [base = env_.APIBaseURL(), token, id] {
        return api::New(base, token).AcceptHomeBox(TaskContext().WithTimeout(15s), id);
      },
      [this, token, id](Status st) {
        if (sess_->Token() != token) return;
        if (!st) {
          homeBox_.failedID = id;
          refreshHomeBoxCard();
          return;
        }
        const auto now = monoNow();
        homeBox_.failedID.clear();
        homeBox_.accepting.insert(id);
        // Together with erasing the late mark, this starts the wait afresh for a box that is
        // accepted again.
        homeBox_.acceptedAt[id] = now;
        homeBox_.late.erase(id);
        homeBox_.fastUntil = now + 90s;
        refreshHomeBoxCard();
        // Cancels the pending timer and polls now, rather than after the longer delay chosen
        // before the accept.
        startHomeBoxWatch();
      });
}

void ConnectWindow::onDismissHomeBox() {
  // The offer the card shows, which with several offers need not be the first one.
  const homebox::HomeBox* first = nullptr;
  for (const auto& b : homeBox_.boxes) {
    if (b.BoxID == homeBox_.cardBoxID && b.SetupState == homebox::kOffer) first = &b;
  }
  if (first == nullptr || !first->PendingOffer || homeBox_.accepting.contains(first->BoxID)) return;
  const config::HomeEnrollState enroll = config::LoadHomeEnroll();
  auto dismissed = enroll.DismissedOffers;
  // Stores the time of the offer itself, not of the click, so the dismissal is tied to this
  // particular offer.
  dismissed[first->BoxID] = first->PendingOffer->At;
  enroll.SetDismissedOffers(dismissed);
  homeBox_.failedID.clear();
  refreshHomeBoxCard();
}

void ConnectWindow::showHomeReadyNotice() {
  if (readyNotice_ == nullptr) return;
  // Starts the 9 s again. If a second home is added 5 s after the first, the notice goes at 14 s,
  // not at 9 s.
  if (homeBox_.readyTimer != 0) g_source_remove(homeBox_.readyTimer);
  readyNotice_->set_visible(true);
  homeBox_.readyTimer = TimeoutOnce(9s, alive(), [this] {
    homeBox_.readyTimer = 0;
    if (readyNotice_ != nullptr) readyNotice_->set_visible(false);
  });
}

void ConnectWindow::hideHomeReadyNotice() {
  if (homeBox_.readyTimer != 0) {
    g_source_remove(homeBox_.readyTimer);
    homeBox_.readyTimer = 0;
  }
  if (readyNotice_ != nullptr) readyNotice_->set_visible(false);
}

}  // namespace quarn::ui
