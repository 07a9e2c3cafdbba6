/*
 * Keeps the flag, the saved settings, the tray's check and the main window's switch in step. A
 * change passes through one atomic exchange, so of several callers asking for the same value only
 * the one that flips it saves and announces it.
 */
#include "ui/tray/staypref.hpp"

#include <glib.h>

#include <mutex>

#include "config/settings.hpp"
#include "core/log.hpp"
#include "ui/tray/tray.hpp"

namespace quarn::ui {
namespace {

std::once_flag stayLoaded;
std::atomic<void (*)(bool)> windowShown{nullptr};

}  // namespace

std::atomic<bool>& stayFlag() {
  static std::atomic<bool> flag{false};
  return flag;
}

void loadStayPref() {
  std::call_once(stayLoaded, [] { stayFlag().store(config::LoadSettings().StayConnected); });
}

void setStayPrefShown(void (*shown)(bool on)) { windowShown.store(shown); }

void setStayPref(bool on) {
  if (stayFlag().exchange(on) == on) return;
  if (Status st = config::UpdateSettings([on](config::Settings& s) { s.StayConnected = on; });
      !st) {
    core::Logf("[quarn] settings: {}", st.error().Text());
  }
  TraySetStayChecked(on);
  g_idle_add(
      [](gpointer) -> gboolean {
        // The flag is read when the callback runs, so two quick changes both show the latest
        // value.
        if (void (*shown)(bool) = windowShown.load()) shown(stayFlag().load());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace quarn::ui
