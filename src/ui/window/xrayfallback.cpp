/*
 * Connects through xray when AWG did not work, or first when the network is remembered for it.
 * tryXray() fetches a profile on a worker and saves it; connectXray() then starts the engine,
 * while a failed fetch runs the caller's `next`. The attempt flags in xr_ limit the automatic
 * tries, its generation drops late answers, and its memory, shared with the workers, keeps
 * profiles and outcomes. xrayUserConnect() has to reset the attempt before a new connect.
 */
#include <chrono>

#include "api/client.hpp"
#include "api/error.hpp"
#include "core/log.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/deps.hpp"
#include "vpn/system.hpp"
#include "vpn/xray.hpp"

namespace quarn::ui {
namespace {

// For one request: with the repeat after a 502, an answer may take about 30 s.
constexpr auto kXrayLimit = std::chrono::seconds(15);

int statusOf(const Result<api::XrayConfigData>& r) { return r ? 200 : api::StatusOf(r.error()); }

// One request; a pending outcome the service received is cleared from the memory and
// from `req`, so that it is sent once.
Result<api::XrayConfigData> askOnce(const api::Client& c, xray::Memory& mem,
                                    const std::string& user, api::XrayRequest& req) {
  Result<api::XrayConfigData> r = c.XrayConfig(TaskContext().WithTimeout(kXrayLimit), user, req);
  if (!req.XrayResult.empty() && xray::ReportedBy(statusOf(r))) {
    mem.Reported(req.XrayResult);
    req.XrayResult.clear();
  }
  return r;
}

std::string xrayNetwork() { return xray::NetworkKey({vpn::NetworkIdentity()}); }

}  // namespace

// Opened on first use. tryXray() and xrayPrefetch() copy xr_.mem into their workers, so they must
// call this first or the copy would be empty.
xray::Memory& ConnectWindow::xrayMem() {
  if (!xr_.mem) xr_.mem = xray::OpenMemory(xray::MemoryPath(), GetDeps().wallNow);
  return *xr_.mem;
}

bool ConnectWindow::xrayEnabled() const { return cfg_.XrayEnabled() && vpn::XrayAvailable(); }

bool ConnectWindow::xrayAttemptActive() const { return xr_.attempt.Active; }

// `fetching` is cleared here because the callback of a cancelled request returns before it would
// do so.
void ConnectWindow::xrayCancel() {
  xr_.gen.Cancel();
  xr_.fetching = false;
}

void ConnectWindow::xrayUserConnect() {
  xrayCancel();
  xr_.attempt.Reset(xrayNetwork());
}

// Set after Reset(), so an adopted xray tunnel counts as tried and xrayOrElse() does not fetch for
// it again.
void ConnectWindow::xrayAdopted() {
  xr_.attempt.Reset(xrayNetwork());
  xr_.attempt.Tried = true;
  xr_.attempt.Active = true;
}

bool ConnectWindow::altMethodShown() const {
  return xr_.fetching || (tunnel_->XrayActive() && tunnel_->State() != vpn::Connected);
}

bool ConnectWindow::xrayStartsFirst(const tunnels::SavedTunnel& p) {
  return !p.AccountVpnUserID().empty() && xrayEnabled() &&
         xrayMem().StartWithXray(xr_.attempt.Network);
}

void ConnectWindow::refreshThenConnect(const tunnels::SavedTunnel& p) {
  AssertGtkThread("refreshThenConnect");
  if (sess_->IsLoggedIn() && xrayStartsFirst(p)) {
    // Tells xrayFailedNext() that AWG has not had its turn yet, so it is started before a move is
    // offered.
    xr_.attempt.Remembered = true;
    tryXray(
        "this network is remembered for the last method", false,
        [this, p] { refreshThenConnectAwg(p); }, p);
    return;
  }
  xrayPrefetch(p);
  refreshThenConnectAwg(p);
}

// `next` runs at once when a condition fails, or later when tryXray() gets no usable profile.
// After a successful fetch it is dropped, and connectXray() handles the failures.
void ConnectWindow::xrayOrElse(const std::string& reason, std::function<void()> next,
                               const tunnels::SavedTunnel& p) {
  if (!p.AccountVpnUserID().empty() && sess_->IsLoggedIn() && xrayEnabled() && !xr_.attempt.Tried &&
      xrayMem().Available()) {
    tryXray(reason, true, std::move(next), p);
    return;
  }
  if (next) next();
}

void ConnectWindow::tryXray(const std::string& reason, bool awgFailed, std::function<void()> next,
                            const tunnels::SavedTunnel& p) {
  AssertGtkThread("tryXray");
  xr_.attempt.Tried = true;
  const int gen = xr_.gen.Begin();
  xr_.fetching = true;
  clearMove();
  applyConnectStyle(tunnel_->State());
  xray::Memory& mem = xrayMem();
  api::XrayRequest req;
  req.XrayResult = mem.Pending();
  req.AwgFailed = awgFailed;
  req.AwgProtocol = xray::AwgProtocol(p.Conf);
  core::Logf("[quarn] {}: trying the last connection method for {}", reason, p.ID);
  // The answer belongs to the start that asked: a cancel, pick or newer press drops it.
  RunTask<api::XrayConfigData>(
      start_.Token(),
      [client = apiClient(sess_->Token()), mem = xr_.mem, user = p.AccountVpnUserID(),
       req]() mutable {
        // askOnce() may clear the outcome in `req`, so a repeat after a 502 carries it only if the
        // first request did not count as received.
        Result<api::XrayConfigData> r = askOnce(client, *mem, user, req);
        // A bad gateway is asked once more at once; anything else is the answer.
        if (!r && api::StatusOf(r.error()) == 502) r = askOnce(client, *mem, user, req);
        return r;
      },
      [this, gen, next = std::move(next), p](Result<api::XrayConfigData> r) {
        // A superseded answer does nothing, not even `next`: the newer attempt owns the state.
        if (!xr_.gen.Current(gen)) return;
        xr_.fetching = false;
        const std::string user = p.AccountVpnUserID();
        if (!r) {
          // Unavailable stops further asking and drops the profile; a conflict drops only this
          // user's profile. Other errors, a timeout for instance, keep what is saved.
          switch (xray::ClassifyStatus(api::StatusOf(r.error()))) {
            case xray::ClassUnavailable:
              xrayMem().MarkUnavailable();
              xrayMem().ForgetProfile(user);
              break;
            case xray::ClassConflict:
              xrayMem().ForgetProfile(user);
              break;
            default:
              break;
          }
          core::Logf("[quarn] last connection method not available for {}: {}", p.ID,
                     r.error().Text());
          applyConnectStyle(tunnel_->State());
          if (next) next();
          return;
        }
        Result<xray::Profile> xp = r->Normalize();
        if (!xp) {
          core::Logf("[quarn] last connection method: {}", xp.error().Text());
          applyConnectStyle(tunnel_->State());
          if (next) next();
          return;
        }
        // Saved before the start, so a later stuck connect can use it without reaching the
        // service.
        xrayMem().SaveProfile(user, *xp);
        connectXray(p, *xp);
      });
}

void ConnectWindow::connectXray(const tunnels::SavedTunnel& p, const xray::Profile& xp) {
  AssertGtkThread("connectXray");
  if (!startGateOpen()) {
    core::Logf("[quarn] a tunnel operation is under way: not starting {}", p.ID);
    return;
  }
  stopMfa();
  connPortal_.reset();
  connTunnel_ = p;
  switch_.switchHeldBlock = false;
  xr_.attempt.Active = true;
  tunnel_->SetDataProbe(dataProbeURLsFor(std::nullopt, p));
  // The privileged helper waits for the polkit prompt: on a worker, like the other start.
  runStart([xp, id = p.ID, killSwitch = killSwitchFor(p)](
               vpn::Engine& engine) { return engine.ConnectXray(xp, id, {}, killSwitch); },
           [this, p](Status st) {
             if (!st) {
               core::Logf("[quarn] last connection method: {}", st.error().Text());
               xr_.attempt.Active = false;
               tunnel_->SetFailure(vpn::FailureServerUnavailable);
               applyConnectStyle(tunnel_->State());
               offerMove(p);
               return;
             }
             armConsumerStaleGuard();
           });
}

void ConnectWindow::xrayOnConnected() {
  if (!connTunnel_ || connTunnel_->AccountVpnUserID().empty()) return;
  // The attempt's own network is preferred, as the machine may have changed networks since the
  // start.
  const std::string network = xr_.attempt.Network.empty() ? xrayNetwork() : xr_.attempt.Network;
  xrayMem().Worked(network, tunnel_->XrayActive() ? "xray" : "awg");
}

void ConnectWindow::xrayFailedNext(const tunnels::SavedTunnel& p) {
  xr_.attempt.Active = false;
  xrayMem().XrayFailed(xr_.attempt.Network);
  core::Logf("[quarn] the last connection method did not carry traffic for {}", p.ID);
  if (xr_.attempt.Remembered && sess_->IsLoggedIn()) {
    // Cleared before AWG starts: should that fail too, the attempt cannot come round here again.
    xr_.attempt.Remembered = false;
    refreshThenConnectAwg(p);
    return;
  }
  offerMove(p);
}

void ConnectWindow::xrayPrefetch(const tunnels::SavedTunnel& p) {
  const std::string user = p.AccountVpnUserID();
  // Only needed with the kill switch on, where onConnectStuck() switches with a saved profile and
  // makes no request.
  if (user.empty() || !killSwitchFor(p) || !sess_->IsLoggedIn() || !xrayEnabled()) return;
  xray::Memory& mem = xrayMem();
  if (mem.SavedProfile(user) || !mem.Available()) return;
  api::XrayRequest req;
  req.XrayResult = mem.Pending();
  // Nothing comes back to the window: the task only fills the memory.
  RunBackground([client = apiClient(sess_->Token()), mem = xr_.mem, user, req]() mutable {
    Result<api::XrayConfigData> r = askOnce(client, *mem, user, req);
    if (!r) {
      if (xray::ClassifyStatus(api::StatusOf(r.error())) == xray::ClassUnavailable) {
        mem->MarkUnavailable();
      }
      return;
    }
    if (Result<xray::Profile> xp = r->Normalize()) mem->SaveProfile(user, *xp);
  });
}

void ConnectWindow::onConnectStuck() {
  AssertGtkThread("onConnectStuck");
  StuckInput in;
  in.live = connTunnel_.has_value();
  in.state = tunnel_->State();
  in.everConnected = tunnel_->EverConnected();
  in.xrayActive = tunnel_->XrayActive();
  in.account = in.live && !connTunnel_->AccountVpnUserID().empty();
  in.tried = xr_.attempt.Tried;
  in.xrayEnabled = xrayEnabled();
  std::optional<xray::Profile> saved;
  // Stays empty for a profile without an account or with xray disabled, so the memory is not
  // opened for those.
  if (in.account && in.xrayEnabled) saved = xrayMem().SavedProfile(connTunnel_->AccountVpnUserID());
  in.savedProfile = saved.has_value();
  switch (stuckStepFor(in)) {
    case StuckStep::Nothing:
      return;
    case StuckStep::RecordFailure:
      xrayMem().XrayFailed(xr_.attempt.Network);
      return;
    case StuckStep::SwitchToXray:
      break;
  }
  // connectXray() does not set this itself; without it xrayOrElse() could try xray a second time.
  xr_.attempt.Tried = true;
  core::Logf(
      "[quarn] connect behind the kill switch is stuck: moving {} to the last connection method",
      connTunnel_->ID);
  // A copy: connectXray replaces connTunnel_.
  tunnels::SavedTunnel p = *connTunnel_;
  // Reading `saved` relies on stuckStepFor() choosing SwitchToXray only when `savedProfile` is
  // true.
  connectXray(p, *saved);
}

}  // namespace quarn::ui
