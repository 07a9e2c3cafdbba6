#include "api/client.hpp"
#include "cfgrefresh/refresh.hpp"
#include "core/log.hpp"
#include "ui/connect.hpp"

namespace quarn::ui {
namespace {

constexpr auto kPreConnectLimit = std::chrono::seconds(5);

}  // namespace

void ConnectWindow::startUserConnect() {
  refresh_.prepGen.Begin();
  cancelRefresh();
  clearMove();
}

void ConnectWindow::cancelRefresh() {
  refresh_.gen.Cancel();
  refresh_.fetching = false;
  refresh_.reconnecting = false;
}

void ConnectWindow::clearMove() {
  moveOffer& m = refresh_.move;
  m.forID.clear();
  m.orderID.clear();
  m.busy = false;
  m.result.clear();
  m.buttonGone = false;
  m.gen.Cancel();
}

void ConnectWindow::refreshThenConnectAwg(const tunnels::SavedTunnel& p) {
  AssertGtkThread("refreshThenConnectAwg");
  if (!cfgrefresh::Applies(p) || !sess_->IsLoggedIn()) {
    connectSelected(p);
    return;
  }
  const int gen = refresh_.prepGen.Begin();
  pendingStart_ = true;
  applyConnectStyle(tunnel_->State());
  // The fetcher may outlive the call (its late answer is dropped): it owns its inputs.
  cfgrefresh::Fetcher fetch = [base = env_.APIBaseURL(), token = sess_->Token()](
                                  const Context& ctx, const std::string& id) {
    return api::New(base, token).WgConfig(ctx, id);
  };
  RunTask<cfgrefresh::Refreshed>(
      alive(),
      [store = store_, fetch = std::move(fetch), p] {
        return cfgrefresh::Refresh(Context::Background(), *store, fetch, kPreConnectLimit, p);
      },
      [this, gen, p](Result<cfgrefresh::Refreshed> r) {
        switch (preConnectResultStep(refresh_.prepGen.Current(gen), pendingStart_,
                                     selectedID_ == p.ID)) {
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

// The data watch's addresses come with the configuration refresh; none keeps it off.
std::vector<std::string> ConnectWindow::dataProbeURLsFor(
    const std::optional<gateway::Portal>& /*portal*/, const tunnels::SavedTunnel& /*p*/) const {
  return {};
}

// Configuration refresh, automatic reconnect and the move offer come with their screens.
void ConnectWindow::maybeForegroundSync() {}
void ConnectWindow::onNoTraffic(bool /*stuck*/) {}
Gtk::Widget* ConnectWindow::buildMoveCard() { return nullptr; }
void ConnectWindow::applyMoveCard() {}
// The recovery refresh comes with the configuration refresh: until then it brings nothing
// new, so the caller's next step runs at once.
void ConnectWindow::recoverConfig(const std::string& /*reason*/, std::function<void()> next,
                                  const tunnels::SavedTunnel& /*p*/) {
  if (next) next();
}
void ConnectWindow::offerMove(const tunnels::SavedTunnel& /*p*/) {}

}  // namespace quarn::ui
