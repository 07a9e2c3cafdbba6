/*
 * Keeps one cached diagnosis per home profile and derives the status row, the home's address and
 * its role from it. A refresh runs fetchHome for each home in the list: the GTK thread checks the
 * cache, a task asks the service, and rememberHome stores the answer and redraws. A diagnosis that
 * calls the profile's endpoint stale goes through followHomeEndpoint first, which patches the
 * stored text and diagnoses again. These tasks are not tied to the account, so their answers
 * compare session tokens before they touch the entries.
 */
#include <gtkmm/window.h>

#include <utility>

#include "api/client.hpp"
#include "api/error.hpp"
#include "configsig/canonical.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/home/home_rules.hpp"
#include "ui/home/homecalls.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/home/homerow.hpp"
#include "ui/tunnel/exitip.hpp"

namespace quarn::ui {
namespace {

using homestatus::Action;
using homestatus::Line;

// An unforced refresh reuses a diagnosis younger than this: at 12 s the cache answers, at exactly
// 30 s the service is asked again.
constexpr auto kHomeRefreshAge = std::chrono::seconds(30);
// How long an entry marked Unsupported keeps answering Gone without a call, even for a forced
// fetch.
constexpr auto kUnsupportedQuiet = std::chrono::seconds(600);

homestatus::Time wallNow() { return homeWallNow(); }

// What the task brings back in one piece. A failed diagnosis travels inside `answer`, so `stale`
// and `follow` can be read without checking it first.
struct FetchOutcome {
  Result<homestatus::Result> answer;
  bool stale = false;
  HomeFollow follow;
};

}  // namespace

HomeController::HomeController(WindowHost& host, WindowOwners own, ConnectRoad& road,
                               KillSwitchSetting& kill_switch, ExitAddress& exit_address)
    : host_(host),
      own_(std::move(own)),
      road_(road),
      killSwitch_(kill_switch),
      exitAddress_(exit_address) {}

HomeFollow askHomeEndpoint(const api::Client& client, const std::string& key, bool stale,
                           const std::string& conf) {
  if (!stale) return {};
  auto ep = client.HomeEndpoint(TaskContext().WithTimeout(kHomeCallLimit), key, "");
  if (!ep) return {};
  auto patched = tunnels::PatchHomeEndpoint(conf, ep->Endpoint, ep->MTU);
  if (!patched) return {};
  return {std::string(core::TrimSpace(ep->Endpoint)), *patched};
}

// Starts without diagnoses, so the new row has no line from them until a fetch answers. The
// endpoint tries are kept: a rebuilt row doesn't earn a profile another try.
Gtk::Widget* HomeController::buildHomeRow() {
  home_.entries.clear();
  home_.preparing.clear();
  homeRow_ = Gtk::make_managed<HomeRow>(
      own_.tr, HomeRow::Actions{.run = [this](Action action, const std::string& profileID) {
        // Looked up by id at the press, so the action gets the profile as stored now, and a
        // profile deleted meanwhile does nothing.
        if (auto p = own_.store->Get(profileID)) runHomeAction(action, *p);
      }});
  return homeRow_;
}

void HomeController::refreshHomeRow() {
  if (homeRow_ == nullptr) return;
  std::optional<tunnels::SavedTunnel> sel = host_.selected();
  HomeRow::View v;
  v.signedIn = own_.sess->IsLoggedIn();
  v.busy = home_.busy;
  if (sel && tunnels::IsHome(sel->Conf, sel->HomeNodeID)) {
    // A refused connect outranks a failed one, and both outrank the diagnosis. They carry no
    // profile id, so clearLines has to run when the selection changes.
    v.line = home_.blocked ? home_.blocked : home_.failure ? home_.failure : homeLineFor(*sel);
    v.profileID = sel->ID;
  }
  homeRow_->Show(v);
}

// Forcing only sets the accepted age to zero: a diagnosis 12 s old passes 12 < 30 unforced but
// fails 12 < 0 forced. The service call's own force flag stays false either way.
void HomeController::refreshHomeStatus(bool force) {
  if (!own_.sess->IsLoggedIn()) return;
  const std::chrono::milliseconds age = force ? std::chrono::milliseconds(0) : kHomeRefreshAge;
  for (const auto& t : host_.items()) {
    if (tunnels::IsHome(t.Conf, t.HomeNodeID)) fetchHome(age, false, {}, t);
  }
}

// The caller reloads the picker, whose join rows then go with the homes.
void HomeController::clearHomeStatus() {
  // The account's offer and the answers still on their way go with it.
  account_.Cancel();
  enrollOffer_.reset();
  // The pointer is emptied before the close, so the window's hide handler sees that it is no
  // longer the current offer and leaves the state alone.
  if (Gtk::Window* offer = std::exchange(enrollWin_, nullptr)) offer->close();
  // Their answers are dropped: a join of the next account starts afresh.
  enrolling_.clear();
  joinWords_.clear();
  // The list is taken out before the closers run, so one that reaches back into accountCards_
  // can't disturb this loop.
  for (auto& close : std::exchange(accountCards_, {})) close();
  joinHomes_.clear();
  home_.entries.clear();
  home_.preparing.clear();
  clearLines();
  refreshHomeRow();
}

std::string HomeController::homeIPFor(const tunnels::SavedTunnel& p) const {
  if (!tunnels::IsHome(p.Conf, p.HomeNodeID)) return "";
  auto it = home_.entries.find(p.ID);
  if (it == home_.entries.end() || !it->second.Result) return "";
  return homestatus::DisplayHomeIP(it->second.Result->Diagnosis);
}

std::optional<Line> HomeController::homeLineFor(const tunnels::SavedTunnel& p) const {
  if (!tunnels::IsHome(p.Conf, p.HomeNodeID)) return std::nullopt;
  // Set-up in progress hides whatever diagnosis is cached, and its line offers no action.
  if (home_.preparing.contains(p.ID))
    return Line{homestatus::Tone::ToneWorking, "home.status.preparing", "", Action::ActionNone};
  auto it = home_.entries.find(p.ID);
  if (it == home_.entries.end()) return std::nullopt;
  return it->second.Line(!homeNodeIDOf(p).empty(),
                         [this](homestatus::Time t) { return formatHomeTime(t); });
}

// The service knows the device by its public key, worked out here from the private key in the
// profile's text. Empty for a profile that is no home or a key that can't be used; fetchHome then
// answers None without a call.
std::string HomeController::homeKeyOf(const tunnels::SavedTunnel& p) const {
  if (!tunnels::IsHome(p.Conf, p.HomeNodeID)) return "";
  return configsig::PublicKey(tunnels::PrivateKeyValue(p.Conf)).value_or("");
}

// The id stored with the profile wins; the cached diagnosis fills in for profiles that have none
// yet. May still be empty, so callers have to check.
std::string HomeController::homeNodeIDOf(const tunnels::SavedTunnel& p) const {
  if (!p.HomeNodeID.empty()) return p.HomeNodeID;
  auto it = home_.entries.find(p.ID);
  if (it != home_.entries.end() && it->second.Result) return it->second.Result->NodeID;
  return "";
}

std::string HomeController::homeRole(const tunnels::SavedTunnel& p) const {
  auto it = home_.entries.find(p.ID);
  if (it != home_.entries.end() && it->second.Result) return it->second.Result->Role;
  return "";
}

void HomeController::markEndpointTried(const tunnels::SavedTunnel& p) {
  home_.endpointTried.insert(homeEndpointTryKey(p.ID, p.Conf));
}

bool HomeController::mayFollowEndpoint(const tunnels::SavedTunnel& p) const {
  return !home_.endpointTried.contains(homeEndpointTryKey(p.ID, p.Conf));
}

std::string HomeController::formatHomeTime(homestatus::Time t) const {
  return homeTimeText(t, wallNow());
}

void HomeController::setHomeBusy(bool busy) {
  home_.busy = busy;
  refreshHomeRow();
}

void HomeController::homeChanged() {
  refreshHomeRow();
  exitAddress_.refreshServerLine();
}

// Answers through `done` at once when the cache is good enough, otherwise after a task. `done` may
// therefore run before this method returns, and it may be empty.
void HomeController::fetchHome(std::chrono::milliseconds max_age, bool force,
                               std::function<void(HomeFetch)> done, const tunnels::SavedTunnel& p) {
  AssertGtkThread("fetchHome");
  auto answer = [&done](HomeFetch f) {
    if (done) done(f);
  };
  const std::string key = homeKeyOf(p);
  if (!own_.sess->IsLoggedIn() || key.empty()) {
    answer(HomeFetch::None);
    return;
  }
  if (auto it = home_.entries.find(p.ID); it != home_.entries.end()) {
    const auto age = wallNow() - it->second.FetchedAt;
    // Tested before `force` and `max_age`, so neither can cut the quiet time short.
    if (it->second.Unsupported && age < kUnsupportedQuiet) {
      answer(HomeFetch::Gone);
      return;
    }
    // An entry with neither mark nor result falls through to a new call.
    if (!it->second.Unsupported && age < max_age && !force) {
      if (it->second.DeviceUnknown) {
        answer(HomeFetch::Gone);
        return;
      }
      if (it->second.Result) {
        answer(HomeFetch::Fresh);
        return;
      }
    }
  }
  // Read here on the GTK thread and copied into the task, which then needs nothing of the
  // controller. The token also tells later whether the session is still the one that asked.
  const std::string base = own_.env.APIBaseURL();
  const std::string token = own_.sess->Token();
  const bool mayFollow = mayFollowEndpoint(p);
  RunTask<FetchOutcome>(
      own_.alive,
      [base, token, key, force, mayFollow, conf = p.Conf]() -> Result<FetchOutcome> {
        api::Client client = api::New(base, token);
        FetchOutcome out{
            client.HomeDiagnosis(TaskContext().WithTimeout(kHomeCallLimit), key, force), false, {}};
        // A profile whose endpoint was already tried counts as not stale, which spares the
        // endpoint call.
        out.stale = mayFollow && out.answer && isStale(out.answer->Diagnosis);
        out.follow = askHomeEndpoint(client, key, out.stale, conf);
        return out;
      },
      [this, p, base, token, key, done = std::move(done)](Result<FetchOutcome> r) {
        auto answer = [&done](HomeFetch f) {
          if (done) done(f);
        };
        // Marked ahead of every early return, and with the text the task started from, so a
        // refused patch or a changed session still uses up the try.
        if (r->stale) markEndpointTried(p);
        if (own_.sess->Token() != token) {
          answer(HomeFetch::None);
          return;
        }
        if (!r->answer) {
          // Only a not-found answer replaces the entry. Other failures leave it alone, and the row
          // keeps its last line.
          if (auto code = api::NotFoundCode(r->answer.error())) {
            home_.entries[p.ID] = homestatus::NotFoundEntry(*code, wallNow());
            homeChanged();
            answer(HomeFetch::Gone);
            return;
          }
          answer(HomeFetch::None);
          return;
        }
        // The follow gets no callback because `done` is answered right here; its own task stores
        // the newer diagnosis later. If the follow can't start, the diagnosis already fetched is
        // kept below.
        if (!r->follow.patched.empty() &&
            followHomeEndpoint(r->follow.endpoint, r->follow.patched, token, base, p, key, {})) {
          answer(HomeFetch::Fresh);
          return;
        }
        rememberHome(*r->answer, p);
        answer(HomeFetch::Fresh);
      });
}

bool HomeController::followHomeEndpoint(const std::string& endpoint, const std::string& patched,
                                        const std::string& token, const std::string& base,
                                        const tunnels::SavedTunnel& p, const std::string& key,
                                        std::function<void(HomeFetch)> after) {
  AssertGtkThread("followHomeEndpoint");
  // When the text already has this endpoint nothing is written, but the endpoint is still reported
  // and the home diagnosed again.
  if (patched != p.Conf) {
    // The text came from the service: stored only when it could be ours.
    Result<bool> replaced = false;
    if (Status ok = deliveredHomeConf(patched); !ok) {
      replaced = Fail(ok.error());
    } else {
      // Passes the text the patch was made from, so an edit made during the call isn't
      // overwritten. A false answer ends the follow as an error does, just without a log line.
      replaced = own_.store->ReplaceConfIf(p.ID, p.Conf, patched);
    }
    if (!replaced) core::Logf("[quarn] home endpoint: {}", replaced.error().Text());
    if (!replaced || !*replaced) {
      if (after) after(HomeFetch::None);
      return false;
    }
    core::Logf("[quarn] home moved: profile endpoint updated in place");
    host_.reload();
  }
  // Read again because `p` still holds the old text; `p` serves if the profile has gone meanwhile.
  tunnels::SavedTunnel now = own_.store->Get(p.ID).value_or(p);
  RunTask<Result<homestatus::Result>>(
      own_.alive,
      [base, token, key, endpoint]() -> Result<Result<homestatus::Result>> {
        api::Client client = api::New(base, token);
        Context ctx = TaskContext().WithTimeout(kHomeCallLimit);
        // The diagnosis below tells what the node knows, reported or not.
        (void)client.HomeEndpoint(ctx, key, endpoint);
        return client.HomeDiagnosis(ctx, key, false);
      },
      [this, token, now, after = std::move(after)](Result<Result<homestatus::Result>> r) {
        if (own_.sess->Token() != token) return;
        if (*r) rememberHome(**r, now);
        if (after) after(HomeFetch::Fresh);
      });
  // True means the second diagnosis is under way, not that it has arrived.
  return true;
}

// Replaces the whole entry, so marks of an earlier not-found answer go too. The environment and
// node id are written to the store only where the profile has none; a failed write is logged and
// the diagnosis still counts.
void HomeController::rememberHome(const homestatus::Result& answer, const tunnels::SavedTunnel& p) {
  homestatus::Entry e;
  e.Result = answer;
  e.FetchedAt = wallNow();
  home_.entries[p.ID] = std::move(e);
  if (p.HomeEnvironment.empty()) {
    if (Status st = own_.store->SetHomeEnvironment(p.ID, own_.env.Current()); !st)
      core::Logf("[quarn] home: {}", st.error().Text());
  }
  if (p.HomeNodeID.empty() && !answer.NodeID.empty()) {
    if (Status st = own_.store->SetHomeNodeID(p.ID, answer.NodeID); !st)
      core::Logf("[quarn] home: {}", st.error().Text());
  }
  homeChanged();
}

}  // namespace quarn::ui
