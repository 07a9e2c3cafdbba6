#pragma once
// The verification dialog of the running gateway session. MfaController keeps the
// open one; the dialog reads the session only through its snapshots.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <gdkmm/texture.h>
#include <gtkmm/entry.h>

#include <gtkmm/window.h>

#include "gateway/mfa.hpp"

namespace quarn::ui {

class MfaController;
class ScreenFrame;

class MfaDialog {
 public:
  virtual ~MfaDialog() = default;
  // The dialog window; newMfaDialog leaves it unpresented.
  virtual Gtk::Window& window() = 0;
  // Redraws from a fresh snapshot; called on every session change.
  virtual void refresh() = 0;
  // The session was granted: closes, unless a page waits for the user's Continue.
  virtual void onAuthorized() = 0;
  // Closes without touching the session.
  virtual void closeQuietly() = 0;
};

// Builds the dialog of `s` over the main window of `c`, or none while dialogs are not
// available; it hands itself back to `owner` when it is done. The caller presents the main
// window first, keeps the dialog and presents it.
std::shared_ptr<MfaDialog> newMfaDialog(ScreenFrame& c, MfaController& owner,
                                        std::shared_ptr<gateway::Session> s);
// The same dialog reading its snapshots from `snap` instead of the session (tests).
using SnapshotSource = std::function<gateway::Snapshot()>;
std::shared_ptr<MfaDialog> newMfaDialogReading(ScreenFrame& c, MfaController& owner,
                                               std::shared_ptr<gateway::Session> s,
                                               SnapshotSource snap);

// Submits a complete six-digit code typed into `e` once: on a change that completes it,
// and unless `blocked`, an idle callback runs `complete` when the entry still holds that
// code. `last` (owned with `alive`) remembers the code handed over.
void bindAutoSubmit(Gtk::Entry& e, std::string& last, std::function<bool()> blocked,
                    std::weak_ptr<const void> alive, std::function<void()> complete);
// The picture of a "data:image/png;base64," URI; none for anything but a PNG of at most
// 1024 pixels a side.
Glib::RefPtr<Gdk::Texture> qrTexture(std::string_view data_uri);
// Whether the desktop opens authenticator links ("otpauth:").
bool hasOtpauthHandler();

}  // namespace quarn::ui
