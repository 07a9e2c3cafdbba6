/*
 * Keeps a profile's kill-switch setting and the engine's block in step. A press on the row,
 * confirmed first when it turns on, is stored at once; ksChangeFor then decides whether to install
 * or remove the block or to disconnect. When the road's gate is closed, the engine's part waits
 * until the road is clear and then runs on a worker as an operation of the road. A failed install
 * puts the stored setting back to off. The banner's buttons use the same route to turn off, or ask
 * for a new connect.
 */
#include <gdk/gdkkeysyms.h>
#include <gtkmm/button.h>
#include <gtkmm/eventcontrollerkey.h>
#include <gtkmm/label.h>
#include <gtkmm/window.h>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "gateway/discovery.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/base/modal.hpp"
#include "ui/tunnel/killswitchrow.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "vpn/killswitch.hpp"

namespace quarn::ui {
namespace {

// A failed write is only logged and the callers carry on, as they get no result.
void storeSetting(const std::string& id, bool on) {
  if (Status st = config::SetKillSwitch(id, on); !st) {
    core::Logf("[quarn] settings: {}", st.error().Text());
  }
}

// Removes the engine's block; a failure only logs (the setting stays as it is).
void removeBlock(vpn::Engine& engine) {
  if (Status st = engine.SetKillSwitch(false); !st) core::Logf("[quarn] {}", st.error().Text());
}

}  // namespace

KillSwitchSetting::KillSwitchSetting(WindowHost& host, WindowOwners own, ConnectRoad& road)
    : host_(host), own_(std::move(own)), road_(road) {}

// The effective answer, not the raw setting: a profile without an id or of a gateway gives false
// whatever is stored.
bool KillSwitchSetting::killSwitchFor(const tunnels::SavedTunnel& p) const {
  if (p.ID.empty()) return false;
  return killSwitchApplies(p.ID, config::KillSwitchOn(p.ID), gateway::IsGatewayProfile(p.Conf));
}

bool KillSwitchSetting::selectedKillSwitch() const {
  std::optional<tunnels::SavedTunnel> sel = host_.selected();
  return sel && killSwitchFor(*sel);
}

// Only the stored value changes; the engine's block and the row are left as they are.
void KillSwitchSetting::forgetKillSwitch(const std::string& id) { storeSetting(id, false); }

bool SettingsKillSwitches::IsOn(const std::string& id) {
  return !id.empty() && config::KillSwitchOn(id);
}

void SettingsKillSwitches::Set(const std::string& id, bool on) { storeSetting(id, on); }

Gtk::Widget* KillSwitchSetting::buildKillSwitchRow() {
  ksRow_ = Gtk::make_managed<KillSwitchRow>(
      own_.tr, KillSwitchRow::Actions{.toggled = [this](bool on) { onKillSwitchToggled(on); }});
  return ksRow_;
}

void KillSwitchSetting::refreshKillSwitchRow() {
  if (ksRow_ == nullptr) return;
  std::optional<tunnels::SavedTunnel> sel = host_.selected();
  const bool gw = sel && gateway::IsGatewayProfile(sel->Conf);
  // The raw setting is passed even for a gateway, as ksRowView decides how that is shown. Without
  // a selection no setting is read.
  ksRow_->Show(ksRowView(sel.has_value(), gw, sel && config::KillSwitchOn(sel->ID)));
}

void KillSwitchSetting::onKillSwitchToggled(bool on) {
  AssertGtkThread("onKillSwitchToggled");
  std::optional<tunnels::SavedTunnel> sel = host_.selected();
  if (!sel || gateway::IsGatewayProfile(sel->Conf)) {
    refreshKillSwitchRow();
    return;
  }
  if (on) {
    // The switch shows on only once the change is made.
    ksRow_->HoldOff();
    // The profile is copied into the callback: should the selection change while the dialog is
    // open, the answer still applies to the one asked about. Cancelling stores nothing.
    confirmKillSwitch([this, p = *sel] { setKillSwitch(true, p); });
    return;
  }
  setKillSwitch(false, *sel);
}

// Only the "on" button runs onConfirm. Cancel, Escape and closing the window all leave the setting
// untouched.
void KillSwitchSetting::confirmKillSwitch(std::function<void()> onConfirm) {
  Gtk::Window* w = newDialogWindow(host_.window(), own_.tr.T("ks.confirm.title"), 360, -1);
  w->set_resizable(false);
  appTitlebar(*w);
  Gtk::Box* box = dialogRoot(14);
  auto* title = Gtk::make_managed<Gtk::Label>(own_.tr.T("ks.confirm.title"));
  title->add_css_class("quarn-dialog-title");
  title->set_wrap(true);
  title->set_xalign(0);
  auto* body = Gtk::make_managed<Gtk::Label>(own_.tr.T("ks.confirm.body"));
  body->add_css_class("quarn-notice-body");
  body->set_wrap(true);
  body->set_max_width_chars(44);
  body->set_xalign(0);
  auto* on = Gtk::make_managed<Gtk::Button>(own_.tr.T("ks.confirm.on"));
  on->add_css_class("quarn-primary");
  auto* cancel = Gtk::make_managed<Gtk::Button>(own_.tr.T("ks.confirm.cancel"));
  cancel->add_css_class("quarn-surface");
  on->signal_clicked().connect([w, onConfirm = std::move(onConfirm)] {
    // Copied: closing deletes the window and with it this slot.
    std::function<void()> run = onConfirm;
    w->close();
    if (run) run();
  });
  cancel->signal_clicked().connect([w] { w->close(); });
  auto keys = Gtk::EventControllerKey::create();
  keys->signal_key_pressed().connect(
      [w](guint key, guint, Gdk::ModifierType) {
        if (key != GDK_KEY_Escape) return false;
        w->close();
        return true;
      },
      false);
  w->add_controller(keys);
  for (Gtk::Widget* c : std::initializer_list<Gtk::Widget*>{title, body, on, cancel}) {
    box->append(*c);
  }
  w->set_child(*box);
  host_.trackWindow(w);
  w->present();
  // Enter or space on the fresh dialog presses the focused button, so a hasty key cancels instead
  // of turning the switch on.
  cancel->grab_focus();
}

void KillSwitchSetting::setKillSwitch(bool on, const tunnels::SavedTunnel& profile) {
  AssertGtkThread("setKillSwitch");
  // Stored before the gate is looked at, because a postponed change reads the setting again. If
  // the user turns it on and then off during one start, what runs later finds off and applies off.
  storeSetting(profile.ID, on);
  refreshKillSwitchRow();
  if (!road_.gateOpen()) {
    // The engine runs one operation at a time and holds its lock across a start or a
    // teardown: the block follows once the road is clear, as the setting stands then, on
    // a worker so that the window keeps drawing.
    road_.whenClear([this, id = profile.ID] { applyKillSwitch(id); });
    return;
  }
  applyKillSwitchChange(on, profile, false);
}

// Takes an id and reads everything anew, as the profile may have been edited or deleted during the
// wait. A deleted one needs nothing.
void KillSwitchSetting::applyKillSwitch(const std::string& id) {
  std::optional<tunnels::SavedTunnel> p = own_.store->Get(id);
  if (!p) return;
  applyKillSwitchChange(killSwitchFor(*p), *p, true);
}

void KillSwitchSetting::applyKillSwitchChange(bool on, const tunnels::SavedTunnel& profile,
                                              bool on_worker) {
  const vpn::State state = own_.engine->State();
  // Live means that this very profile is the road's running one and the engine is not down. A
  // change to another profile must not touch the running tunnel.
  const bool live =
      road_.running() && road_.running()->ID == profile.ID && state != vpn::Disconnected;
  // For example, off for a live non-gateway profile while Connecting, with no end running, gives
  // remove and disconnect: the block goes first, then the tunnel is taken down.
  KsChange c =
      ksChangeFor(on, live, gateway::IsGatewayProfile(profile.Conf), state, road_.ending());
  // Holds just the decision and gets the engine as an argument, so it can run on either thread.
  // Only the install's result is returned; a failed removal is logged and does not reach the step
  // after.
  auto change = [c](vpn::Engine& engine) -> Status {
    Status installed;
    // pkexec: waits until the user has answered the prompt.
    if (c.install) installed = engine.SetKillSwitch(true);
    if (c.remove) removeBlock(engine);
    return installed;
  };
  // Runs on the GTK thread in both cases. After a failed install the setting returns to off, so
  // the row does not show a protection that was not put in place. The connect style is redrawn
  // last, from the state the engine has by then.
  auto after = [this, c, id = profile.ID](const Status& st) {
    if (!st) {
      core::Logf("[quarn] kill switch not applied: {}", st.error().Text());
      storeSetting(id, false);
      refreshKillSwitchRow();
    }
    if (c.disconnect) own_.tunnel.disconnect(false, {}, {});
    host_.applyConnectStyle(own_.engine->State());
  };
  // With nothing to install or remove there is no work for a worker, so no operation is begun on
  // the road.
  if (!on_worker || (!c.install && !c.remove)) {
    after(change(*own_.engine));
    return;
  }
  // An operation of the road meanwhile: no start or teardown begins beside it.
  std::shared_ptr<ConnectRoad::Op> op = road_.beginOp();
  RunTask<void>(
      own_.alive, [engine = own_.engine, change] { return change(*engine); },
      [after, op](Status st) mutable {
        // The operation is released before the rest runs, so that a disconnect asked for there
        // does not meet this one still on the road.
        op.reset();
        after(st);
      });
}

Gtk::Widget* KillSwitchSetting::buildKillSwitchBanner() {
  ksBanner_ = Gtk::make_managed<KillSwitchBanner>(
      own_.tr, KillSwitchBanner::Actions{.turnOff = [this] { onKillSwitchTurnOff(); },
                                         .reconnect = [this] { onKillSwitchReconnect(); }});
  return ksBanner_;
}

void KillSwitchSetting::applyKillSwitchBanner(vpn::State state, const vpn::Screen& screen) {
  if (ksBanner_ == nullptr) return;
  // A block counts when the engine holds it or when one is marked, so the banner can also show for
  // a block the engine does not report as held.
  ksBanner_->Show(ksBannerView(
      state, screen.Banner, own_.engine->KillSwitchHeld() || vpn::BlockMarked(), road_.ending()));
}

void KillSwitchSetting::onKillSwitchTurnOff() {
  AssertGtkThread("onKillSwitchTurnOff");
  // The running profile comes before the selected one, as the user may have picked another in the
  // list while the block concerns the tunnel that runs.
  std::optional<tunnels::SavedTunnel> p = road_.running() ? road_.running() : host_.selected();
  if (p) {
    setKillSwitch(false, *p);
    return;
  }
  if (!road_.gateOpen()) {
    // As for a change of the setting: once the road is clear, on a worker.
    road_.whenClear([this] { removeBlockWhenDown(); });
    return;
  }
  // With no profile there is no setting to change, only a block to remove, and that only while the
  // engine is down.
  if (own_.engine->State() == vpn::Disconnected) removeBlock(*own_.engine);
  host_.applyConnectStyle(own_.engine->State());
}

void KillSwitchSetting::removeBlockWhenDown() {
  // Looked at again because a tunnel may have started during the wait; its block must then stay.
  if (own_.engine->State() != vpn::Disconnected) {
    host_.applyConnectStyle(own_.engine->State());
    return;
  }
  std::shared_ptr<ConnectRoad::Op> op = road_.beginOp();
  RunTask<void>(
      own_.alive,
      [engine = own_.engine]() -> Status {
        // Failures are logged inside, so the task reports success either way and the callback
        // ignores the status.
        removeBlock(*engine);
        return {};
      },
      [this, op](Status) mutable {
        op.reset();
        host_.applyConnectStyle(own_.engine->State());
      });
}

void KillSwitchSetting::onKillSwitchReconnect() {
  AssertGtkThread("onKillSwitchReconnect");
  // A press: what an earlier word began (an automatic reconnect, a switch) gives way.
  road_.userAction();
  if (road_.ending()) return;
  // As for the turn-off, the running profile goes first. With no profile, or with the gate closed,
  // the press ends here.
  std::optional<tunnels::SavedTunnel> p = road_.running() ? road_.running() : host_.selected();
  if (!p || !road_.gateOpen()) return;
  // The gate was just seen open; a refusal leaves the block as the change left it.
  (void)own_.tunnel.connectTunnel(*p, [this](Status st) {
    if (!st) host_.setStatusText(own_.tr.T("conn.failed"));
  });
}

}  // namespace quarn::ui
