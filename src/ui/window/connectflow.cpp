// The connect flow of the main window: a press, its gates and waits, and the start on a
// worker under the road.
#include "ui/window/connect.hpp"

#include <glib.h>

#include <cstdlib>

#include <gdkmm/display.h>
#include <glibmm/main.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/cssprovider.h>
#include <gtkmm/gestureclick.h>
#include <gtkmm/headerbar.h>
#include <gtkmm/label.h>
#include <gtkmm/linkbutton.h>
#include <gtkmm/overlay.h>
#include <gtkmm/picture.h>
#include <gtkmm/popover.h>
#include <gtkmm/stack.h>
#include <gtkmm/stylecontext.h>

#include "assets/logo.hpp"
#include "config/language.hpp"
#include "core/log.hpp"
#include "embedded/stylesheet.hpp"
#include "emptystate/pick.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/account/accountcontroller.hpp"
#include "ui/account/accountdeletion.hpp"
#include "ui/account/contactform.hpp"
#include "ui/account/login.hpp"
#include "ui/account/passkeyoffer.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/base/about.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/rules.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/mfadialog.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/staycontroller.hpp"
#include "ui/gateway/transfer.hpp"
#include "ui/home/homeboxwatch.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/profiles/profileimport.hpp"
#include "ui/profiles/profilemanager.hpp"
#include "ui/profiles/sharedprofilegate.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/exitip.hpp"
#include "ui/tunnel/firstconnectflow.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/servercard.hpp"
#include "ui/tunnel/serverswitch.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "ui/window/drawer.hpp"
#include "ui/window/handlers.hpp"
#include "ui/window/language.hpp"
#include "ui/window/license.hpp"
#include "vpn/decide.hpp"
#include "vpn/hooks.hpp"
#include "vpn/killswitch.hpp"
#include "vpn/screen.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

constexpr auto kStartWaitLimit = std::chrono::seconds(6);
constexpr int kStartWaitTickMs = 250;

vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

}  // namespace

void ConnectWindow::onConnect() {
  AssertGtkThread("onConnect");
  // The start-up teardown turns a press away, as any teardown does; the connect on launch
  // that waits for it is the connect the press asks for, so it keeps its word.
  if (road_.leftoverDrop()) return;
  road_.userAction();
  connectFlow();
}

std::optional<tunnels::SavedTunnel> ConnectWindow::selected() const {
  for (const auto& t : items_) {
    if (t.ID == selectedID_) return t;
  }
  return std::nullopt;
}

void ConnectWindow::connectFlow() {
  AssertGtkThread("connectFlow");
  std::optional<tunnels::SavedTunnel> sel = selected();
  switch (connectFlowStep({.ending = road_.ending(),
                           .pendingStart = road_.waiting(),
                           .state = tunnel_->State(),
                           .reclaiming = reclaim_->reclaiming(),
                           .connectRunning = road_.inFlight(),
                           .engineAvailable = tunnel_->EngineAvailable(),
                           .hasSelected = sel.has_value()})) {
    case ConnectStep::Nothing:
    case ConnectStep::NoProfile:
      return;
    case ConnectStep::CancelWait:
      road_.abandon();
      applyConnectStyle(tunnel_->State());
      return;
    case ConnectStep::Disconnect:
      configRefresh_->cancelRefresh();
      configRefresh_->clearMove();
      tunnel_->SetFailure(vpn::FailureNone);
      // A start still running is cancelled by the engine's teardown.
      userDisconnect({});
      return;
    case ConnectStep::EngineMissing:
      status_->set_text(tr_.T("conn.engineMissing"));
      return;
    case ConnectStep::Start:
      break;
  }
  road_.begin(sel->ID);
  store_->SetLastSelected(sel->ID);
  tunnel_->SetFailure(vpn::FailureNone);
  configRefresh_->startUserConnect();
  xray_->xrayUserConnect();
  if (tunnels::IsHome(sel->Conf, sel->HomeNodeID)) {
    home().homeAllowsConnect(*sel, [this, copy = *sel] {
      std::optional<tunnels::SavedTunnel> fresh = store_->Get(copy.ID);
      connectSelected(fresh ? *fresh : copy);
    });
    return;
  }
  if (vpn::HasNetwork()) {
    sharedProfileGate_->allowsConnect(*sel,
                                      [this, copy = *sel] { xray_->refreshThenConnect(copy); });
    return;
  }
  connectSelected(*sel);
}

void ConnectWindow::connectSelected(const tunnels::SavedTunnel& profile) {
  AssertGtkThread("connectSelected");
  switch (vpn::OnTap({killSwitch_->killSwitchFor(profile), vpn::HasNetwork()})) {
    case vpn::TapConnect:
    case vpn::TapConnectBlocked:
      startTunnel(profile);
      return;
    case vpn::TapWaitForNetwork:
      break;
  }
  road_.beginWait();
  applyConnectStyle(tunnel_->State());
  const int gen = road_.generation();
  const vpn::TimePoint deadline = now() + kStartWaitLimit;
  road_.holdTimer(WindowTimers().Every(
      [this, gen, deadline, profile] {
        switch (offlineWaitStep(road_.current(gen) && road_.waiting(), vpn::HasNetwork(),
                                now() >= deadline)) {
          case WaitStep::Stop:
            return false;
          case WaitStep::Again:
            return true;
          case WaitStep::Start:
            road_.endWait();
            startTunnel(profile);
            return false;
          case WaitStep::Fail:
            road_.endWait();
            tunnel_->SetFailure(vpn::FailureNoInternet);
            applyConnectStyle(tunnel_->State());
            return false;
        }
        return false;
      },
      kStartWaitTickMs));
}

void ConnectWindow::startTunnel(const tunnels::SavedTunnel& profile) {
  // A closed gate refuses it: the press that closed it has its own outcome.
  (void)connectTunnel(profile, [this](Status st) {
    if (st) return;
    tunnel_->SetFailure(vpn::FailureGeneric);
    applyConnectStyle(tunnel_->State());
  });
}

bool ConnectWindow::startOnItsWay() const {
  return road_.waiting() || xray_->state().fetching || road_.inFlight();
}

void ConnectWindow::endStartsOfGone() {
  auto gone = [this](const std::string& id) {
    for (const auto& t : items_) {
      if (t.ID == id) return false;
    }
    return true;
  };
  bool ended = road_.endStartsOf(gone);
  if (!ended && xray_->state().fetching && gone(xray_->state().fetchingFor)) {
    road_.abandon();
    ended = true;
  }
  if (!ended) return;
  core::Logf("[quarn] the profile a start waited for is gone: not starting it");
  applyConnectStyle(tunnel_->State());
}

void ConnectWindow::runStart(std::function<Status(vpn::Engine&)> start,
                             std::function<void(Status)> done) {
  AssertGtkThread("runStart");
  std::shared_ptr<ConnectRoad::Op> op = road_.beginOp();
  const int gen = road_.generation();
  RunTask<void>(
      alive(), [engine = tunnel_, start = std::move(start)] { return start(*engine); },
      [this, gen, op, done = std::move(done)](Status st) mutable {
        // A teardown or a newer press ended this start: what it answers is nobody's.
        if (road_.current(gen) && done) done(st);
        op.reset();
        applyConnectStyle(tunnel_->State());
      });
}

ProbePlan ConnectWindow::probesFor(const tunnels::SavedTunnel& profile) const {
  return probePlanFor(profile.Conf, vpn::productionAPIHost());
}

bool ConnectWindow::connectTunnel(const tunnels::SavedTunnel& profile,
                                  std::function<void(Status)> done) {
  AssertGtkThread("connectTunnel");
  if (!road_.gateOpen()) {
    core::Logf("[quarn] a tunnel operation is under way: not starting {}", profile.ID);
    return false;
  }
  tunnels::SavedTunnel copy = profile;
  stopMfa();
  ProbePlan plan = probesFor(copy);
  road_.setRunning(copy, plan.portal);
  sharedProfileGate_->noteUsed(copy.ID);
  serverSwitch_->targetStarts();
  xray_->markAttemptInactive();
  tunnel_->SetDataProbe(configRefresh_->dataProbeURLsFor(plan.portal, copy));
  const bool killSwitch = killSwitch_->killSwitchFor(copy);
  // The privileged start waits for the polkit prompt and "up": on a worker, so the
  // window keeps drawing; the engine reports Connecting meanwhile.
  runStart([conf = copy.Conf, probes = std::move(plan.probes), killSwitch](
               vpn::Engine& engine) { return engine.ConnectWith(conf, probes, killSwitch); },
           [this, done = std::move(done)](Status st) {
             if (st) armConsumerStaleGuard();
             if (done) done(st);
           });
  return true;
}

void ConnectWindow::selectTunnel(const std::string& id) {
  selectedID_ = id;
  store_->SetLastSelected(id);
  homeController_->clearLines();
  reload();
}

void ConnectWindow::showInPicker(const std::string& id) {
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].ID != id) continue;
    serverCard_->SelectRow(i);
    return;
  }
}

}  // namespace quarn::ui
