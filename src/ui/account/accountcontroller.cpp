/*
 * Keeps the saved account tunnels in step with the service and clears them at sign-out. A sync
 * fetches and plans in a task without changing anything; its result callback then updates the
 * store, follows the running tunnel to its new id and reloads the window, in that order. The token
 * taken at the start is compared again before anything is written, so an answer for an ended
 * session is dropped. Signing out first takes the account's tunnel down if one is up, then clears
 * the session, the rows and whatever the account's actions had begun.
 */
#include "ui/account/accountcontroller.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/client.hpp"
#include "config/settings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/killswitches.hpp"
#include "ui/account/passkeyoffer.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/home/homeboxwatch.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/firstconnectflow.hpp"
#include "ui/tunnel/killswitchsetting.hpp"

namespace quarn::ui {
namespace {

constexpr auto kSyncLimit = std::chrono::seconds(45);
constexpr auto kProfileLimit = std::chrono::seconds(15);

// The fields are filled by position, so their order here must follow AccountLocation.
std::vector<tunnels::AccountLocation> toAccountLocations(const std::vector<api::MyLocation>& in) {
  std::vector<tunnels::AccountLocation> out;
  out.reserve(in.size());
  for (const api::MyLocation& l : in) {
    out.push_back({l.OrderID, l.VpnUserID, l.CountryCode, l.CountryName, l.ServerName, l.Status});
  }
  return out;
}

}  // namespace

AccountController::AccountController(WindowHost& screen, WindowOwners own, ConnectRoad& road,
                                     Peers peers)
    : screen_(screen), own_(std::move(own)), road_(road), peers_(peers) {}

// In the result callback done runs once on each path: failed, voided or applied. A quiet sync
// skips the profile read, the home status and the follow-ups.
void AccountController::sync(bool quiet, std::function<void()> done) {
  AssertGtkThread("account sync");
  const std::string token = own_.sess->Token();
  if (!quiet) refreshProfile();
  RunTask<tunnels::AccountPlan>(
      own_.alive,
      [token, base = own_.env.APIBaseURL(), store = own_.store]() -> Result<tunnels::AccountPlan> {
        // One limit for the whole task: the list and all configuration fetches share these 45
        // seconds.
        Context ctx = TaskContext().WithTimeout(kSyncLimit);
        api::Client client = api::New(base, token);
        Result<std::vector<api::MyLocation>> locations = client.MyLocations(ctx);
        if (!locations) {
          core::Logf(
              "[quarn] account sync: the server list could not be fetched, keeping the saved "
              "list: {}",
              locations.error().Text());
          return Fail(locations.error());
        }
        // Every configuration is fetched here, before anything changes.
        return tunnels::PlanAccountSync(
            store->List(), toAccountLocations(*locations),
            [&](const std::string& id) { return client.WgConfig(ctx, id); });
      },
      [this, token, quiet, done = std::move(done)](Result<tunnels::AccountPlan> plan) {
        auto followUps = [this] {
          peers_.home.checkHomeEnroll();
          peers_.homeBoxes.startHomeBoxWatch();
          peers_.firstConnect.checkFirstConnect();
        };
        if (!plan) {
          // A failed fetch leaves the rows alone, but the follow-ups of a full sync still run.
          if (!quiet) followUps();
          if (done) done();
          return;
        }
        // A sign-out or another account since the start voids the answer.
        if (own_.sess->Token().empty() || own_.sess->Token() != token) {
          if (done) done();
          return;
        }
        SettingsKillSwitches switches;
        Result<tunnels::RenameMap> renamed =
            own_.store->ReplaceAccount(plan->Next, plan->Keeping, switches);
        if (!renamed) core::Logf("[quarn] account sync: {}", renamed.error().Text());
        if (!plan->Moved.empty()) {
          core::Logf("[quarn] account sync: moved to another country: [{}]",
                     fmt::join(plan->Moved, " "));
        }
        // Has to come after ReplaceAccount, since it looks the running profile up among the new
        // rows. If the store failed, the map is empty and no id changes.
        followRunning(renamed ? *renamed : tunnels::RenameMap{});
        screen_.reload();
        if (renamed) peers_.refresh.afterAccountSync(*plan);
        if (!quiet) {
          peers_.home.refreshHomeStatus(true);
          followUps();
        }
        if (done) done();
      });
}

void AccountController::refreshProfile() {
  AssertGtkThread("refreshProfile");
  if (!own_.sess->IsLoggedIn()) return;
  const std::string token = own_.sess->Token();
  RunTask<api::MyProfile>(
      own_.alive,
      [token, base = own_.env.APIBaseURL()] {
        return api::New(base, token).MyProfile(TaskContext().WithTimeout(kProfileLimit));
      },
      [this, token](Result<api::MyProfile> profile) {
        if (!profile || own_.sess->Token() != token) return;
        // A blank address leaves the saved one in place.
        if (std::string_view email = core::TrimSpace(profile->Email); !email.empty())
          // Display details only: the next profile read saves them again.
          (void)own_.sess->SaveEmail(email);
        (void)own_.sess->SaveHadSubscription(profile->HadSubscription);
        screen_.refreshUi();
      });
}

// Asks at most once until a sign-out resets the flag. An account that never had a subscription
// always lacks that detail, and would otherwise ask on each call.
void AccountController::backfillProfileOnce() {
  if (!own_.sess->IsLoggedIn() || backfillTried_) return;
  if (!own_.sess->Email().empty() && own_.sess->HadSubscription()) return;
  // Set before the request, so a failed read is not repeated either.
  backfillTried_ = true;
  refreshProfile();
}

void AccountController::signIn() {
  AssertGtkThread("showLoginThenSync");
  // With a session already there, no page opens and the call is just a full sync.
  if (own_.sess->IsLoggedIn()) {
    sync(false, {});
    return;
  }
  peers_.pages.signIn([this] {
    screen_.refreshUi();
    sync(false, {});
  });
}

void AccountController::signUp() {
  AssertGtkThread("onSignUp");
  peers_.pages.signUp([this] {
    screen_.refreshUi();
    sync(false, {});
  });
}

void AccountController::followRunning(const tunnels::RenameMap& renamed) {
  // A start still waiting goes on under the profile's new id.
  road_.follow(renamed);
  std::optional<tunnels::SavedTunnel> run = road_.running();
  if (!run) return;
  std::optional<tunnels::SavedTunnel> found =
      own_.store->FollowRunning(run->ID, run->Conf, renamed);
  if (!found) return;
  // The tunnel still runs on what it was started with, while the row may already hold a moved
  // server: the Dutch configuration stays on record as running although the store has the German
  // one.
  if (!run->Conf.empty()) found->Conf = run->Conf;
  road_.renameRunning(*found);
}

void AccountController::logout() {
  AssertGtkThread("onLogout");
  // Only a start waiting for an account profile is ended; one for an imported profile goes on.
  if (road_.waiting()) {
    if (std::optional<tunnels::SavedTunnel> sel = screen_.selected();
        sel && sel->BelongsToAccount()) {
      road_.endWaits();
      screen_.applyConnectStyle(own_.engine->State());
    }
  }
  // The engine's state is not enough: it can be Disconnected while a reclaim or a start is under
  // way.
  const bool active =
      own_.engine->State() != vpn::Disconnected || peers_.reclaim.reclaiming() || road_.inFlight();
  if (tunnels::DisconnectOnSessionEnd(road_.running(), active, road_.ending())) {
    // The account's tunnel goes first; the account goes whether that worked or not.
    own_.engine->SetFailure(vpn::FailureNone);
    // Both outcomes lead to signOut, and the session stays until one of them arrives.
    own_.tunnel.disconnect(
        true, [this] { signOut(); }, [this] { signOut(); });
    return;
  }
  signOut();
}

void AccountController::signOut() {
  AssertGtkThread("signOut");
  backfillTried_ = false;
  // Cleared first, so a sync that answers later finds no token. A failure here or in the store is
  // logged and the remaining steps still run.
  if (Status st = own_.sess->Clear(); !st) core::Logf("[quarn] sign out: {}", st.error().Text());
  SettingsKillSwitches switches;
  Result<tunnels::RenameMap> renamed = own_.store->ClearAccount(switches);
  if (!renamed) core::Logf("[quarn] sign out: {}", renamed.error().Text());
  followRunning(renamed ? *renamed : tunnels::RenameMap{});
  endAccountWindows();
  screen_.reload();
}

void AccountController::endAccountWindows() {
  // What the account's actions began starts nothing now.
  road_.newWord();
  // Every window opened for the account closes; their late answers are dropped.
  peers_.refresh.reset();
  peers_.firstConnect.resetFirstConnect();
  peers_.firstConnect.applyFirstConnect(false);
  peers_.pages.passkeys().end();
  peers_.homeBoxes.resetHomeBoxes();
  peers_.home.clearHomeStatus();
}

}  // namespace quarn::ui
