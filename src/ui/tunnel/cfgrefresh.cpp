/*
 * Fetches an account tunnel's configuration again before a connect, after a failure and after a
 * move to another country, and reconnects when a newer one is found. The fetches run in tasks that
 * own copies of their inputs, so generation counters, the road's token and the user's word decide
 * whether a late answer still counts. The flags fetching, reconnecting and moving keep recoveries,
 * sync reconnects and moves from overlapping, while the budget limits automatic reconnects until a
 * press or a completed move resets it. When recovery has nothing new to offer, control passes to
 * the other connection method and last to the move offer. Both bind calls must come before
 * recovery or a sync, since those pointers are used unchecked.
 */
#include "ui/tunnel/cfgrefresh.hpp"
#include "api/client.hpp"
#include "api/servers.hpp"
#include "cfgrefresh/refresh.hpp"
#include "core/log.hpp"
#include "tunnels/accountsync.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/tunnel/movecard.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "vpn/outside_http.hpp"
#include "xray/profile.hpp"

namespace quarn::ui {
namespace {

// The longest a press waits for a fresh configuration; past it the refresh counts as failed and
// the saved one is used.
constexpr auto kPreConnectLimit = std::chrono::seconds(5);
constexpr auto kRecoveryLimit = std::chrono::seconds(15);
constexpr auto kClientTimeout = std::chrono::seconds(30);
constexpr auto kMoveLookupLimit = std::chrono::seconds(20);
constexpr auto kMoveOrderLimit = std::chrono::seconds(60);
constexpr auto kMoveRefreshLimit = std::chrono::seconds(15);

// What the move lookup found.
struct MoveLookup {
  // True when the account lists the tunnel in another country than the saved profile does; the
  // move options are then not asked for.
  bool moved = false;
  std::string orderID;
  std::optional<Result<api::MoveOptions>> options;  // none when not asked
};

// A move order and the configuration fetched after it.
struct MoveOrdered {
  Result<api::MoveResult> move;
  std::optional<Result<cfgrefresh::Refreshed>> refreshed;  // none when the move failed
};

}  // namespace

ConfigRefresh::ConfigRefresh(WindowHost& host, WindowOwners own, ConnectRoad& road)
    : host_(host), own_(std::move(own)), road_(road) {}

void ConfigRefresh::startUserConnect() {
  refresh_.budget.Reset();
  cancelRefresh();
  // Has no effect while an ordered move or its sync owns the card, so a press at that moment
  // leaves the card as it is.
  clearMove();
}

// Does not stop a fetch that is already running: its answer finds a stale generation and returns
// before touching any state. That is why the flags are cleared here; the dropped answer will not
// do it, nor will it run its follow-up step.
void ConfigRefresh::cancelRefresh() {
  refresh_.gen.Cancel();
  refresh_.fetching = false;
  refresh_.reconnecting = false;
}

void ConfigRefresh::clearMove() {
  MoveOffer& m = refresh_.move;
  // An ordered move and the sync after it own the card until they end.
  if (m.busy || refresh_.moving) return;
  m.forID.clear();
  m.orderID.clear();
  m.token.clear();
  m.busy = false;
  m.result.clear();
  m.resultArg.clear();
  m.buttonGone = false;
  // Makes a move lookup still under way stale, so its late answer cannot put an offer back on the
  // cleared card.
  m.gen.Cancel();
  applyMoveCard();
}

void ConfigRefresh::reconnectEnded() { refresh_.reconnecting = false; }

void ConfigRefresh::markSynced() { refresh_.lastSync = std::chrono::steady_clock::now(); }

// The busy and moving flags must go before clearMove, which returns early while either is set and
// would leave the old account's order and token in the offer.
void ConfigRefresh::reset() {
  cancelRefresh();
  refresh_.move.busy = false;
  refresh_.moving = false;
  clearMove();
}

void ConfigRefresh::refreshThenConnectAwg(const tunnels::SavedTunnel& p) {
  AssertGtkThread("refreshThenConnectAwg");
  // Profiles the refresh does not apply to, and signed-out users, connect at once with the profile
  // as passed.
  if (!cfgrefresh::Applies(p) || !own_.sess->IsLoggedIn()) {
    own_.tunnel.connectSelected(p);
    return;
  }
  road_.beginWait();
  host_.applyConnectStyle(own_.engine->State());
  // The fetcher may outlive the call (its late answer is dropped): it owns its inputs.
  cfgrefresh::Fetcher fetch = [c = apiClient(own_.sess->Token())](const Context& ctx,
                                                                  const std::string& id) {
    return c.WgConfig(ctx, id);
  };
  // The answer belongs to the start that asked: a cancel, pick or newer press drops it.
  RunTask<cfgrefresh::Refreshed>(
      road_.token(),
      [store = own_.store, fetch = std::move(fetch), p] {
        return cfgrefresh::Refresh(TaskContext(), *store, fetch, kPreConnectLimit, p);
      },
      [this, p](Result<cfgrefresh::Refreshed> r) {
        // The selection is compared again because the user may have picked another tunnel while
        // the fetch ran.
        switch (preConnectResultStep(true, road_.waiting(), host_.selectedID() == p.ID)) {
          case PrepStep::Drop:
            return;
          // The start is given up but its wait is still open, so the wait is ended and the button
          // redrawn; otherwise the screen would go on showing a pending start.
          case PrepStep::DropAndClear:
            road_.endWait();
            host_.applyConnectStyle(own_.engine->State());
            return;
          case PrepStep::Apply:
            break;
        }
        road_.endWait();
        // Three outcomes: a failed refresh uses the store's present copy, or the passed profile if
        // the store has none; a successful one uses the fetched profile, changed or not.
        tunnels::SavedTunnel use = p;
        if (!r) {
          core::Logf(
              "[quarn] config refresh before connect failed, connecting with the saved config: {}",
              r.error().Text());
          // A sync may have stored a newer one while the refresh waited.
          if (std::optional<tunnels::SavedTunnel> saved = own_.store->Get(p.ID)) use = *saved;
        } else {
          use = r->profile;
          if (r->changed) {
            core::Logf("[quarn] config refresh before connect: {} has a new config", p.ID);
            host_.reload();
          }
        }
        own_.tunnel.connectSelected(use);
      });
}

std::vector<std::string> ConfigRefresh::dataProbeURLsFor(
    const std::optional<gateway::Portal>& portal, const tunnels::SavedTunnel& p) const {
  return dataProbeURLs(portal.has_value(), p, own_.env.APIBaseURL(), own_.env.WebBaseURL());
}

// Being connected is not enough: a tunnel without traffic or in standby is unhealthy, which lets
// apiClient choose a route outside it.
bool ConfigRefresh::tunnelHealthy() const {
  return own_.engine->State() == vpn::Connected && !own_.engine->NoTraffic() &&
         !own_.engine->Standby();
}

api::Client ConfigRefresh::apiClient(const std::string& token) const {
  api::Client c = api::New(own_.env.APIBaseURL(), token);
  // A silent tunnel may hold the routes: leave through the physical interface instead.
  if (cfgrefresh::UseOutside(own_.engine->State(), tunnelHealthy())) {
    c.WithHTTPClient(vpn::OutsideHTTPClient(kClientTimeout));
  }
  return c;
}

// Fetches the configuration after a failure and then either reconnects with it or runs `next`, the
// caller's following remedy. Callers may pass an empty `next`.
void ConfigRefresh::recoverConfig(const std::string& reason, std::function<void()> next,
                                  const tunnels::SavedTunnel& p) {
  AssertGtkThread("recoverConfig");
  // A skipped recovery still runs `next` at once, so the chain of remedies goes on without the
  // fetch.
  if (recoverSkips({cfgrefresh::Applies(p), own_.sess->IsLoggedIn(), refresh_.fetching,
                    refresh_.moving, refresh_.budget.Left(), own_.engine->XrayActive(),
                    fallback_->xrayAttemptActive()})) {
    if (next) next();
    return;
  }
  const int gen = refresh_.gen.Begin();
  // Taken before the fetch, so anything the user does while it runs makes the word stale and
  // autoReconnect then does nothing.
  const Liveness word = road_.word();
  refresh_.fetching = true;
  cfgrefresh::Fetcher fetch = [c = apiClient(own_.sess->Token()),
                               protocol = xray::AwgProtocol(p.Conf)](const Context& ctx,
                                                                     const std::string& id) {
    // Names the protocol of the configuration that failed, read from the profile before the task
    // starts.
    return c.WgConfigAfterFailure(ctx, id, protocol);
  };
  RunTask<cfgrefresh::Refreshed>(
      own_.alive,
      [store = own_.store, fetch = std::move(fetch), p] {
        return cfgrefresh::Refresh(TaskContext(), *store, fetch, kRecoveryLimit, p);
      },
      [this, gen, word, reason, next = std::move(next), p](Result<cfgrefresh::Refreshed> r) {
        // Returns before clearing `fetching`, because by now the flag may belong to a newer fetch.
        if (!refresh_.gen.Current(gen)) return;
        refresh_.fetching = false;
        // The list is reloaded even if this tunnel no longer runs, since the stored profile has
        // changed either way.
        if (r && r->changed) host_.reload();
        // The answer concerns the tunnel that runs only if the IDs still match; another may have
        // been started during the fetch.
        const bool live = road_.running() && road_.running()->ID == p.ID;
        if (live && !r) {
          core::Logf("[quarn] config refresh ({}) failed: {}", reason, r.error().Text());
        }
        switch (
            recoverResultStep(true, live, !r, p.Conf, r ? r->profile.Conf : "", refresh_.budget)) {
          // Both end the chain here: neither a reconnect nor `next` follows.
          case RecoverStep::Drop:
          case RecoverStep::Stop:
            return;
          case RecoverStep::Reconnect:
            core::Logf(
                "[quarn] config refresh ({}): {} has a new config, reconnecting ({} automatic "
                "reconnects left)",
                reason, p.ID, refresh_.budget.Left());
            // Reads the answer unchecked, so the Reconnect step must be chosen only for a
            // successful fetch. `next` is not run: the new configuration gets its own try first.
            autoReconnect(r->profile, word);
            return;
          case RecoverStep::Next:
            break;
        }
        if (next) next();
        host_.applyConnectStyle(own_.engine->State());
      });
}

void ConfigRefresh::autoReconnect(const tunnels::SavedTunnel& p, const Liveness& word) {
  AssertGtkThread("autoReconnect");
  // The user acted since what this follows: their word stands.
  if (!ConnectRoad::holds(word)) return;
  clearMove();
  // Set before the connect call, so that a failure reported during the call clears it and is not
  // overwritten afterwards. On success the callback leaves it set, and reconnectEnded clears it
  // once the tunnel is up.
  refresh_.reconnecting = true;
  const bool began = own_.tunnel.connectTunnel(p, [this](Status st) {
    if (st) return;
    refresh_.reconnecting = false;
    own_.engine->SetFailure(vpn::FailureGeneric);
    host_.applyConnectStyle(own_.engine->State());
  });
  // Refused by the gate: no answer comes, and nothing reconnects.
  if (!began) refresh_.reconnecting = false;
  host_.applyConnectStyle(own_.engine->State());
}

// Only the moved IDs are used; the profiles themselves are read from the store when the reconnect
// is decided, which may be later than this call.
void ConfigRefresh::afterAccountSync(const std::vector<tunnels::SavedTunnel>& /*next*/,
                                     const std::vector<std::string>& /*keeping*/,
                                     const std::vector<std::string>& moved) {
  AssertGtkThread("afterAccountSync");
  if (road_.gateOpen()) {
    syncReconnect(moved);
    return;
  }
  // A start in flight (its prompt, its "up") is the tunnel this would move: the check
  // follows it. A teardown the user asked for made the tunnel's word stale meanwhile.
  road_.whenClear([this, moved, word = road_.runningWord()] {
    if (ConnectRoad::holds(word)) syncReconnect(moved);
  });
}

void ConfigRefresh::syncReconnect(const std::vector<std::string>& moved) {
  // Any of these means another step already decides which tunnel runs, or that there is none to
  // move. The check on running() also guards the dereferences below.
  if (refresh_.moving || refresh_.fetching || refresh_.reconnecting || !road_.running() ||
      own_.engine->State() == vpn::Disconnected) {
    return;
  }
  // The tunnel that runs is what the user last asked for, or nothing is.
  const Liveness word = road_.runningWord();
  if (!ConnectRoad::holds(word)) return;
  std::optional<tunnels::SavedTunnel> stored = own_.store->Get(road_.running()->ID);
  if (!stored || !cfgrefresh::Applies(*stored)) return;
  const bool wasMoved = std::find(moved.begin(), moved.end(), stored->ID) != moved.end();
  // Compares the stored configuration with the one the tunnel was started with, not with an
  // earlier stored copy, so a change saved by some other refresh is noticed too.
  if (!cfgrefresh::SyncShouldReconnect(stored->Conf, road_.running()->Conf, wasMoved,
                                       own_.engine->NoTraffic(), own_.engine->Standby())) {
    return;
  }
  // Taken last, so a sync that leads to no reconnect costs nothing from the budget.
  if (!refresh_.budget.Take()) return;
  core::Logf("[quarn] account sync: {} has a new config (moved={}), reconnecting", stored->ID,
             wasMoved);
  autoReconnect(*stored, word);
}

void ConfigRefresh::maybeForegroundSync() {
  const auto t = std::chrono::steady_clock::now();
  if (!foregroundSyncDue(own_.sess->IsLoggedIn(), refresh_.lastSync, t)) return;
  // Records the start of the sync, not its end, so coming to the foreground again while it runs is
  // measured from this moment.
  refresh_.lastSync = t;
  account_->sync(true, {});
}

void ConfigRefresh::onNoTraffic(bool stuck) {
  AssertGtkThread("onNoTraffic");
  if (stuck && road_.running() && own_.engine->State() == vpn::Connected) {
    // A copy, because the callbacks below may run after the road has moved on to another tunnel.
    const tunnels::SavedTunnel p = *road_.running();
    if (own_.engine->XrayActive()) {
      fallback_->xrayFailedNext(p);
    } else {
      // The remedies go from least to most intrusive: a fresh configuration, then the other
      // connection method, then an offer to move, which needs the user's click.
      recoverConfig(
          "connected, no traffic",
          [this, p] {
            fallback_->xrayOrElse(
                "connected, no traffic", [this, p] { offerMove(p); }, p);
          },
          p);
    }
  } else if (!stuck && !refresh_.move.busy && !refresh_.moving) {
    clearMove();
  }
  host_.applyConnectStyle(own_.engine->State());
}

Gtk::Widget* ConfigRefresh::buildMoveCard() {
  // A managed widget belongs to the container it is added to. Each build replaces the pointer, so
  // later updates reach the newest card.
  moveCard_ =
      Gtk::make_managed<MoveCard>(own_.tr, MoveCard::Actions{.move = [this] { onMoveClicked(); }});
  return moveCard_;
}

bool ConfigRefresh::moveRelevant(const std::string& id) const {
  const std::string live = road_.running() ? road_.running()->ID : "";
  return ui::moveRelevant({own_.engine->State(), host_.selectedID(), own_.engine->Failure(), live,
                           own_.engine->NoTraffic()},
                          id);
}

void ConfigRefresh::applyMoveCard() {
  // The offer can change before the connected screen is built; the state is kept in refresh_.move
  // and drawn by a later call.
  if (moveCard_ == nullptr) return;
  const MoveOffer& m = refresh_.move;
  moveCard_->Show(moveCardView(m, refresh_.reconnecting, moveRelevant(m.forID)));
}

void ConfigRefresh::offerMove(const tunnels::SavedTunnel& p) {
  AssertGtkThread("offerMove");
  if (!cfgrefresh::Applies(p) || !own_.sess->IsLoggedIn() || refresh_.move.busy ||
      refresh_.moving) {
    return;
  }
  clearMove();
  // Read after clearMove, which cancels the generation; a value taken before it would make this
  // lookup's own answer stale.
  const int gen = refresh_.move.gen.Value();
  const Liveness word = road_.word();
  const std::string token = own_.sess->Token();
  RunTask<MoveLookup>(
      own_.alive,
      [c = apiClient(token), p]() -> Result<MoveLookup> {
        const Context ctx = TaskContext().WithTimeout(kMoveLookupLimit);
        MoveLookup out;
        out.orderID = p.OrderID;
        // A failed listing is not the end: a profile that knows its order can still be asked
        // about. With no order ID and no listing, `options` stays empty and no card appears.
        if (auto mine = c.MyLocations(ctx)) {
          std::vector<tunnels::AccountLocation> locs;
          for (const auto& l : *mine) {
            locs.push_back(
                {l.OrderID, l.VpnUserID, l.CountryCode, l.CountryName, l.ServerName, l.Status});
          }
          if (auto at = tunnels::FindLocation(locs, p)) {
            if (out.orderID.empty()) out.orderID = at->OrderID;
            out.moved = tunnels::CountryMoved(p, *at);
          }
        }
        if (!out.orderID.empty() && !out.moved) out.options = c.MoveOptionsFor(ctx, out.orderID);
        return out;
      },
      [this, gen, word, token, p](Result<MoveLookup> r) {
        if (!r || !refresh_.move.gen.Current(gen)) return;
        // The service has already moved this tunnel, so there is nothing to offer: a sync fetches
        // the new configuration and the tunnel is started on it.
        if (r->moved) {
          core::Logf("[quarn] {} moved to another country: fetching its config again", p.ID);
          account_->sync(true, [this, word, p] {
            std::optional<tunnels::SavedTunnel> stored = own_.store->Get(p.ID);
            // Reconnects only if the tunnel is down, still selected, has a configuration different
            // from the failed one, and the user has not acted since. The budget comes last, so it
            // is charged only when all the rest holds.
            if (!stored || own_.engine->State() != vpn::Disconnected ||
                host_.selectedID() != p.ID || stored->Conf == p.Conf || !ConnectRoad::holds(word) ||
                !refresh_.budget.Take()) {
              return;
            }
            autoReconnect(*stored, word);
          });
          return;
        }
        if (!r->options) return;
        if (!*r->options) {
          core::Logf("[quarn] move options: {}", r->options->error().Text());
          return;
        }
        // Relevance is asked again because the lookup takes time, in which traffic may have
        // returned or another tunnel been picked.
        if (!(*r->options)->Offers() || !moveRelevant(p.ID)) return;
        refresh_.move.forID = p.ID;
        refresh_.move.orderID = r->orderID;
        refresh_.move.token = token;
        applyMoveCard();
      });
}

void ConfigRefresh::onMoveClicked() {
  AssertGtkThread("onMoveClicked");
  MoveOffer& m = refresh_.move;
  if (m.forID.empty() || m.orderID.empty() || m.busy) return;
  std::optional<tunnels::SavedTunnel> p = own_.store->Get(m.forID);
  // The order is the account's the card was offered for, and goes with no other's token.
  if (!p || m.token != own_.sess->Token()) {
    clearMove();
    return;
  }
  // Blocks a second click from placing a second order, and makes clearMove leave the card alone
  // until the answer is in.
  m.busy = true;
  m.result.clear();
  m.resultArg.clear();
  const int gen = m.gen.Value();
  // The move is the user's order: only a newer order, or a word of theirs since (a
  // Disconnect, a pick, a press), drops it; the program's own end of the tunnel does not.
  const Liveness word = road_.word();
  // A recovery still fetching must not reconnect to the old server while the order is being
  // placed.
  cancelRefresh();
  applyMoveCard();
  RunTask<MoveOrdered>(
      own_.alive,
      [c = apiClient(m.token), store = own_.store, order = m.orderID,
       p = *p]() -> Result<MoveOrdered> {
        // One deadline covers both the order and the fetch: an order that takes 50 of the 60
        // seconds leaves the fetch 10, not its usual 15.
        const Context ctx = TaskContext().WithTimeout(kMoveOrderLimit);
        MoveOrdered out{c.MoveOrder(ctx, order, ""), std::nullopt};
        if (out.move) {
          cfgrefresh::Fetcher fetch = [c](const Context& x, const std::string& id) {
            return c.WgConfig(x, id);
          };
          // A failure here does not undo the move; it is carried back beside the successful order.
          out.refreshed = cfgrefresh::Refresh(ctx, *store, fetch, kMoveRefreshLimit, p);
        }
        return out;
      },
      [this, gen, word, p = *p](Result<MoveOrdered> r) {
        MoveOffer& m = refresh_.move;
        if (!r || !m.gen.Current(gen)) return;
        // Cleared before any clearMove below, which would otherwise return without clearing.
        m.busy = false;
        // The order may have gone through, but the user has since chosen otherwise, so no tunnel
        // is started for it.
        if (!ConnectRoad::holds(word)) {
          clearMove();
          return;
        }
        const api::MoveErrorKind kind = api::ClassifyMoveError(r->move);
        if (kind == api::MoveErrorKind::MoveOK) {
          core::Logf("[quarn] {} moved from {} to {}", p.ID, r->move->PreviousCountryCode,
                     r->move->CountryCode);
          tunnels::SavedTunnel use = p;
          // Two checks: the optional says whether a fetch was made, the result inside it whether
          // that fetch succeeded.
          if (r->refreshed && *r->refreshed) {
            use = (*r->refreshed)->profile;
          } else if (r->refreshed) {
            core::Logf("[quarn] config after the move: {} (reconnecting with what is stored)",
                       r->refreshed->error().Text());
          }
          applyMove(*r->move, use, word);
          return;
        }
        const MoveOutcome o = moveOutcomeFor(kind);
        if (o.clear) {
          clearMove();
          return;
        }
        if (o.logFailure) core::Logf("[quarn] move failed: {}", r->move.error().Text());
        m.result = o.resultKey;
        m.resultArg.clear();
        m.buttonGone = o.buttonGone;
        applyMoveCard();
      });
}

void ConfigRefresh::applyMove(const api::MoveResult& result, const tunnels::SavedTunnel& p,
                              const Liveness& word) {
  AssertGtkThread("applyMove");
  MoveOffer& m = refresh_.move;
  m.result = "move.done";
  // A provisional label made from the old label and the new country code; the sync below replaces
  // it with the stored one.
  m.resultArg = moveCountryLabel(p.Label, p.CountryCode, result.CountryCode);
  m.buttonGone = true;
  applyMoveCard();
  // The new server starts with a full count of automatic reconnects, whatever the old one used up.
  refresh_.budget.Reset();
  host_.setSelectedID(p.ID);
  own_.store->SetLastSelected(p.ID);
  host_.reload();
  startWhenClear(p, word, [this](Status st) {
    if (st) return;
    own_.engine->SetFailure(vpn::FailureGeneric);
    host_.applyConnectStyle(own_.engine->State());
  });
  // Set before the sync starts: while it holds, syncReconnect does nothing, so the sync cannot
  // restart the tunnel just started, and clearMove keeps the card.
  refresh_.moving = true;
  account_->sync(true, [this, id = p.ID] {
    // Must be cleared first, or the clearMove that follows would return early.
    refresh_.moving = false;
    if (tunnelHealthy()) {
      clearMove();
      return;
    }
    std::optional<tunnels::SavedTunnel> stored = own_.store->Get(id);
    // An empty result means the card was cleared meanwhile, by a sign-out for example, and must
    // not come back.
    if (stored && !stored->Label.empty() && !refresh_.move.result.empty()) {
      refresh_.move.result = "move.done";
      refresh_.move.resultArg = stored->Label;
      applyMoveCard();
    }
  });
}

void ConfigRefresh::afterAccountSync(const tunnels::AccountPlan& plan) {
  afterAccountSync(plan.Next, plan.Keeping, plan.Moved);
}

void ConfigRefresh::startWhenClear(const tunnels::SavedTunnel& p, const Liveness& word,
                                   std::function<void(Status)> done) {
  // Owns copies of the profile and the callback, as it may run long after the caller's references
  // are gone.
  auto start = [this, p, done = std::move(done)] {
    (void)own_.tunnel.connectTunnel(p, done);
    host_.applyConnectStyle(own_.engine->State());
  };
  // The word is not checked on this path, so callers must have checked it just before, as
  // onMoveClicked does. The delayed path checks it when the road clears.
  if (road_.gateOpen()) {
    start();
    return;
  }
  // The end of the tunnel before it (a stale tunnel's, say) is still on its way.
  road_.whenClear([word, start = std::move(start)] {
    if (ConnectRoad::holds(word)) start();
  });
}

}  // namespace quarn::ui
