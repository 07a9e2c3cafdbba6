/*
 * Keeps a profile's stored configuration current at the moments it may be stale: before a connect,
 * after a failed or silent connection, after an account sync and after a move order. The network
 * work runs in RunTask workers that own copies of their inputs, and their answers are applied in
 * handlers that check whether the answer is still wanted. All paths share refresh_: the fetching,
 * reconnecting and moving flags, the move offer and the budget of automatic reconnects. When a
 * refresh does not help, recoverConfig hands over to the step its caller supplied, which for a
 * silent tunnel can end in an offer to move the order.
 */
#include "api/client.hpp"
#include "api/servers.hpp"
#include "cfgrefresh/refresh.hpp"
#include "core/log.hpp"
#include "tunnels/accountsync.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/movecard.hpp"
#include "vpn/outside_http.hpp"
#include "xray/profile.hpp"

namespace quarn::ui {
namespace {

// The shortest limit, because a press of the button waits for it; when it runs out, the connect
// goes on with the saved configuration.
constexpr auto kPreConnectLimit = std::chrono::seconds(5);
constexpr auto kRecoveryLimit = std::chrono::seconds(15);
// Used only for the client that goes around the tunnel, see apiClient.
constexpr auto kClientTimeout = std::chrono::seconds(30);
constexpr auto kMoveLookupLimit = std::chrono::seconds(20);
// Covers the order and the refresh after it, which run under one context: an order that takes 50
// of the 60 seconds leaves the refresh about 10, less than its own limit of 15.
constexpr auto kMoveOrderLimit = std::chrono::seconds(60);
constexpr auto kMoveRefreshLimit = std::chrono::seconds(15);

// What the move lookup found.
struct MoveLookup {
  // True when the account's listing already puts the profile in another country. Move options are
  // not asked for then, as the profile needs its new configuration first.
  bool moved = false;
  // The profile's own order ID, or that of the matching account location when the profile has
  // none; empty when neither gives one.
  std::string orderID;
  std::optional<Result<api::MoveOptions>> options;  // none when not asked
};

// A move order and the configuration fetched after it.
struct MoveOrdered {
  Result<api::MoveResult> move;
  std::optional<Result<cfgrefresh::Refreshed>> refreshed;  // none when the move failed
};

}  // namespace

// Refills the budget of automatic reconnects, then drops what an earlier attempt left behind, so
// that an old recovery cannot reconnect over this start.
void ConnectWindow::startUserConnect() {
  refresh_.budget.Reset();
  cancelRefresh();
  clearMove();
}

// A cancelled recovery handler returns at its generation check, before it clears fetching. The
// flag must therefore be cleared here, or afterAccountSync would go on returning early.
void ConnectWindow::cancelRefresh() {
  refresh_.gen.Cancel();
  refresh_.fetching = false;
  refresh_.reconnecting = false;
}

void ConnectWindow::clearMove() {
  MoveOffer& m = refresh_.move;
  // An ordered move and the sync after it own the card until they end.
  if (m.busy || refresh_.moving) return;
  m.forID.clear();
  m.orderID.clear();
  m.busy = false;
  m.result.clear();
  m.resultArg.clear();
  m.buttonGone = false;
  // A lookup still on its way no longer matches the generation, so its late answer cannot fill the
  // card again.
  m.gen.Cancel();
  applyMoveCard();
}

// Fetches the configuration first and connects with the result, but a failed fetch does not stop
// the connect. Profiles to which a refresh does not apply, and signed-out sessions, connect at
// once.
void ConnectWindow::refreshThenConnectAwg(const tunnels::SavedTunnel& p) {
  AssertGtkThread("refreshThenConnectAwg");
  if (!cfgrefresh::Applies(p) || !sess_->IsLoggedIn()) {
    connectSelected(p);
    return;
  }
  pendingStart_ = true;
  applyConnectStyle(tunnel_->State());
  // The fetcher may outlive the call (its late answer is dropped): it owns its inputs.
  cfgrefresh::Fetcher fetch = [c = apiClient(sess_->Token())](const Context& ctx,
                                                              const std::string& id) {
    return c.WgConfig(ctx, id);
  };
  // The answer belongs to the start that asked: a cancel, pick or newer press drops it.
  RunTask<cfgrefresh::Refreshed>(
      start_.Token(),
      [store = store_, fetch = std::move(fetch), p] {
        return cfgrefresh::Refresh(TaskContext(), *store, fetch, kPreConnectLimit, p);
      },
      [this, p](Result<cfgrefresh::Refreshed> r) {
        switch (preConnectResultStep(true, pendingStart_, selectedID_ == p.ID)) {
          case PrepStep::Drop:
            return;
          case PrepStep::DropAndClear:
            pendingStart_ = false;
            applyConnectStyle(tunnel_->State());
            return;
          case PrepStep::Apply:
            break;
        }
        pendingStart_ = false;
        // Starts from the profile as it was at the press; any successful refresh replaces it,
        // whether or not the configuration changed.
        tunnels::SavedTunnel use = p;
        if (!r) {
          core::Logf(
              "[quarn] config refresh before connect failed, connecting with the saved config: {}",
              r.error().Text());
        } else {
          use = r->profile;
          if (r->changed) {
            core::Logf("[quarn] config refresh before connect: {} has a new config", p.ID);
            reload();
          }
        }
        connectSelected(use);
      });
}

std::vector<std::string> ConnectWindow::dataProbeURLsFor(
    const std::optional<gateway::Portal>& portal, const tunnels::SavedTunnel& p) const {
  return dataProbeURLs(portal.has_value(), p, env_.APIBaseURL(), env_.WebBaseURL());
}

// Connected alone is not enough: a tunnel that passes no traffic or is on standby counts as
// unhealthy, and apiClient takes that into account when it picks a route.
bool ConnectWindow::tunnelHealthy() const {
  return tunnel_->State() == vpn::Connected && !tunnel_->NoTraffic() && !tunnel_->Standby();
}

// The route is settled when the client is made. A client captured by a worker keeps it, even if
// the tunnel comes up or goes down while the worker runs.
api::Client ConnectWindow::apiClient(const std::string& token) const {
  api::Client c = api::New(env_.APIBaseURL(), token);
  // A silent tunnel may hold the routes: leave through the physical interface instead.
  if (cfgrefresh::UseOutside(tunnel_->State(), tunnelHealthy())) {
    c.WithHTTPClient(vpn::OutsideHTTPClient(kClientTimeout));
  }
  return c;
}

// Ends in one of three ways: a reconnect with a new configuration, nothing at all, or a call of
// next, the caller's fallback.
void ConnectWindow::recoverConfig(const std::string& reason, std::function<void()> next,
                                  const tunnels::SavedTunnel& p) {
  AssertGtkThread("recoverConfig");
  if (recoverSkips({cfgrefresh::Applies(p), sess_->IsLoggedIn(), refresh_.fetching, refresh_.moving,
                    refresh_.budget.Left(), tunnel_->XrayActive(), xrayAttemptActive()})) {
    // A skipped refresh still runs the fallback, so the caller need not know whether a fetch was
    // tried.
    if (next) next();
    return;
  }
  const int gen = refresh_.gen.Begin();
  refresh_.fetching = true;
  // Unlike the fetch before a connect, this one reports a failure and passes the protocol read
  // from the configuration that failed.
  cfgrefresh::Fetcher fetch = [c = apiClient(sess_->Token()), protocol = xray::AwgProtocol(p.Conf)](
                                  const Context& ctx, const std::string& id) {
    return c.WgConfigAfterFailure(ctx, id, protocol);
  };
  RunTask<cfgrefresh::Refreshed>(
      alive(),
      [store = store_, fetch = std::move(fetch), p] {
        return cfgrefresh::Refresh(TaskContext(), *store, fetch, kRecoveryLimit, p);
      },
      [this, gen, reason, next = std::move(next), p](Result<cfgrefresh::Refreshed> r) {
        // Whoever cancelled or replaced this fetch has settled the flags already; clearing
        // fetching here could end the mark of a newer one.
        if (!refresh_.gen.Current(gen)) return;
        refresh_.fetching = false;
        // The list is read again even when the tunnel in use is another one by now, so this comes
        // before the choice of the next step.
        if (r && r->changed) reload();
        const bool live = connTunnel_ && connTunnel_->ID == p.ID;
        if (live && !r) {
          core::Logf("[quarn] config refresh ({}) failed: {}", reason, r.error().Text());
        }
        // After an error there is no profile to read, so an empty configuration is passed; the !r
        // argument tells that case from a real answer.
        switch (
            recoverResultStep(true, live, !r, p.Conf, r ? r->profile.Conf : "", refresh_.budget)) {
          case RecoverStep::Drop:
          case RecoverStep::Stop:
            return;
          case RecoverStep::Reconnect:
            core::Logf(
                "[quarn] config refresh ({}): {} has a new config, reconnecting ({} automatic "
                "reconnects left)",
                reason, p.ID, refresh_.budget.Left());
            autoReconnect(r->profile);
            return;
          case RecoverStep::Next:
            break;
        }
        if (next) next();
        applyConnectStyle(tunnel_->State());
      });
}

// Takes nothing from the budget itself. The callers settle that first, as afterAccountSync and the
// sync after a move lookup do with Take().
void ConnectWindow::autoReconnect(const tunnels::SavedTunnel& p) {
  AssertGtkThread("autoReconnect");
  clearMove();
  // Stays set after a connect that began well; the callback below clears it only when the connect
  // could not be started.
  refresh_.reconnecting = true;
  applyConnectStyle(tunnel_->State());
  connectTunnel(p, [this](Status st) {
    if (st) return;
    refresh_.reconnecting = false;
    tunnel_->SetFailure(vpn::FailureGeneric);
    applyConnectStyle(tunnel_->State());
  });
}

// Compares the stored configuration with the copy the live tunnel uses and reconnects when the
// difference calls for it. It stays out while a fetch, a move or an automatic reconnect is under
// way, so that two of them do not reconnect against each other.
void ConnectWindow::afterAccountSync(const std::vector<tunnels::SavedTunnel>& /*next*/,
                                     const std::vector<std::string>& /*keeping*/,
                                     const std::vector<std::string>& moved) {
  AssertGtkThread("afterAccountSync");
  if (refresh_.moving || refresh_.fetching || refresh_.reconnecting || !connTunnel_ ||
      tunnel_->State() == vpn::Disconnected) {
    return;
  }
  std::optional<tunnels::SavedTunnel> stored = store_->Get(connTunnel_->ID);
  if (!stored || !cfgrefresh::Applies(*stored)) return;
  const bool wasMoved = std::find(moved.begin(), moved.end(), stored->ID) != moved.end();
  if (!cfgrefresh::SyncShouldReconnect(stored->Conf, connTunnel_->Conf, wasMoved,
                                       tunnel_->NoTraffic(), tunnel_->Standby())) {
    return;
  }
  // Take() is the last condition, so a sync that needs no reconnect costs nothing from the budget.
  if (!refresh_.budget.Take()) return;
  core::Logf("[quarn] account sync: {} has a new config (moved={}), reconnecting", stored->ID,
             wasMoved);
  autoReconnect(*stored);
}

void ConnectWindow::maybeForegroundSync() {
  const auto t = std::chrono::steady_clock::now();
  if (!foregroundSyncDue(sess_->IsLoggedIn(), refresh_.lastSync, t)) return;
  // Stamped when the sync begins, so one that fails counts as well. The clock is a steady one,
  // which a change of the system time does not disturb.
  refresh_.lastSync = t;
  syncAccountWith(true, {});
}

// The remedies for a silent tunnel run in a fixed order: a refreshed configuration, then Xray,
// then the offer to move. A tunnel that already runs over Xray goes straight to xrayFailedNext.
void ConnectWindow::onNoTraffic(bool stuck) {
  AssertGtkThread("onNoTraffic");
  if (stuck && connTunnel_ && tunnel_->State() == vpn::Connected) {
    // Copied, because connTunnel_ may be replaced before the chained callbacks run.
    const tunnels::SavedTunnel p = *connTunnel_;
    if (tunnel_->XrayActive()) {
      xrayFailedNext(p);
    } else {
      recoverConfig(
          "connected, no traffic",
          [this, p] {
            xrayOrElse(
                "connected, no traffic", [this, p] { offerMove(p); }, p);
          },
          p);
    }
  } else if (!stuck && !refresh_.move.busy && !refresh_.moving) {
    clearMove();
  }
  applyConnectStyle(tunnel_->State());
}

Gtk::Widget* ConnectWindow::buildMoveCard() {
  moveCard_ =
      Gtk::make_managed<MoveCard>(tr_, MoveCard::Actions{.move = [this] { onMoveClicked(); }});
  return moveCard_;
}

// The rule is the free function of the same name. The ui:: is needed, since the bare name would
// find this member instead.
bool ConnectWindow::moveRelevant(const std::string& id) const {
  const std::string live = connTunnel_ ? connTunnel_->ID : "";
  return ui::moveRelevant(
      {tunnel_->State(), selectedID_, tunnel_->Failure(), live, tunnel_->NoTraffic()}, id);
}

void ConnectWindow::applyMoveCard() {
  if (moveCard_ == nullptr) return;
  const MoveOffer& m = refresh_.move;
  moveCard_->Show(moveCardView(m, refresh_.reconnecting, moveRelevant(m.forID)));
}

void ConnectWindow::offerMove(const tunnels::SavedTunnel& p) {
  AssertGtkThread("offerMove");
  if (!cfgrefresh::Applies(p) || !sess_->IsLoggedIn() || refresh_.move.busy || refresh_.moving) {
    return;
  }
  // Must come before the generation is read: clearMove cancels it, and a number read earlier would
  // be out of date at once.
  clearMove();
  const int gen = refresh_.move.gen.Value();
  RunTask<MoveLookup>(
      alive(),
      [c = apiClient(sess_->Token()), p]() -> Result<MoveLookup> {
        const Context ctx = TaskContext().WithTimeout(kMoveLookupLimit);
        MoveLookup out;
        out.orderID = p.OrderID;
        // A failed listing does not end the lookup: moved stays false and the profile's own order
        // ID, if it has one, is still used.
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
      [this, gen, p](Result<MoveLookup> r) {
        if (!r || !refresh_.move.gen.Current(gen)) return;
        if (r->moved) {
          core::Logf("[quarn] {} moved to another country: fetching its config again", p.ID);
          syncAccountWith(true, [this, p] {
            std::optional<tunnels::SavedTunnel> stored = store_->Get(p.ID);
            // The sync took time, so everything is checked anew: the tunnel must still be down,
            // the profile still selected and its configuration different from the one that failed.
            // Take() stands last, so the budget pays only when the rest holds.
            if (!stored || tunnel_->State() != vpn::Disconnected || selectedID_ != p.ID ||
                stored->Conf == p.Conf || !refresh_.budget.Take()) {
              return;
            }
            autoReconnect(*stored);
          });
          return;
        }
        if (!r->options) return;
        if (!*r->options) {
          core::Logf("[quarn] move options: {}", r->options->error().Text());
          return;
        }
        // Relevance is checked after the lookup, because the selection or the tunnel may have
        // changed while it ran.
        if (!(*r->options)->Offers() || !moveRelevant(p.ID)) return;
        // onMoveClicked ignores a press while either this or the order ID is empty, so both are
        // set before the card is shown.
        refresh_.move.forID = p.ID;
        refresh_.move.orderID = r->orderID;
        applyMoveCard();
      });
}

void ConnectWindow::onMoveClicked() {
  AssertGtkThread("onMoveClicked");
  MoveOffer& m = refresh_.move;
  if (m.forID.empty() || m.orderID.empty() || m.busy) return;
  std::optional<tunnels::SavedTunnel> p = store_->Get(m.forID);
  if (!p) {
    clearMove();
    return;
  }
  // From here a second click is ignored and clearMove leaves the card alone until the answer
  // clears the flag.
  m.busy = true;
  m.result.clear();
  m.resultArg.clear();
  const int gen = m.gen.Value();
  // The reconnect after the move belongs to the start under way at the click: a
  // disconnect, pick or press meanwhile ends it.
  const int startGen = start_.Value();
  // A recovery answer arriving now could reconnect with the configuration from before the move.
  cancelRefresh();
  applyMoveCard();
  RunTask<MoveOrdered>(
      alive(),
      [c = apiClient(sess_->Token()), store = store_, order = m.orderID,
       p = *p]() -> Result<MoveOrdered> {
        const Context ctx = TaskContext().WithTimeout(kMoveOrderLimit);
        MoveOrdered out{c.MoveOrder(ctx, order, ""), std::nullopt};
        if (out.move) {
          cfgrefresh::Fetcher fetch = [c](const Context& x, const std::string& id) {
            return c.WgConfig(x, id);
          };
          out.refreshed = cfgrefresh::Refresh(ctx, *store, fetch, kMoveRefreshLimit, p);
        }
        return out;
      },
      [this, gen, startGen, p = *p](Result<MoveOrdered> r) {
        MoveOffer& m = refresh_.move;
        if (!r || !m.gen.Current(gen)) return;
        // Has to be cleared before clearMove is called below, which returns without doing anything
        // while it is set.
        m.busy = false;
        if (!start_.Current(startGen)) {
          clearMove();
          return;
        }
        const api::MoveErrorKind kind = api::ClassifyMoveError(r->move);
        if (kind == api::MoveErrorKind::MoveOK) {
          core::Logf("[quarn] {} moved from {} to {}", p.ID, r->move->PreviousCountryCode,
                     r->move->CountryCode);
          tunnels::SavedTunnel use = p;
          if (r->refreshed && *r->refreshed) {
            use = (*r->refreshed)->profile;
          } else if (r->refreshed) {
            core::Logf("[quarn] config after the move: {} (reconnecting with what is stored)",
                       r->refreshed->error().Text());
          }
          applyMove(*r->move, use);
          return;
        }
        // When the outcome leaves the button in place, the user can order again, since forID and
        // orderID are still set.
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

void ConnectWindow::applyMove(const api::MoveResult& result, const tunnels::SavedTunnel& p) {
  AssertGtkThread("applyMove");
  MoveOffer& m = refresh_.move;
  m.result = "move.done";
  m.resultArg = moveCountryLabel(p.Label, p.CountryCode, result.CountryCode);
  m.buttonGone = true;
  applyMoveCard();
  refresh_.budget.Reset();
  selectedID_ = p.ID;
  store_->SetLastSelected(p.ID);
  reload();
  connectTunnel(p, [this](Status st) {
    if (st) return;
    tunnel_->SetFailure(vpn::FailureGeneric);
    applyConnectStyle(tunnel_->State());
  });
  applyConnectStyle(tunnel_->State());
  // Holds until the sync below ends. Meanwhile clearMove keeps the card and afterAccountSync does
  // not reconnect over the connect just begun.
  refresh_.moving = true;
  syncAccountWith(true, [this, id = p.ID] {
    // Cleared first, because clearMove does nothing while it is set.
    refresh_.moving = false;
    if (tunnelHealthy()) {
      clearMove();
      return;
    }
    std::optional<tunnels::SavedTunnel> stored = store_->Get(id);
    // The label from the synced profile replaces the one that moveCountryLabel put together before
    // the sync.
    if (stored && !stored->Label.empty() && !refresh_.move.result.empty()) {
      refresh_.move.result = "move.done";
      refresh_.move.resultArg = stored->Label;
      applyMoveCard();
    }
  });
}

void ConnectWindow::afterAccountSync(const tunnels::AccountPlan& plan) {
  afterAccountSync(plan.Next, plan.Keeping, plan.Moved);
}

}  // namespace quarn::ui
