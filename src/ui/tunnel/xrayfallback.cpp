#include "ui/tunnel/xrayfallback.hpp"

#include <chrono>
#include <optional>

#include "api/client.hpp"
#include "api/error.hpp"
#include "core/log.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/base/rules.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/serverswitch.hpp"
#include "vpn/system.hpp"
#include "vpn/xray.hpp"

namespace quarn::ui {
namespace {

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

XrayFallback::XrayFallback(ScreenPaint& host, WindowOwners own, ConnectRoad& road,
                           ConfigRefresh& refresh, KillSwitchSetting& kill_switch,
                           ServerSwitch& server_switch)
    : host_(host),
      own_(std::move(own)),
      road_(road),
      refresh_(refresh),
      killSwitch_(kill_switch),
      serverSwitch_(server_switch) {}

xray::Memory& XrayFallback::xrayMem() {
  if (!xr_.mem) xr_.mem = xray::OpenMemory(xray::MemoryPath(), GetDeps().wallNow);
  return *xr_.mem;
}

bool XrayFallback::xrayEnabled() const { return own_.cfg.XrayEnabled() && vpn::XrayAvailable(); }

bool XrayFallback::xrayAttemptActive() const { return xr_.attempt.Active; }

void XrayFallback::markAttemptInactive() { xr_.attempt.Active = false; }

void XrayFallback::xrayCancel() {
  xr_.gen.Cancel();
  xr_.fetching = false;
}

void XrayFallback::xrayUserConnect() {
  xrayCancel();
  xr_.attempt.Reset(xrayNetwork());
}

void XrayFallback::xrayAdopted() {
  xr_.attempt.Reset(xrayNetwork());
  xr_.attempt.Tried = true;
  xr_.attempt.Active = true;
}

bool XrayFallback::altMethodShown() const {
  const vpn::Engine& engine = *own_.engine;
  return xr_.fetching || (engine.XrayActive() && engine.State() != vpn::Connected);
}

bool XrayFallback::xrayStartsFirst(const tunnels::SavedTunnel& p) {
  return !p.AccountVpnUserID().empty() && xrayEnabled() &&
         xrayMem().StartWithXray(xr_.attempt.Network);
}

void XrayFallback::refreshThenConnect(const tunnels::SavedTunnel& p) {
  AssertGtkThread("refreshThenConnect");
  if (own_.sess->IsLoggedIn() && xrayStartsFirst(p)) {
    xr_.attempt.Remembered = true;
    tryXray(
        "this network is remembered for the last method", false,
        [this, p] { refresh_.refreshThenConnectAwg(p); }, p);
    return;
  }
  xrayPrefetch(p);
  refresh_.refreshThenConnectAwg(p);
}

void XrayFallback::xrayOrElse(const std::string& reason, std::function<void()> next,
                              const tunnels::SavedTunnel& p) {
  if (!p.AccountVpnUserID().empty() && own_.sess->IsLoggedIn() && xrayEnabled() &&
      !xr_.attempt.Tried && xrayMem().Available()) {
    tryXray(reason, true, std::move(next), p);
    return;
  }
  if (next) next();
}

void XrayFallback::tryXray(const std::string& reason, bool awgFailed, std::function<void()> next,
                           const tunnels::SavedTunnel& p) {
  AssertGtkThread("tryXray");
  xr_.attempt.Tried = true;
  const int gen = xr_.gen.Begin();
  xr_.fetching = true;
  xr_.fetchingFor = p.ID;
  // With no tunnel up the request is the wait before a start: a press cancels it, as it
  // does any other wait of the road. Beside a running tunnel a press disconnects it.
  const bool waits = own_.engine->State() == vpn::Disconnected && !road_.inFlight();
  if (waits) road_.beginWait();
  refresh_.clearMove();
  host_.applyConnectStyle(own_.engine->State());
  xray::Memory& mem = xrayMem();
  api::XrayRequest req;
  req.XrayResult = mem.Pending();
  req.AwgFailed = awgFailed;
  req.AwgProtocol = xray::AwgProtocol(p.Conf);
  core::Logf("[quarn] {}: trying the last connection method for {}", reason, p.ID);
  // The answer belongs to the start that asked: a cancel, pick or newer press drops it.
  RunTask<api::XrayConfigData>(
      road_.token(),
      [client = refresh_.apiClient(own_.sess->Token()), mem = xr_.mem, user = p.AccountVpnUserID(),
       req]() mutable {
        Result<api::XrayConfigData> r = askOnce(client, *mem, user, req);
        // A bad gateway is asked once more at once; anything else is the answer.
        if (!r && api::StatusOf(r.error()) == 502) r = askOnce(client, *mem, user, req);
        return r;
      },
      [this, gen, waits, next = std::move(next), p](Result<api::XrayConfigData> r) {
        if (!xr_.gen.Current(gen)) return;
        xr_.fetching = false;
        if (waits) road_.endWait();
        const std::string user = p.AccountVpnUserID();
        if (!r) {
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
          host_.applyConnectStyle(own_.engine->State());
          if (next) next();
          return;
        }
        Result<xray::Profile> xp = r->Normalize();
        if (!xp) {
          core::Logf("[quarn] last connection method: {}", xp.error().Text());
          host_.applyConnectStyle(own_.engine->State());
          if (next) next();
          return;
        }
        xrayMem().SaveProfile(user, *xp);
        connectXray(p, *xp);
      });
}

void XrayFallback::connectXray(const tunnels::SavedTunnel& p, const xray::Profile& xp) {
  AssertGtkThread("connectXray");
  if (!road_.gateOpen()) {
    core::Logf("[quarn] a tunnel operation is under way: not starting {}", p.ID);
    return;
  }
  own_.tunnel.stopMfa();
  road_.setRunning(p, std::nullopt);
  serverSwitch_.targetStarts();
  xr_.attempt.Active = true;
  own_.engine->SetDataProbe(refresh_.dataProbeURLsFor(std::nullopt, p));
  // The privileged helper waits for the polkit prompt: on a worker, like the other start.
  own_.tunnel.runStart(
      [xp, id = p.ID, killSwitch = killSwitch_.killSwitchFor(p)](vpn::Engine& engine) {
        return engine.ConnectXray(xp, id, {}, killSwitch);
      },
      [this, p](Status st) {
        if (!st) {
          core::Logf("[quarn] last connection method: {}", st.error().Text());
          xr_.attempt.Active = false;
          own_.engine->SetFailure(vpn::FailureServerUnavailable);
          host_.applyConnectStyle(own_.engine->State());
          refresh_.offerMove(p);
          return;
        }
        own_.tunnel.armConsumerStaleGuard();
      });
}

void XrayFallback::xrayOnConnected() {
  if (!road_.running() || road_.running()->AccountVpnUserID().empty()) return;
  const std::string network = xr_.attempt.Network.empty() ? xrayNetwork() : xr_.attempt.Network;
  xrayMem().Worked(network, own_.engine->XrayActive() ? "xray" : "awg");
}

void XrayFallback::xrayFailedNext(const tunnels::SavedTunnel& p) {
  xr_.attempt.Active = false;
  xrayMem().XrayFailed(xr_.attempt.Network);
  core::Logf("[quarn] the last connection method did not carry traffic for {}", p.ID);
  if (xr_.attempt.Remembered && own_.sess->IsLoggedIn()) {
    xr_.attempt.Remembered = false;
    refresh_.refreshThenConnectAwg(p);
    return;
  }
  refresh_.offerMove(p);
}

void XrayFallback::xrayPrefetch(const tunnels::SavedTunnel& p) {
  const std::string user = p.AccountVpnUserID();
  if (user.empty() || !killSwitch_.killSwitchFor(p) || !own_.sess->IsLoggedIn() || !xrayEnabled())
    return;
  xray::Memory& mem = xrayMem();
  if (mem.SavedProfile(user) || !mem.Available()) return;
  api::XrayRequest req;
  req.XrayResult = mem.Pending();
  // Nothing comes back to the window: the task only fills the memory.
  RunBackground(
      [client = refresh_.apiClient(own_.sess->Token()), mem = xr_.mem, user, req]() mutable {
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

void XrayFallback::onConnectStuck() {
  AssertGtkThread("onConnectStuck");
  const std::optional<tunnels::SavedTunnel>& conn = road_.running();
  const vpn::Engine& engine = *own_.engine;
  StuckInput in;
  in.live = conn.has_value();
  in.state = engine.State();
  in.everConnected = engine.EverConnected();
  in.xrayActive = engine.XrayActive();
  in.account = in.live && !conn->AccountVpnUserID().empty();
  in.tried = xr_.attempt.Tried;
  in.xrayEnabled = xrayEnabled();
  std::optional<xray::Profile> saved;
  if (in.account && in.xrayEnabled) saved = xrayMem().SavedProfile(conn->AccountVpnUserID());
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
  xr_.attempt.Tried = true;
  core::Logf(
      "[quarn] connect behind the kill switch is stuck: moving {} to the last connection method",
      conn->ID);
  // A copy: connectXray replaces the window's running profile.
  tunnels::SavedTunnel p = *conn;
  connectXray(p, *saved);
}

}  // namespace quarn::ui
