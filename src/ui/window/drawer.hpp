#pragma once
// The side drawer: the menu items, the stay-connected row, the kill-switch row the window
// hands in, and the footer lines, over a scrim that closes it. What an item does belongs
// to the window. GTK thread.
#include <functional>
#include <string>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/revealer.h>
#include <gtkmm/switch.h>

#include "i18n/translator.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {

class Drawer : public Gtk::Revealer {
 public:
  // What a press asks of the window. An item's action runs after the drawer closed.
  struct Actions {
    std::function<void()> importFile, sync, addPasskey, signIn, signUp;
    std::function<void()> language, privacy, terms, license, support, checkUpdates, about;
    std::function<void()> manage, remove, logout, deleteAccount;
    std::function<void(bool)> stayChanged;         // the stay switch's new position
    std::function<void(Gtk::Widget&)> envPressed;  // a single press on the environment line
    std::function<void(int, Gtk::Widget&)> versionPressed;  // the press count, the version line
  };
  // `logo` and `killSwitchRow` may be null; `stayOn` is where the stay switch starts.
  Drawer(const i18n::Translator& tr, Actions actions, Gtk::Widget* logo, Gtk::Widget* killSwitchRow,
         bool stayOn);

  // The scrim over the window while the drawer is open; the window puts it into its
  // overlay just below the drawer.
  Gtk::Box& scrim() const { return *scrim_; }
  void Open();
  // Closes the drawer and hides the developer-mode notice.
  void Close();
  // The items and footer lines of the screen state `v`; `envLine` is the environment line.
  void Show(const UiView& v, const std::string& envLine);
  void ShowDevNotice();
  // Moves the stay switch to `on` unless it is there already.
  void SetStay(bool on);

  // For tests.
  Gtk::Button& menuSync() const { return *menuSync_; }
  Gtk::Button& menuPasskey() const { return *menuPasskey_; }
  Gtk::Button& menuSignIn() const { return *menuSignIn_; }
  Gtk::Button& menuSignUp() const { return *menuSignUp_; }
  Gtk::Button& menuLogout() const { return *menuLogout_; }
  Gtk::Button& menuManage() const { return *menuManage_; }
  Gtk::Button& menuRemove() const { return *menuRemove_; }
  Gtk::Label& accountLine() const { return *accountLbl_; }
  Gtk::Label& envLine() const { return *envLabel_; }
  Gtk::Label& devNotice() const { return *devNotice_; }
  Gtk::Label& versionLine() const { return *versionLbl_; }
  Gtk::Switch& staySwitch() const { return *staySwitch_; }

 private:
  Gtk::Button* item(Gtk::Box& column, const i18n::Translator& tr, const char* key,
                    const std::function<void()>& action);
  Gtk::Widget* buildStayRow(const i18n::Translator& tr, bool on);
  Gtk::Widget* buildFooter(const i18n::Translator& tr);

  Actions actions_;
  Gtk::Box* scrim_ = nullptr;
  Gtk::Button *menuSync_ = nullptr, *menuPasskey_ = nullptr, *menuSignIn_ = nullptr,
              *menuSignUp_ = nullptr, *menuLogout_ = nullptr, *menuManage_ = nullptr,
              *menuRemove_ = nullptr;
  Gtk::Switch* staySwitch_ = nullptr;
  Gtk::Label* accountLbl_ = nullptr;
  Gtk::Label* envLabel_ = nullptr;
  Gtk::Label* devNotice_ = nullptr;
  Gtk::Label* versionLbl_ = nullptr;
};

}  // namespace quarn::ui
