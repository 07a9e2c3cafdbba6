/*
 * Wraps a reference to a live ConnectWindow and hands out its inner widgets, controllers and
 * state, so a test can look at them or push the window along without waiting for real events. Most
 * methods forward one member. A few act: switchEnvironment goes through the same gestures and
 * buttons as a user, while the fire..., ...Ended and ...Polled methods run the step that a timer
 * or task would otherwise start. The probe keeps no copy of anything, so a call reads the window
 * as it stands at that moment.
 */
#pragma once
// Window tests' view of the main window's own widgets and state.
#include <gtkmm/popover.h>

#include "config/devmode.hpp"
#include "gui/harness.hpp"
#include "ui/account/accountcontroller.hpp"
#include "ui/account/contactform.hpp"
#include "ui/account/passkeyoffer.hpp"
#include "ui/account/signinpages.hpp"
#include "ui/gateway/activate.hpp"
#include "ui/gateway/cardactivation.hpp"
#include "ui/gateway/mfacontroller.hpp"
#include "ui/gateway/reclaimflow.hpp"
#include "ui/gateway/staycontroller.hpp"
#include "ui/gateway/transfer.hpp"
#include "ui/home/homeboxwatch.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/home/homerow.hpp"
#include "ui/profiles/profileimport.hpp"
#include "ui/profiles/profilemanager.hpp"
#include "ui/tunnel/cfgrefresh.hpp"
#include "ui/tunnel/firstconnectcard.hpp"
#include "ui/tunnel/firstconnectflow.hpp"
#include "ui/tunnel/killswitchrow.hpp"
#include "ui/tunnel/killswitchsetting.hpp"
#include "ui/tunnel/movecard.hpp"
#include "ui/tunnel/servercard.hpp"
#include "ui/tunnel/serverswitch.hpp"
#include "ui/tunnel/xrayfallback.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/connectflow.hpp"
#include "ui/window/drawer.hpp"

namespace quarn::ui {

struct ConnectWindowProbe {
  // Not owned: the window must outlive the probe. The methods can be const and still change the
  // window, because constness stops at the reference.
  ConnectWindow& w;

  // Accessors that return a reference dereference the window's pointer unchecked, so they need
  // that part to exist already. Those that return a pointer pass it on as it is, and a test can
  // compare it with null.
  ConnectFlow& tunnel() const { return *w.control_; }
  Gtk::HeaderBar* header() const { return w.header_; }
  Gtk::Label* title() const { return w.title_; }
  Gtk::Button* menuBtn() const { return w.menuBtn_; }
  Gtk::Box* emptyBox() const { return w.emptyBox_; }
  Gtk::Box* connBox() const { return w.connBox_; }
  Gtk::Label* emptyTitle() const { return w.emptyTitle_; }
  Gtk::Label* emptyExplain() const { return w.emptyExplain_; }
  Gtk::Button* emptyChoose() const { return w.emptyChoose_; }
  Gtk::Button* emptySignIn() const { return w.emptySignIn_; }
  Gtk::Box* emptySignUp() const { return w.emptySignUp_; }
  // The window's own vector, not a copy: a reference kept by a test follows later changes, and
  // iterators into it may go stale.
  const std::vector<Gtk::Widget*>& emptyPurchase() const { return w.emptyPurchase_; }
  Gtk::Button* connect() const { return w.connect_; }
  Gtk::Label* connectLbl() const { return w.connectLbl_; }
  ServerCard* serverCard() const { return w.serverCard_; }
  Drawer* drawer() const { return w.drawer_; }
  Gtk::Overlay* overlay() const { return w.overlay_; }
  Gtk::Popover* envPopover() const { return w.envPopover_; }
  // The other environment, picked from the title's menu as the user does; the developer
  // mode that offers the menu is unlocked first where it is hidden.
  void switchEnvironment() const {
    // The title is pressed just when the menu is already on offer. Otherwise the version line is
    // tapped kUnlockTaps times, and both branches then go on to the same click in the popover.
    if (!w.envVisible()) {
      for (int i = 0; i < config::kUnlockTaps; ++i) testkit::PressGesture(w.drawer_->versionLine());
    } else {
      testkit::PressGesture(*w.title_);
    }
    // Read before the click, because the button wanted is the one for the other environment: with
    // QA current the label looked up is "env.production", otherwise "env.qa". The label is
    // translated with the window's own translator, so this works in whichever language the window
    // shows.
    const bool qa = w.env_.Current() == config::kQA;
    testkit::Click(testkit::FindButton(*w.envPopover_, w.tr_.T(qa ? "env.production" : "env.qa")));
  }
  const std::vector<Gtk::Window*>& windows() const { return w.windows_; }
  // The engine sits in the member called tunnel_, while tunnel() above returns the connect flow
  // from control_; the two are easily mixed up.
  vpn::Engine& engine() const { return *w.tunnel_; }
  Gtk::Label* status() const { return w.status_; }
  Gtk::Label* substatus() const { return w.substatus_; }
  Gtk::Button* mfaAction() const { return w.mfaAction_; }
  bool pendingStart() const { return w.road_.waiting(); }
  bool startInFlight() const { return w.road_.inFlight(); }
  ConnectRoad& road() const { return w.road_; }
  const std::string& selectedID() const { return w.selectedID_; }
  tunnels::Store& store() const { return *w.store_; }
  Gtk::Widget* importNotice() const { return w.profileImport().notice(); }
  Gtk::Label* importNoticeBody() const { return w.profileImport().noticeBody(); }
  Glib::RefPtr<Gtk::FileChooserNative> fileDialog() const { return w.profileImport().fileDialog(); }
  ServerSwitch& serverSwitch() const { return *w.serverSwitch_; }
  ConfigRefresh& configRefresh() const { return *w.configRefresh_; }

  Gtk::Stack* content() const { return w.content_; }
  Gtk::Widget* authPage() const { return w.signInPages_->page(); }
  // A reference to the owner's shared_ptr, so it shows a later replacement. Copy it to keep the
  // present object alive across a step that may drop it.
  const std::shared_ptr<LoginWindow>& authLogin() const { return w.signInPages_->pages(); }
  bool passkeyBusy() const { return w.passkeyOffer_->busy(); }
  HomeController& home() const { return *w.homeController_; }
  MfaController& gatewaySession() const { return *w.mfaController_; }
  const std::shared_ptr<gateway::Session>& mfa() const { return w.mfaController_->session(); }
  // The session's end as its task reports it, on the GTK thread.
  void mfaEnded(const std::shared_ptr<gateway::Session>& s, gateway::EndReason r) const {
    // Runs the handler directly on the calling thread, so the caller must be on the GTK thread.
    // The session is the caller's choice and need not be the one mfa() returns, which lets a test
    // report the end of an earlier session.
    w.mfaController_->onEnded(s, r);
  }
  bool ending() const { return w.road_.ending(); }
  // A connect on launch waits for the start-up teardown.
  bool launchHeld() const { return w.road_.launchAfterDrop_.has_value(); }
  Gtk::LinkButton* update() const { return w.update_; }
  // The road's record itself, for a test that sets the running profile.
  std::optional<tunnels::SavedTunnel>& connTunnel() const { return w.road_.running_; }
  // A mutable reference to the controller's own pointer: assigning through it replaces the client
  // that the controller holds. mfaDlg() below works the same way.
  std::shared_ptr<gateway::HTTPClient>& mfaClient() const { return w.mfaController_->client_; }
  std::shared_ptr<MfaDialog>& mfaDlg() const { return w.mfaController_->dlg_; }

  // Runs the open activation dialog's time limit now.
  void fireActivationLimit() const {
    auto d = w.activation_->dialog();
    // With no dialog, or with a limit that is not running, nothing happens: a test cannot end a
    // dialog whose timer was never armed or has already been stopped.
    if (!d || !d->limitTimer.connected()) return;
    // Disconnected before end(), so the real timer cannot fire later and end the dialog a second
    // time.
    d->limitTimer.disconnect();
    d->end();
  }

  CardTransfer& transfer() const { return *w.transfer_; }
  // Sets the flag alone; no dialog is opened and no activation is started.
  void setActivating(bool on) const { w.activation_->activating_ = on; }

  HomeBoxWatch& homeBoxWatch() const { return *w.homeBoxWatch_; }
  AccountController& account() const { return *w.account_; }
  SignInPages& signInPages() const { return *w.signInPages_; }
  ContactForm& contactForm() const { return *w.contact_; }
  PasskeyOffer& passkeyOffer() const { return *w.passkeyOffer_; }
  ProfileManager& profileManager() const { return *w.profileManager_; }
  ProfileImport& profileImport() const { return *w.profileImport_; }
  CardActivation& activation() const { return *w.activation_; }
  ReclaimFlow& reclaim() const { return *w.reclaim_; }
  // Runs the pending Box poll timer now (virtual time: the clock is moved by hand).
  void fireHomeBoxTimer() const {
    HomeBoxWatch& hb = homeBoxWatch();
    // Without a pending poll this does nothing, so a test sees no poll that the watch had not
    // scheduled itself.
    if (!hb.pollPending()) return;
    // The real timer is dropped first, so the same poll does not run again when its time comes.
    // The handler then gets the generation as it is now, which makes this count as the current
    // poll rather than one left from an earlier state.
    hb.pollTimer_.disconnect();
    hb.onHomeBoxTimer(hb.state().gen.Value());
  }

  Gtk::Window* manageWin() const { return w.profileManager_->window(); }
  FirstConnectFlow& firstConnect() const { return *w.firstConnectFlow_; }
  // Runs the completion step of the current first-connect poll, started with `token`, now.
  void firstConnectPolled(const std::string& token) const {
    // The generation is taken from the flow's present state, but the token comes from the caller,
    // so a test can pair the current generation with a token of its choosing.
    firstConnect().firstConnectPolled(firstConnect().state().gen.Value(), token);
  }
  KillSwitchSetting& killSwitchSetting() const { return *w.killSwitch_; }
  XrayFallback& xray() const { return *w.xray_; }
  StayController& stay() const { return *w.stay_; }
  TrayController& tray() const { return *w.tray_; }
  Gtk::Window* stayWindow() const { return w.stay_->window(); }
};

}  // namespace quarn::ui
