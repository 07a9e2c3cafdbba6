#pragma once
// The restricted configuration a saved activation card runs until it is activated: the
// tunnel leads only to the gateway's portal, sets no DNS servers and drops the card's
// routing, kill-switch and DNS instructions.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::tunnels {

// Nothing when the card names no portal of its own (a portal found only through the DNS
// setting does not count). Pure.
std::optional<std::string> ActivationTunnel(std::string_view card_text);

}  // namespace quarn::tunnels
