#pragma once
// The configuration refresh before a connect and after a failure, the automatic
// reconnect and its budget, and the move offer while the tunnel carries no traffic.
// Lives as long as the main window. GTK thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "gateway/portal.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/store.hpp"
#include "ui/base/cfgrefresh_record.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"

namespace Gtk {
class Widget;
}

namespace quarn::ui {

class MoveCard;

class ConfigRefresh {
 public:
  // What a refresh asks of the other connection method. The Xray fallback is made after
  // the refresh (it calls the refresh) and binds itself here.
  class Fallback {
   public:
    virtual bool xrayAttemptActive() const = 0;
    virtual void xrayFailedNext(const tunnels::SavedTunnel& p) = 0;
    // Tries the other method once per attempt when it may be tried, else runs `next`.
    virtual void xrayOrElse(const std::string& reason, std::function<void()> next,
                            const tunnels::SavedTunnel& p) = 0;

   protected:
    Fallback() = default;
    ~Fallback() = default;
    Fallback(const Fallback&) = default;
    Fallback& operator=(const Fallback&) = default;
  };

  ConfigRefresh(WindowHost& host, WindowOwners own, ConnectRoad& road);
  ConfigRefresh(const ConfigRefresh&) = delete;
  ConfigRefresh& operator=(const ConfigRefresh&) = delete;
  void bindFallback(Fallback& fallback) { fallback_ = &fallback; }
  void bindAccount(AccountSync& account) { account_ = &account; }

  const RefreshState& state() const { return refresh_; }
  MoveCard* moveCard() const { return moveCard_; }

  // A user's connect press: a fresh budget, no refresh under way, no offer.
  void startUserConnect();
  void cancelRefresh();
  void clearMove();
  // The tunnel came up or its start failed: no automatic reconnect runs any more.
  void reconnectEnded();
  // The window started an account sync of its own.
  void markSynced();
  // Sign-out: every refresh, reconnect and move ends; the card clears.
  void reset();

  void maybeForegroundSync();
  void onNoTraffic(bool stuck);
  // The move card of the connected screen (once per view).
  Gtk::Widget* buildMoveCard();
  void applyMoveCard();

  // The configuration of an account profile fetched again (bounded), then connectSelected.
  void refreshThenConnectAwg(const tunnels::SavedTunnel& p);
  std::vector<std::string> dataProbeURLsFor(const std::optional<gateway::Portal>& portal,
                                            const tunnels::SavedTunnel& p) const;
  bool tunnelHealthy() const;
  // The service client for calls that may run while the tunnel is up but unhealthy.
  api::Client apiClient(const std::string& token) const;
  void recoverConfig(const std::string& reason, std::function<void()> next,
                     const tunnels::SavedTunnel& p);
  // A start that is not a press: nothing once the user's `word` it follows is stale.
  void autoReconnect(const tunnels::SavedTunnel& p, const Liveness& word);
  // Reconnects the running (or starting) account tunnel onto what the sync stored, when
  // the user asked for no other tunnel, nor for none, since it began: a press that
  // started it during the sync is no reason to leave it on a moved server.
  void afterAccountSync(const tunnels::AccountPlan& plan);
  void afterAccountSync(const std::vector<tunnels::SavedTunnel>& next,
                        const std::vector<std::string>& keeping,
                        const std::vector<std::string>& moved);
  bool moveRelevant(const std::string& id) const;
  void offerMove(const tunnels::SavedTunnel& p);
  void onMoveClicked();
  // `word`: the user's word at the order; the moved server is connected while it holds.
  void applyMove(const api::MoveResult& result, const tunnels::SavedTunnel& p,
                 const Liveness& word);

 private:
  // The reconnect after a sync, once no start or teardown is in flight.
  void syncReconnect(const std::vector<std::string>& moved);
  // A start of the program's own once the road is clear, unless the user's `word` went.
  void startWhenClear(const tunnels::SavedTunnel& p, const Liveness& word,
                      std::function<void(Status)> done);
  WindowHost& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  Fallback* fallback_ = nullptr;    // bound by the window once the fallback is made
  AccountSync* account_ = nullptr;  // bound by the window once the account is made
  RefreshState refresh_;
  MoveCard* moveCard_ = nullptr;  // owned by the connected screen
};

}  // namespace quarn::ui
