#pragma once
// Window tests' view of the main window's own widgets and state.
#include "ui/connect.hpp"

namespace quarn::ui {

struct ConnectWindowProbe {
  ConnectWindow& w;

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
  const std::vector<Gtk::Widget*>& emptyPurchase() const { return w.emptyPurchase_; }
  Gtk::Button* connect() const { return w.connect_; }
  Gtk::Label* connectLbl() const { return w.connectLbl_; }
  Gtk::Label* cardStatus() const { return w.cardStatus_; }
  Gtk::Label* serverLbl() const { return w.serverLbl_; }
  Gtk::Label* serverEnd() const { return w.serverEnd_; }
  Gtk::Image* serverIcon() const { return w.serverIcon_; }
  Gtk::DropDown* picker() const { return w.picker_; }
  Gtk::Revealer* drawer() const { return w.drawer_; }
  Gtk::Box* scrim() const { return w.scrim_; }
  Gtk::Overlay* overlay() const { return w.overlay_; }
  Gtk::Button* menuSync() const { return w.menuSync_; }
  Gtk::Button* menuPasskey() const { return w.menuPasskey_; }
  Gtk::Button* menuSignIn() const { return w.menuSignIn_; }
  Gtk::Button* menuSignUp() const { return w.menuSignUp_; }
  Gtk::Button* menuLogout() const { return w.menuLogout_; }
  Gtk::Button* menuManage() const { return w.menuManage_; }
  Gtk::Button* menuRemove() const { return w.menuRemove_; }
  Gtk::Label* accountLbl() const { return w.accountLbl_; }
  Gtk::Label* envLabel() const { return w.envLabel_; }
  Gtk::Label* devNotice() const { return w.devNotice_; }
  Gtk::Label* versionLbl() const { return w.versionLbl_; }
  Gtk::Popover* envPopover() const { return w.envPopover_; }
  const std::vector<Gtk::Window*>& windows() const { return w.windows_; }
  vpn::Engine& engine() const { return *w.tunnel_; }
  Gtk::Label* status() const { return w.status_; }
  Gtk::Label* substatus() const { return w.substatus_; }
  bool pendingStart() const { return w.pendingStart_; }
  const std::string& selectedID() const { return w.selectedID_; }
  tunnels::Store& store() const { return *w.store_; }
  Gtk::Widget* importNotice() const { return w.importNotice_; }
  Gtk::Label* importNoticeBody() const { return w.importNoticeBody_; }
  Glib::RefPtr<Gtk::FileChooserNative> fileDialog() const { return w.fileDialog_; }
  int switchGen() const { return w.switch_.switchGen; }

  Gtk::Stack* content() const { return w.content_; }
  Gtk::Widget* authPage() const { return w.authPage_; }
  const std::shared_ptr<loginWindow>& authLogin() const { return w.authLogin_; }
  bool passkeyBusy() const { return w.passkeyBusy_; }
  Gtk::Box* ksRow() const { return w.ksRow_; }
  Gtk::Switch* ksSwitch() const { return w.ksSwitch_; }
  Gtk::Label* ksSummary() const { return w.ksSummary_; }
  Gtk::Box* ksBanner() const { return w.ksBanner_; }
  Gtk::Label* ksBannerBody() const { return w.ksBannerBody_; }
  const xrayState& xr() const { return w.xr_; }
};

}  // namespace quarn::ui
