// The connect flow of the main window: a press, its gates and waits, the start on a
// worker under the road, and the disconnect with the engine's teardown.
#include "ui/window/connectflow.hpp"

#include <gtkmm/window.h>

#include "core/log.hpp"
#include "tunnels/conftext.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/host.hpp"
#include "ui/gateway/mfacontroller.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/profiles/sharedprofilegate.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/serverswitch.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "ui/window/standbynotice.hpp"
#include "vpn/decide.hpp"
#include "vpn/hooks.hpp"
#include "vpn/system.hpp"

namespace quarn::ui {
namespace {

constexpr auto kStartWaitLimit = std::chrono::seconds(6);
constexpr int kStartWaitTickMs = 250;

vpn::TimePoint now() { return vpn::CurrentSystem()->now(); }

}  // namespace

ConnectFlow::ConnectFlow(WindowHost& host, const i18n::Translator& tr,
                         std::shared_ptr<tunnels::Store> store, std::shared_ptr<vpn::Engine> engine,
                         ConnectRoad& road, Liveness alive)
    : host_(host),
      tr_(tr),
      store_(std::move(store)),
      engine_(std::move(engine)),
      road_(road),
      alive_(std::move(alive)) {}

void ConnectFlow::bind(const Peers& peers) { peers_ = std::make_unique<Peers>(peers); }

void ConnectFlow::onConnect() {
  AssertGtkThread("onConnect");
  // The start-up teardown turns a press away, as any teardown does; the connect on launch
  // that waits for it is the connect the press asks for, so it keeps its word.
  if (road_.leftoverDrop()) return;
  road_.userAction();
  connectFlow();
}

void ConnectFlow::connectFlow() {
  AssertGtkThread("connectFlow");
  std::optional<tunnels::SavedTunnel> sel = host_.selected();
  switch (connectFlowStep({.ending = road_.ending(),
                           .pendingStart = road_.waiting(),
                           .state = engine_->State(),
                           .reclaiming = peers().reclaim.reclaiming(),
                           .connectRunning = road_.inFlight(),
                           .engineAvailable = engine_->EngineAvailable(),
                           .hasSelected = sel.has_value()})) {
    case ConnectStep::Nothing:
    case ConnectStep::NoProfile:
      return;
    case ConnectStep::CancelWait:
      road_.abandon();
      host_.applyConnectStyle(engine_->State());
      return;
    case ConnectStep::Disconnect:
      peers().configRefresh.cancelRefresh();
      peers().configRefresh.clearMove();
      engine_->SetFailure(vpn::FailureNone);
      // A start still running is cancelled by the engine's teardown.
      disconnect(true, {}, {});
      return;
    case ConnectStep::EngineMissing:
      host_.setStatusText(tr_.T("conn.engineMissing"));
      return;
    case ConnectStep::Start:
      break;
  }
  road_.begin(sel->ID);
  store_->SetLastSelected(sel->ID);
  engine_->SetFailure(vpn::FailureNone);
  peers().configRefresh.startUserConnect();
  peers().xray.xrayUserConnect();
  if (tunnels::IsHome(sel->Conf, sel->HomeNodeID)) {
    peers().home.homeAllowsConnect(*sel, [this, copy = *sel] {
      std::optional<tunnels::SavedTunnel> fresh = store_->Get(copy.ID);
      connectSelected(fresh ? *fresh : copy);
    });
    return;
  }
  if (vpn::HasNetwork()) {
    peers().sharedProfileGate.allowsConnect(
        *sel, [this, copy = *sel] { peers().xray.refreshThenConnect(copy); });
    return;
  }
  connectSelected(*sel);
}

void ConnectFlow::connectSelected(const tunnels::SavedTunnel& profile) {
  AssertGtkThread("connectSelected");
  switch (vpn::OnTap({peers().killSwitch.killSwitchFor(profile), vpn::HasNetwork()})) {
    case vpn::TapConnect:
    case vpn::TapConnectBlocked:
      startTunnel(profile);
      return;
    case vpn::TapWaitForNetwork:
      break;
  }
  road_.beginWait();
  host_.applyConnectStyle(engine_->State());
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
            engine_->SetFailure(vpn::FailureNoInternet);
            host_.applyConnectStyle(engine_->State());
            return false;
        }
        return false;
      },
      kStartWaitTickMs));
}

void ConnectFlow::startTunnel(const tunnels::SavedTunnel& profile) {
  // A closed gate refuses it: the press that closed it has its own outcome.
  (void)connectTunnel(profile, [this](Status st) {
    if (st) return;
    engine_->SetFailure(vpn::FailureGeneric);
    host_.applyConnectStyle(engine_->State());
  });
}

bool ConnectFlow::startOnItsWay() const {
  return road_.waiting() || peers().xray.state().fetching || road_.inFlight();
}

void ConnectFlow::endStartsOfGone() {
  const std::vector<tunnels::SavedTunnel> items = host_.items();
  auto gone = [&items](const std::string& id) {
    for (const auto& t : items) {
      if (t.ID == id) return false;
    }
    return true;
  };
  bool ended = road_.endStartsOf(gone);
  if (!ended && peers().xray.state().fetching && gone(peers().xray.state().fetchingFor)) {
    road_.newWord();
    road_.abandon();
    ended = true;
  }
  if (!ended) return;
  core::Logf("[quarn] the profile a start waited for is gone: not starting it");
  host_.applyConnectStyle(engine_->State());
}

void ConnectFlow::runStart(std::function<Status(vpn::Engine&)> start,
                           std::function<void(Status)> done) {
  AssertGtkThread("runStart");
  std::shared_ptr<ConnectRoad::Op> op = road_.beginOp();
  const int gen = road_.generation();
  RunTask<void>(
      alive_, [engine = engine_, start = std::move(start)] { return start(*engine); },
      [this, gen, op, done = std::move(done)](Status st) mutable {
        // A teardown or a newer press ended this start: what it answers is nobody's.
        if (road_.current(gen) && done) done(st);
        op.reset();
        host_.applyConnectStyle(engine_->State());
      });
}

ProbePlan ConnectFlow::probesFor(const tunnels::SavedTunnel& profile) const {
  return probePlanFor(profile.Conf, vpn::productionAPIHost());
}

bool ConnectFlow::connectTunnel(const tunnels::SavedTunnel& profile,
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
  peers().sharedProfileGate.noteUsed(copy.ID);
  peers().serverSwitch.targetStarts();
  peers().xray.markAttemptInactive();
  engine_->SetDataProbe(peers().configRefresh.dataProbeURLsFor(plan.portal, copy));
  const bool killSwitch = peers().killSwitch.killSwitchFor(copy);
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

void ConnectFlow::endWithMessage(const std::string& title, const std::string& body,
                                 const std::string& button, bool user) {
  const bool notifyFirst = !host_.window().get_visible() || !host_.window().is_active();
  disconnect(user,
             [this, title, body, button, notifyFirst] {
               if (notifyFirst) host_.notify("quarn-mfa", title, body);
               host_.showMessage(title, body, button);
             },
             {});
}

void ConnectFlow::disconnect(bool user, std::function<void()> done, std::function<void()> failed) {
  AssertGtkThread("disconnect");
  // A stale tunnel's or an activation's end is the program's: what the user asked for
  // before it (a move ordered, a reconnect) still holds.
  if (user) road_.newWord();
  road_.abandon();
  peers().configRefresh.cancelRefresh();
  peers().configRefresh.clearMove();
  std::shared_ptr<gateway::HTTPClient> client = peers().mfa.grantToEnd(user, engine_->State());
  const std::string id = road_.runningID();
  if (!id.empty()) peers().sharedProfileGate.noteUsed(id);
  peers().reclaim.cancelReclaim();

  auto teardown = [this, done = std::move(done), failed = std::move(failed)] {
    tunnelDown([this, done, failed](bool ok) {
      stopMfa();
      if (!ok) {
        host_.showMessage(tr_.T("conn.disconnectFailed"), "", tr_.T("mfa.ok"));
        if (failed) failed();
        return;
      }
      if (done) done();
    });
  };
  if (!client) {
    teardown();
    return;
  }
  // The portal hears of the end while the tunnel still carries its traffic; the mark stays
  // until it confirms, so the next connect verifies once when it never does.
  road_.beginTeardown();
  peers().mfa.closeDialogs();
  markSessionEndPending(id);
  RunTask<void>(
      alive_,
      [client, id]() -> Status {
        endPortalSession(*client, id);
        return {};
      },
      [this, teardown](Status) {
        // The teardown follows at once: nothing waiting for a clear road runs between.
        road_.endTeardown(true);
        teardown();
      });
}

void ConnectFlow::endForSwitch(bool keep, std::function<void(Status)> done) {
  AssertGtkThread("endForSwitch");
  peers().reclaim.cancelReclaim();
  road_.beginTeardown();
  RunTask<void>(
      alive_,
      [engine = engine_, keep] {
        return keep ? engine->DisconnectKeepingBlock() : engine->Disconnect();
      },
      [this, done = std::move(done)](Status st) {
        // The start the teardown cancelled comes back before the target's may begin.
        road_.afterOps([this, st, done] {
          road_.endTeardown();
          done(st);
        });
      });
}

void ConnectFlow::releaseBlock(std::function<void(Status)> done) {
  AssertGtkThread("releaseBlock");
  // The engine's teardown waits for its lock (and a prompt): on a worker, so the window
  // keeps drawing and what waits for the road follows it.
  road_.beginTeardown();
  RunTask<void>(
      alive_, [engine = engine_] { return engine->Disconnect(); },
      [this, done = std::move(done)](Status st) {
        road_.endTeardown();
        done(st);
      });
}

void ConnectFlow::tunnelDown(std::function<void(bool)> done) {
  AssertGtkThread("tunnelDown");
  road_.beginTeardown();
  tunnelDownStep(false, std::move(done));
}

void ConnectFlow::tunnelDownStep(bool again, std::function<void(bool)> done) {
  RunTask<void>(
      alive_, [engine = engine_] { return engine->Disconnect(); },
      [this, again, done = std::move(done)](Status st) {
        if (!st) {
          road_.endTeardown();
          core::Logf("[quarn] disconnect failed: {}", st.error().Text());
          host_.applyConnectStyle(engine_->State());
          if (done) done(false);
          return;
        }
        // A start the teardown cancelled, or a reclaim or activation switching the
        // tunnel, comes back first; one that brought a tunnel up again goes down too.
        road_.afterOps([this, again, done] {
          if (!again && engine_->State() != vpn::Disconnected) {
            tunnelDownStep(true, done);
            return;
          }
          road_.endTeardown();
          host_.applyConnectStyle(engine_->State());
          if (done) done(true);
        });
      });
}

void ConnectFlow::startMfa() { peers().mfa.start(); }
void ConnectFlow::stopMfa() { peers().mfa.stop(); }
std::shared_ptr<gateway::Session> ConnectFlow::mfaSession() const { return peers().mfa.session(); }
std::shared_ptr<gateway::HTTPClient> ConnectFlow::mfaClient() const { return peers().mfa.client(); }
void ConnectFlow::armConsumerStaleGuard() { peers().standby.armConsumerStaleGuard(); }
void ConnectFlow::armStaleGuard() { peers().standby.armStaleGuard(); }

}  // namespace quarn::ui
