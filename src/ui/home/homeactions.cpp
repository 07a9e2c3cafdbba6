/*
 * Decides whether a connect to a home may start, reports one that failed, and carries out the
 * actions offered for a home, from a recheck to its removal. Service calls run in tasks that work
 * on copied values; their callbacks update the shared home_ state (cached entries, preparing
 * profiles, the blocked and failure lines) and redraw the row. A token is copied when an action or
 * its dialog starts, so a later sign-in does not change the account the call speaks for. Waiting
 * for a home that is still preparing is done with window timers, and each timer callback tests
 * own_.alive before it touches the controller.
 */
#include <glibmm/main.h>
#include <glibmm/miscutils.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "api/client.hpp"
#include "api/error.hpp"
#include "build_config.hpp"
#include "config/homeenroll.hpp"
#include "configsig/canonical.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/home/home_rules.hpp"
#include "ui/home/homecalls.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/tunnel/killswitchsetting.hpp"

namespace quarn::ui {
namespace {

using homestatus::Action;

// Limit for one approve, revoke or peer removal call. Enrolling has its own longer limit below, so
// a reconnect that enrolls and then removes the old key can take up to 45 + 15 = 60 seconds in
// those calls.
constexpr auto kHomeActionLimit = std::chrono::seconds(15);
constexpr auto kEnrollLimit = std::chrono::seconds(45);
// The first look of the connect gate accepts an answer up to this old, so a recently refreshed row
// costs no extra call. Later looks ask with an age of zero.
constexpr auto kGateMaxAge = std::chrono::seconds(10);
// A report waits 500 ms before the first try and 1500 ms before each of the other two, which adds
// up to 3.5 s of waiting when all three fail, besides the calls themselves.
constexpr auto kReportFirstWait = std::chrono::milliseconds(500);
constexpr auto kReportRetryWait = std::chrono::milliseconds(1500);
constexpr int kReportTries = 3;

homestatus::Time wallNow() { return homeWallNow(); }

// What the report task hands back to the window. With None no try got a usable answer; answer is
// filled for Fresh and code for Gone, so read them after testing outcome.
struct ReportOutcome {
  HomeFetch outcome = HomeFetch::None;
  homestatus::Result answer;
  std::string code;  // of a 404
  bool stale = false;
  HomeFollow follow;
};

// The cached diagnosis of a fresh answer, else none.
std::optional<homestatus::Diagnosis> cachedDiagnosis(const HomeState& h, const std::string& id) {
  auto it = h.entries.find(id);
  // An entry without a Result is treated like no entry. The Diagnosis returned below may itself be
  // empty, so callers must test it even after a fresh answer.
  if (it == h.entries.end() || !it->second.Result) return std::nullopt;
  return it->second.Result->Diagnosis;
}

}  // namespace

// Holds a connect back until the home's diagnosis allows it. For a signed-out user or a profile
// without a home key, proceed runs before this returns; otherwise it runs from a later callback,
// and after a refusal or a cancelled wait it does not run. Callers must therefore put everything
// that depends on the connect into proceed.
void HomeController::homeAllowsConnect(const tunnels::SavedTunnel& p,
                                       std::function<void()> proceed) {
  AssertGtkThread("homeAllowsConnect");
  clearLines();
  if (!own_.sess->IsLoggedIn() || homeKeyOf(p).empty()) {
    proceed();
    return;
  }
  // The wait must begin before the first look: a look that finds road_ not waiting counts as
  // cancelled. It also comes before the style update, so that the button is drawn in its waiting
  // state.
  road_.beginWait();
  host_.applyConnectStyle(own_.engine->State());
  // Taken once for the whole wait, so the time spent in calls counts towards the polling limit as
  // well.
  const auto started = std::chrono::steady_clock::now();
  // The check looks at the home again and again while it prepares; each look asks whether
  // the start that began it is still the window's, so a second press, a pick or a newer
  // start stops the wait at the next look.
  const int gen = road_.generation();
  // The function needs a handle to itself to schedule the next look. It captures a weak one,
  // because a shared one would form a cycle that keeps it and its copy of the profile alive
  // forever.
  auto check = std::make_shared<std::function<void(HomeFetch)>>();
  *check = [this, p, started, gen, proceed = std::move(proceed),
            weak = std::weak_ptr<std::function<void(HomeFetch)>>(check)](HomeFetch f) {
    // Whoever calls the check holds a strong pointer to it, so this lock succeeds during a look
    // and can be handed on to the timer.
    auto again = weak.lock();
    std::optional<homestatus::Diagnosis> d;
    // The cache is read after a fresh answer alone. When a call fails, an older diagnosis stays
    // out of the decision and the gate sees none, which lets the connect proceed.
    if (f == HomeFetch::Fresh) d = cachedDiagnosis(home_, p.ID);
    HomeGateStep step = homeGateStep(road_.current(gen) && road_.waiting(), d,
                                     std::chrono::steady_clock::now() - started);
    switch (step.gate) {
      // The wait is not ended here: if the generation has moved on, it may belong to a newer
      // start, and ending it would break that one.
      case HomeGate::Cancelled:
        home_.preparing.erase(p.ID);
        refreshHomeRow();
        return;
      case HomeGate::Wait: {
        // Marks the profile as preparing between looks; every other outcome of the gate takes the
        // mark away again.
        home_.preparing.insert(p.ID);
        refreshHomeRow();
        Liveness a = own_.alive;
        // The timer holds the strong pointer, which keeps the check alive until the next look. The
        // liveness token is tested first in the callback, since this must not be used once the
        // token has expired.
        WindowTimers().Once(
            [this, a, p, again] {
              if (a.expired() || !again) return;
              // The answer's callback holds the check until it has looked.
              fetchHome(
                  std::chrono::milliseconds(0), false, [again](HomeFetch g) { (*again)(g); }, p);
            },
            static_cast<unsigned>(step.delay.count()));
        return;
      }
      // A refusal rests on a diagnosis, because no answer means proceed, so d has a value where it
      // is dereferenced below. The wait ends before the style is applied, or the button would
      // still be drawn as waiting.
      case HomeGate::Refuse:
        home_.preparing.erase(p.ID);
        road_.endWait();
        home_.blocked = homestatus::LineFrom(
            homeRole(p), [this](homestatus::Time t) { return formatHomeTime(t); }, *d);
        refreshHomeRow();
        host_.applyConnectStyle(own_.engine->State());
        return;
      // Reached for a ready home, for a missing answer and when the polling limit has run out. The
      // wait is closed before proceed, so the connect does not start inside it.
      case HomeGate::Proceed:
        home_.preparing.erase(p.ID);
        road_.endWait();
        refreshHomeRow();
        proceed();
        return;
    }
  };
  // The timers hold the check while they wait; this call holds it until the first look.
  fetchHome(
      kGateMaxAge, false, [check](HomeFetch f) { (*check)(f); }, p);
}

// Shows what the cache knows at once, then reports the failure and replaces the line with what the
// service answers. If the home's endpoint has moved, the new configuration is taken over and a
// reconnect may follow instead of a failure line.
void HomeController::onHomeConnectFailed(const tunnels::SavedTunnel& p) {
  AssertGtkThread("onHomeConnectFailed");
  const std::string key = homeKeyOf(p);
  if (!own_.sess->IsLoggedIn() || key.empty()) return;
  auto format = [this](homestatus::Time t) { return formatHomeTime(t); };
  // A first line for the time the report is under way. Without a cached entry the present failure
  // line stays as it is.
  if (auto it = home_.entries.find(p.ID); it != home_.entries.end())
    home_.failure = it->second.FailureLine(!homeNodeIDOf(p).empty(), format);
  refreshHomeRow();
  const std::string base = own_.env.APIBaseURL();
  const std::string token = own_.sess->Token();
  // A reconnect onto a moved endpoint follows the start that failed: not a newer action.
  const Liveness word = road_.word();
  // The network kind, the endpoint and the configuration are worked out here, before the task
  // starts, so the task itself does not reach into the controller.
  RunTask<ReportOutcome>(
      own_.alive,
      [base, token, key, network = networkKind(), endpoint = tunnels::EndpointHostPort(p.Conf),
       mayFollow = mayFollowEndpoint(p), conf = p.Conf]() -> Result<ReportOutcome> {
        api::Client client = api::New(base, token);
        ReportOutcome out;
        std::this_thread::sleep_for(kReportFirstWait);
        for (int i = 0; i < kReportTries; ++i) {
          if (i > 0) std::this_thread::sleep_for(kReportRetryWait);
          auto r = client.HomeConnectFailed(TaskContext().WithTimeout(kHomeCallLimit), key, network,
                                            endpoint, build::kVersion);
          // A success and a "not found" both end the loop, since repeating would not tell more.
          // Other errors use up a try, and after the third the outcome stays None.
          if (r) {
            out.outcome = HomeFetch::Fresh;
            out.answer = *r;
            break;
          }
          if (auto code = api::NotFoundCode(r.error())) {
            out.outcome = HomeFetch::Gone;
            out.code = *code;
            break;
          }
        }
        // Stale needs a fresh answer and a profile that may still follow its endpoint, so a failed
        // report does not mark an endpoint as tried.
        out.stale = mayFollow && out.outcome == HomeFetch::Fresh && isStale(out.answer.Diagnosis);
        out.follow = askHomeEndpoint(api::New(base, token), key, out.stale, conf);
        return out;
      },
      [this, p, base, token, key, format, word](Result<ReportOutcome> r) {
        // Recorded before the token is compared, so the try counts even if the user has signed out
        // in the meantime.
        if (r->stale) markEndpointTried(p);
        // A different token means the session changed during the report. The answer belongs to the
        // old one and must not reach the cache or the row.
        if (own_.sess->Token() != token) return;
        if (!r->follow.patched.empty()) {
          const bool changed = r->follow.patched != p.Conf;
          auto reconnect = [this, p, changed, word](HomeFetch f) {
            // The reconnect happens without a press, so everything must still be as the failure
            // left it: nothing newer was started, the tunnel is down, this profile is selected and
            // the engine still shows the same failure. The text must also have changed, or the
            // reconnect would repeat the start that failed.
            if (f == HomeFetch::None || !changed || !ConnectRoad::holds(word) ||
                own_.engine->State() != vpn::Disconnected || host_.selectedID() != p.ID ||
                own_.engine->Failure() != vpn::FailureServerUnavailable)
              return;
            home_.failure.reset();
            own_.engine->SetFailure(vpn::FailureNone);
            own_.tunnel.connectFlow();
          };
          // True means the new configuration is being taken over and reconnect gets the result, so
          // the failure line is not rebuilt here.
          if (followHomeEndpoint(r->follow.endpoint, r->follow.patched, token, base, p, key,
                                 reconnect))
            return;
        }
        // With None the cached entry is left alone: a service that cannot be reached says nothing
        // about the home.
        if (r->outcome == HomeFetch::Fresh) {
          rememberHome(r->answer, p);
        } else if (r->outcome == HomeFetch::Gone) {
          home_.entries[p.ID] = homestatus::NotFoundEntry(r->code, wallNow());
        }
        // The cache above is updated in any case, but the line is shown just while this failure
        // stands. A user who has moved on should not see it come back.
        if (own_.engine->Failure() != vpn::FailureServerUnavailable) return;
        // Starts from the line shown during the report. Once the service has answered, the updated
        // entry replaces it, even when that gives no line.
        std::optional<homestatus::Line> line = home_.failure;
        if (r->outcome != HomeFetch::None) {
          auto it = home_.entries.find(p.ID);
          line = it == home_.entries.end()
                     ? std::nullopt
                     : it->second.FailureLine(!homeNodeIDOf(p).empty(), format);
        }
        // Neither cache nor answer had a line, so a general one for the role is used and the
        // failure does not go unexplained.
        if (!line) line = homestatus::FallbackFailure(homeRole(p));
        home_.failure = line;
        refreshHomeRow();
      });
}

// Carries out the action behind the row's button for the given profile. Actions that call the
// service return at once and finish in callbacks; unlisted actions do nothing.
void HomeController::runHomeAction(homestatus::Action action, const tunnels::SavedTunnel& p) {
  AssertGtkThread("runHomeAction");
  switch (action) {
    case Action::ActionApprove:
      approveHomeNetwork(p);
      return;
    case Action::ActionRecheck:
      // Locks the button until the callback below, which clears the flag whatever the fetch
      // returned.
      setHomeBusy(true);
      fetchHome(
          std::chrono::milliseconds(0), true,
          [this, p](HomeFetch) {
            setHomeBusy(false);
            std::optional<homestatus::Line> fresh = homeLineFor(p);
            // A connect that was refused earlier stays blocked while the new diagnosis still
            // blocks it, now with the new sentence; otherwise the block is lifted. The recheck
            // does not start the connect itself.
            if (home_.blocked) {
              home_.blocked =
                  homestatus::BlocksConnect(cachedDiagnosis(home_, p.ID)) ? fresh : std::nullopt;
            }
            if (home_.failure) home_.failure = homestatus::AfterRecheck(*home_.failure, fresh);
            refreshHomeRow();
          },
          p);
      return;
    // The old failure is cleared and the row redrawn before onConnect, so the new start does not
    // begin under the old message.
    case Action::ActionTryAgain:
      clearLines();
      own_.engine->SetFailure(vpn::FailureNone);
      refreshHomeRow();
      own_.tunnel.onConnect();
      return;
    case Action::ActionRemove:
      later_.confirmDelete(
          [this, p] {
            // removeProfile turns enrolled homes away, so they need the path that also records the
            // deletion in the enrollment data.
            if (p.IsEnrolledHome()) {
              forgetDeletedHome(p);
            } else {
              removeProfile(p);
            }
          },
          p);
      return;
    case Action::ActionReconnect:
      // The card speaks for the account it opened under: it goes with it, and sends its token.
      accountCards_.push_back(host_.confirmDialog(
          own_.tr.T("home.reconnect.confirm.title"), own_.tr.T("home.reconnect.confirm.body"),
          own_.tr.T("home.reconnect.confirm.ok"),
          [this, p, token = own_.sess->Token(), account = account_.Token()] {
            if (!account.expired()) reconnectHomeDevice(p, token);
          }));
      return;
    case Action::ActionSupport:
      later_.showContact();
      return;
    default:
      return;
  }
}

// Profiles that come from the account and enrolled homes are left untouched, without a message.
void HomeController::removeProfile(const tunnels::SavedTunnel& p) {
  if (p.Source == tunnels::kSourceAccount || p.IsEnrolledHome()) return;
  // The list first: a profile still on disk keeps its kill switch, cache entry and
  // device at the home, and the user is told.
  if (Status st = own_.store->Remove(p.ID); !st) {
    removeFailed(st.error());
    return;
  }
  later_.releaseDevice(p);
  forgetHomeProfile(p.ID);
}

// Clears a home from this device and makes no service call here. The enrollment record is marked
// after the store has let go of the profile, so a failed removal leaves both as they were.
void HomeController::forgetDeletedHome(const tunnels::SavedTunnel& p) {
  if (Status st = own_.store->ForgetRemovedHome(p.ID); !st) {
    removeFailed(st.error());
    return;
  }
  config::LoadHomeEnroll().MarkDeletedInAdmin(homeNodeIDOf(p));
  forgetHomeProfile(p.ID);
}

// Reloads the list so it shows what the store still holds. The user gets a general message; the
// cause goes to the log.
void HomeController::removeFailed(const Error& err) {
  core::Logf("[quarn] remove: {}", err.Text());
  host_.reload();
  homeActionFailed();
}

// Drops what is kept under this id, and must run after the store has removed the profile, because
// the reload at the end reads the list again. The selection is cleared just where it names this
// profile, so removing another one does not disturb the user's choice.
void HomeController::forgetHomeProfile(const std::string& id) {
  killSwitch_.forgetKillSwitch(id);
  home_.entries.erase(id);
  if (own_.store->LastSelected() == id) own_.store->SetLastSelected("");
  if (host_.selectedID() == id) host_.setSelectedID("");
  clearLines();
  host_.reload();
}

void HomeController::homeActionFailed() {
  host_.showMessage(own_.tr.T("home.action.failed"), "", own_.tr.T("mfa.ok"));
}

// Shared path for approving and revoking. The token is a parameter because a dialog may have been
// opened under an earlier session than the present one. The then callback runs after a success
// alone; a missing node id or a failed call ends in the general message.
void HomeController::homeNodeCall(const tunnels::SavedTunnel& p, const std::string& token,
                                  HomeNodeStep call, std::function<void()> then) {
  const std::string node = homeNodeIDOf(p);
  if (node.empty()) {
    homeActionFailed();
    return;
  }
  setHomeBusy(true);
  RunTask<void>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token, node, call = std::move(call)] {
        return call(api::New(base, token), TaskContext().WithTimeout(kHomeActionLimit), node);
      },
      [this, then = std::move(then)](Status st) {
        setHomeBusy(false);
        if (!st) {
          homeActionFailed();
          return;
        }
        then();
      });
}

void HomeController::approveHomeNetwork(const tunnels::SavedTunnel& p) {
  homeNodeCall(
      p, own_.sess->Token(),
      [](const api::Client& c, const Context& ctx, const std::string& node) {
        return c.ApproveHomeNetwork(ctx, node);
      },
      [this, p] {
        // The cached diagnosis still says paused, so a new answer is fetched with an age of zero
        // to replace it.
        clearLines();
        fetchHome(std::chrono::milliseconds(0), true, {}, p);
      });
}

// Enrolls this device at the home again and puts the new configuration into the same profile, so
// its id and place in the list survive. The token comes from the dialog's session, not from the
// current one.
void HomeController::reconnectHomeDevice(const tunnels::SavedTunnel& p, const std::string& token) {
  const std::string node = homeNodeIDOf(p);
  if (node.empty()) {
    homeActionFailed();
    return;
  }
  // Any role other than "member" counts as owner, including one that is not known.
  const bool owner = homeRole(p) != "member";
  std::string device = Glib::get_host_name();
  if (device.empty()) device = "Linux";
  setHomeBusy(true);
  // The old key is copied before the task starts, because replacing the stored configuration would
  // lose the value needed to remove that key from the home. Reenroll decides the order and the
  // outcome; the callbacks give it the service, the store and the key handling.
  RunTask<homestatus::ReenrollOutcome>(
      own_.alive,
      [base = own_.env.APIBaseURL(), token, node, owner, device, store = own_.store, id = p.ID,
       old = homeKeyOf(p)]() -> Result<homestatus::ReenrollOutcome> {
        api::Client client = api::New(base, token);
        return homestatus::Reenroll(
            old, owner,
            [&]() -> Result<std::string> {
              auto r = client.EnrollHome(TaskContext().WithTimeout(kEnrollLimit), node, device);
              if (!r) return Fail(r.error());
              // A blank configuration counts as a failed enrollment and does not get as far as the
              // store.
              if (core::TrimSpace(r->Config).empty()) return Fail(Error("empty profile"));
              return r->Config;
            },
            [&](const std::string& conf) {
              // A text from the service is run as root later: it must be ours to store.
              Status st = deliveredHomeConf(conf);
              // Stored only if the check before it passed. A refusal and a failed write end alike:
              // the cause is logged and false is returned.
              if (st) st = store->ReplaceConf(id, conf);
              if (!st) core::Logf("[quarn] home reconnect: {}", st.error().Text());
              return st.has_value();
            },
            [](const std::string& conf) {
              // The public key is worked out from the private key in the configuration. If that
              // fails the result is an empty string, not an error.
              return configsig::PublicKey(tunnels::PrivateKeyValue(conf)).value_or("");
            },
            [&](const std::string& key) {
              return client.RemoveHomePeer(TaskContext().WithTimeout(kHomeActionLimit), node, key);
            },
            [](const Error& e) { return api::IsNotFound(e); });
      },
      [this, p](Result<homestatus::ReenrollOutcome> r) {
        setHomeBusy(false);
        switch (*r) {
          // Both failures leave the cached entry, the lines and the engine's failure as they were.
          case homestatus::ReenrollOutcome::ReenrollEnrollFailed:
          case homestatus::ReenrollOutcome::ReenrollSaveFailed:
            homeActionFailed();
            return;
          // Counts as a success for the user, since the new profile is in place; the leftover key
          // is just logged.
          case homestatus::ReenrollOutcome::ReenrollOldKeyKept:
            core::Logf(
                "[quarn] home reconnect: the old key could not be removed from the home; the "
                "new profile works");
            break;
          case homestatus::ReenrollOutcome::ReenrollDone:
            break;
        }
        // The cached answer describes the device before it was enrolled again, so it must go
        // before the row is redrawn.
        home_.entries.erase(p.ID);
        clearLines();
        own_.engine->SetFailure(vpn::FailureNone);
        host_.reload();
        // Read again from the store because p still holds the configuration from before the
        // replacement. If the profile has been removed meanwhile, there is nothing to wait for.
        if (auto now = own_.store->Get(p.ID)) {
          home_.preparing.insert(p.ID);
          refreshHomeRow();
          waitUntilHomeReady(std::chrono::steady_clock::now(), *now);
        }
      });
}

// Polls until the home has finished preparing. It calls itself again through a timer and passes
// the first start time along, so the limit covers the whole wait and does not restart with each
// look.
void HomeController::waitUntilHomeReady(std::chrono::steady_clock::time_point started,
                                        const tunnels::SavedTunnel& p) {
  fetchHome(
      std::chrono::milliseconds(0), false,
      [this, started, p](HomeFetch f) {
        const auto waited = std::chrono::steady_clock::now() - started;
        const std::optional<std::chrono::milliseconds> delay = homeWaitDelay(waited);
        // A failed call keeps the polling going here, unlike in the connect gate, where it lets
        // the connect through. A "not found", a diagnosis that is no longer preparing or the end
        // of the time limit stops it.
        const bool goOn =
            f != HomeFetch::Gone && delay &&
            (f == HomeFetch::None || homestatus::IsPreparing(cachedDiagnosis(home_, p.ID)));
        if (!goOn) {
          home_.preparing.erase(p.ID);
          refreshHomeRow();
          return;
        }
        Liveness a = own_.alive;
        WindowTimers().Once(
            [this, a, started, p] {
              if (!a.expired()) waitUntilHomeReady(started, p);
            },
            static_cast<unsigned>(delay->count()));
      },
      p);
}

// Answers from the cache and starts no call, so it is false until the home has been answered for
// once. Removal is for the owner of a home whose node is known, while signed in.
bool HomeController::canRemoveHome(const tunnels::SavedTunnel& p) const {
  if (!tunnels::IsHome(p.Conf, p.HomeNodeID) || !own_.sess->IsLoggedIn() || homeNodeIDOf(p).empty())
    return false;
  auto it = home_.entries.find(p.ID);
  if (it == home_.entries.end() || !it->second.Result || it->second.Result->Role != "owner")
    return false;
  const auto& d = it->second.Result->Diagnosis;
  // An answer without a diagnosis still allows removal; one that says removed or revoked does not,
  // as there is nothing left to revoke.
  return !d || (d->State != "removed" && d->ReasonCode != "revoked");
}

// The after callback, if given, runs once the closing fetch has returned, whatever it brought. It
// does not run when the user declines or the revoke call fails.
void HomeController::confirmRemoveHome(std::function<void()> after, const tunnels::SavedTunnel& p) {
  // As the reconnect's card: it goes with its account and sends that account's token.
  auto revoke = [this, p, after = std::move(after), token = own_.sess->Token(),
                 account = account_.Token()] {
    if (account.expired()) return;
    homeNodeCall(
        p, token,
        [](const api::Client& c, const Context& ctx, const std::string& node) {
          return c.RevokeHomeNode(ctx, node);
        },
        [this, p, after] {
          // Used on both paths below, so that the row shows the home's new state whether or not a
          // tunnel had to be closed first.
          auto refetch = [this, p, after] {
            clearLines();
            fetchHome(
                std::chrono::milliseconds(0), true,
                [after](HomeFetch) {
                  if (after) after();
                },
                p);
          };
          // If the revoked home is the one in use, its tunnel is closed first and the refetch
          // waits for that. The ids are compared so that a running tunnel of another profile is
          // left alone.
          if (road_.running() && road_.running()->ID == p.ID &&
              own_.engine->State() != vpn::Disconnected) {
            own_.tunnel.disconnect(true, refetch, {});
            return;
          }
          refetch();
        });
  };
  const i18n::Translator& tr = own_.tr;
  accountCards_.push_back(host_.confirmDialog(tr.T("home.remove.confirm.title"),
                                              tr.T("home.remove.confirm.body"),
                                              tr.T("home.remove.confirm.ok"), std::move(revoke)));
}

// Puts sysRoot in front of each path and leaves the decision to networkKindFrom, so the rule
// itself can run on made-up files.
std::string HomeController::networkKind() const {
  const std::string root = GetDeps().sysRoot;
  return networkKindFrom(
      [&root](const std::string& path) -> std::optional<std::string> {
        std::ifstream in(root + path);
        // A file that cannot be opened gives nullopt, while an empty one gives an empty string.
        if (!in) return std::nullopt;
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
      },
      [&root](const std::string& path) {
        // With the error code, a path that cannot be examined counts as missing instead of
        // throwing.
        std::error_code ec;
        return std::filesystem::exists(root + path, ec);
      });
}

}  // namespace quarn::ui
