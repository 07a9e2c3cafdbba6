#include "ui/window/standbynotice.hpp"

#include <chrono>

#include <gtkmm/application.h>
#include <gtkmm/window.h>

#include "core/log.hpp"
#include "gateway/discovery.hpp"
#include "tunnels/conftext.hpp"
#include "ui/base/host.hpp"
#include "ui/tray/staypref.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "vpn/decide.hpp"
#include "vpn/screen.hpp"

namespace quarn::ui {
namespace {

constexpr auto kStaleWindow = std::chrono::seconds(240);
// How long a tunnel may go without an answer before the engine calls it stale; the
// first is the engine's own limit for data sent without anything back.
constexpr auto kNoAnswerWithData = std::chrono::seconds(30);
constexpr const char* kStandbyID = "quarn-standby";

vpn::Duration staleWindow() { return kStaleWindow; }

// With the stay-connected preference a gateway tunnel gets 10 minutes; read at each check.
vpn::Duration gatewayStaleWindow() {
  return stayFlag().load() ? vpn::Duration(std::chrono::minutes(10)) : vpn::Duration(kStaleWindow);
}

}  // namespace

void StandbyNotice::armConsumerStaleGuard() {
  AssertGtkThread("armConsumerStaleGuard");
  if (road_.hasPortal() || !road_.running() || gateway::IsGatewayProfile(road_.running()->Conf))
    return;
  Liveness a = own_.alive;
  auto onStale = [this, a] { PostIdle(a, [this] { onConsumerStale(); }); };
  if (vpn::StandbyAvailable()) {
    own_.engine->ArmStandby(
        staleWindow, [this, a](bool on) { PostIdle(a, [this, on] { onStandby(on); }); }, onStale);
    return;
  }
  own_.engine->ArmConsumerStaleGuard(staleWindow, onStale);
}

void StandbyNotice::onStandby(bool on) {
  AssertGtkThread("onStandby");
  // A notice still on its way when the tunnel's end began, or when the engine left standby
  // again, names a standby that is over.
  if (on && (road_.ending() || !own_.engine->Standby())) on = false;
  if (on) {
    std::optional<tunnels::SavedTunnel> p = road_.running() ? road_.running() : host_.selected();
    const bool home = p && tunnels::IsHome(p->Conf, p->HomeNodeID);
    host_.notify(kStandbyID, own_.tr.T("conn.reconnecting"),
                 own_.tr.T(vpn::HomeKey("conn.standby.hint", home)));
    if (road_.running()) refresh_.recoverConfig("standby", {}, *road_.running());
  } else {
    host_.window().get_application()->withdraw_notification(kStandbyID);
  }
  host_.applyConnectStyle(own_.engine->State());
}

void StandbyNotice::onConsumerStale() {
  AssertGtkThread("onConsumerStale");
  switch (staleStepFor(road_.ending(), road_.hasPortal(), own_.engine->State(),
                       own_.engine->KillSwitchHeld(), road_.running().has_value())) {
    case StaleStep::Nothing:
      return;
    case StaleStep::Recover:
      refresh_.recoverConfig(
          "the server stopped answering", [this] { consumerStaleDisconnect(); }, *road_.running());
      return;
    case StaleStep::Disconnect:
      consumerStaleDisconnect();
      return;
  }
}

void StandbyNotice::consumerStaleDisconnect() {
  AssertGtkThread("consumerStaleDisconnect");
  // Checked again: the refresh took its time, and the kill switch may be on by now.
  if (!staleDisconnectGoes(road_.ending(), own_.engine->State(), own_.engine->KillSwitchHeld()))
    return;
  core::Logf(
      "[quarn] the server is not answering (nothing back for {}s with data sent, or no answer "
      "for {}s); disconnecting (kill switch off)",
      kNoAnswerWithData.count(), kStaleWindow.count());
  std::optional<tunnels::SavedTunnel> p = road_.running() ? road_.running() : host_.selected();
  const bool home = p && tunnels::IsHome(p->Conf, p->HomeNodeID);
  own_.tunnel.endWithMessage(own_.tr.T("conn.disconnected"),
                             own_.tr.T(vpn::HomeKey("ks.dropped.notice", home)),
                             own_.tr.T("mfa.ok"), false);
}

void StandbyNotice::armStaleGuard() {
  AssertGtkThread("armStaleGuard");
  if (!road_.hasPortal()) return;
  Liveness a = own_.alive;
  own_.engine->ArmStaleGuard(gatewayStaleWindow, [this, a] { PostIdle(a, [this] { onStale(); }); });
}

void StandbyNotice::onStale() {
  AssertGtkThread("onStale");
  if (road_.ending() || !road_.hasPortal() || own_.engine->State() == vpn::Disconnected) return;
  const auto window = std::chrono::duration_cast<std::chrono::seconds>(gatewayStaleWindow());
  core::Logf(
      "[quarn-mfa] gateway unreachable for {}m{}s; disconnecting (no session end: the grant "
      "stays)",
      window.count() / 60, window.count() % 60);
  // Not a user disconnect: the portal grant stays valid for a reconnect.
  own_.tunnel.endWithMessage(own_.tr.T("mfa.endedTitle"), own_.tr.T("stay.endedUnreachable"),
                             own_.tr.T("mfa.ok"), false);
}

}  // namespace quarn::ui
