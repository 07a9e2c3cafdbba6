#include "ui/tray/tray_rules.hpp"

#include <glib.h>

namespace quarn::ui {

TrayView trayViewFor(vpn::State state, bool mfa_blocks, std::string_view label, bool starting,
                     bool no_traffic) {
  if (state == vpn::Connected && mfa_blocks)
    return {"conn.disconnect", false, "mfa.waitingStatus", ""};
  // The item cancels a start on its way, as the window's button does.
  if (state == vpn::Connecting || (state == vpn::Disconnected && starting))
    return {"conn.connecting", false, "conn.connecting", ""};
  if (state == vpn::Connected && no_traffic)
    return {"conn.disconnect", false, "conn.noTraffic", std::string(label)};
  if (state == vpn::Connected)
    return {"conn.disconnect", true, "conn.connected", std::string(label)};
  return {"conn.connect", false, "conn.disconnected", ""};
}

std::string trayTooltip(std::string_view status, std::string_view label) {
  std::string out = "Quarn \u2014 ";
  out += status;
  if (!label.empty()) {
    // A profile's label is the user's own text; some hosts read the tooltip as markup.
    gchar* escaped = g_markup_escape_text(label.data(), static_cast<gssize>(label.size()));
    out += ": ";
    out += escaped;
    g_free(escaped);
  }
  return out;
}

}  // namespace quarn::ui
