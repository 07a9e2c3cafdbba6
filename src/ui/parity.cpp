#include "tunnels/home.hpp"
#include "ui/connect.hpp"

namespace quarn::ui {

// The endpoint host; the home and exit addresses come with the exit-address line.
std::string ConnectWindow::displayHost(const tunnels::SavedTunnel& t) const {
  return tunnels::Subtitle(t);
}

}  // namespace quarn::ui
