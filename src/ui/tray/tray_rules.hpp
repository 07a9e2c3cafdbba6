#pragma once
// The tray's decisions as pure functions: no GTK, no I/O, no threads.
#include <string>
#include <string_view>

#include "vpn/state.hpp"

namespace quarn::ui {

// What the tray shows for a tunnel state (`updateTray`): the connect item's title, the
// icon and the tooltip's status text; `label` is the shown profile's, kept only when
// connected.
struct TrayView {
  std::string connectKey;
  bool connectedIcon = false;
  std::string statusKey;
  std::string label;
  bool operator==(const TrayView&) const = default;
};
// `starting`: a start on its way before the engine's (a check, a refetch, the Xray
// request, the wait for a network), which the screen shows as connecting; `no_traffic`:
// the connected tunnel carries nothing, which the screen does not call secure.
TrayView trayViewFor(vpn::State state, bool mfa_blocks, std::string_view label,
                     bool starting = false, bool no_traffic = false);
// "Quarn — " and the status text, then ": " and the label, escaped as markup, when there
// is one.
std::string trayTooltip(std::string_view status, std::string_view label);

}  // namespace quarn::ui
