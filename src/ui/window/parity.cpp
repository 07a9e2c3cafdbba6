/*
 * Gathers the candidate addresses for a tunnel and lets displayHostFor choose; the home address is
 * looked up only for a home tunnel and is otherwise empty.
 */
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "ui/home/homecontroller.hpp"
#include "ui/tunnel/exitip.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {

std::string ConnectWindow::displayHost(const tunnels::SavedTunnel& t) const {
  const bool home = tunnels::IsHome(t.Conf, t.HomeNodeID);
  return displayHostFor(home, home ? homeController_->homeIPFor(t) : "", exitAddress_->exitIPFor(t),
                        tunnels::Subtitle(t));
}

}  // namespace quarn::ui
