/*
 * Holds the stay-connected flag and passes its changes on to the settings and the tray.
 */
#include "ui/staypref.hpp"

#include "config/settings.hpp"
#include "core/log.hpp"
#include "ui/tray.hpp"

namespace quarn::ui {

std::atomic<bool>& stayFlag() {
  static std::atomic<bool> flag{config::LoadSettings().StayConnected};
  return flag;
}

void setStayPref(bool on) {
  // The exchange returns the old value, so of two equal calls racing each other only one saves.
  if (stayFlag().exchange(on) == on) return;
  if (Status st = config::UpdateSettings([on](config::Settings& s) { s.StayConnected = on; });
      !st) {
    core::Logf("[quarn] settings: {}", st.error().Text());
  }
  TraySetStayChecked(on);
}

}  // namespace quarn::ui
