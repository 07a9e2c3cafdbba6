#pragma once
// The card transfer dialog: the portal's offer, the confirmation, the new card as a QR
// code and as a saved file. GTK thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gdkmm/texture.h>
#include <gtkmm/box.h>
#include <gtkmm/filechoosernative.h>
#include <gtkmm/window.h>

#include "core/context.hpp"
#include "core/error.hpp"
#include "gateway/portal.hpp"
#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"

namespace quarn::ui {

class CardActivation;

// The text as a QR code (level L, 6 pixels per module, a quiet zone of 4 modules) in a
// 1-bit greyscale PNG; none when it cannot be encoded.
std::optional<std::string> cardQrPng(const std::string& text);

// A save dialog over `parent` that writes `text` to the chosen file (a new file 0600, an
// existing one keeps its mode); `done` hears the write's status, nothing on a cancel. The
// dialog stays in `*slot`, a field of `owner`, until it answers; once `owner` is gone the
// answer is dropped.
void saveTextAs(Gtk::Window& parent, const std::string& title, const std::string& name,
                std::string text, std::weak_ptr<void> owner,
                Glib::RefPtr<Gtk::FileChooserNative>* slot, std::function<void(Status)> done);

// One open transfer dialog; its handlers keep it alive.
struct ReplaceDialog {
  std::unique_ptr<Gtk::Window> win;
  Gtk::Box* body = nullptr;
  std::shared_ptr<gateway::HTTPClient> client;
  Context ctx = Context::Background();           // cancelled when the window closes
  Glib::RefPtr<Gtk::FileChooserNative> chooser;  // the save dialog, kept until it answers
};

// The transfer of the connected card to a new device, offered by the management window.
class CardTransfer {
 public:
  CardTransfer(ScreenFrame& host, WindowOwners own, ConnectRoad& road, CardActivation& activation)
      : host_(host), own_(std::move(own)), road_(road), activation_(activation) {}
  CardTransfer(const CardTransfer&) = delete;
  CardTransfer& operator=(const CardTransfer&) = delete;

  // Whether the management window offers the transfer for this profile.
  bool canReplace(const tunnels::SavedTunnel& profile) const;
  void showReplaceDialog();
  void replaceReady(const std::shared_ptr<ReplaceDialog>& d, const gateway::ReplaceCard& card);
  void saveCard(const std::shared_ptr<ReplaceDialog>& d, const gateway::ReplaceCard& card);
  static Glib::RefPtr<Gdk::Texture> cardQr(const std::string& text);

  // The dialog last opened, or none.
  const std::shared_ptr<ReplaceDialog>& dialog() const { return replaceDlg_; }

 private:
  ScreenFrame& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  CardActivation& activation_;
  std::shared_ptr<ReplaceDialog> replaceDlg_;
};

}  // namespace quarn::ui
