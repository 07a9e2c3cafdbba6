#include "tunnels/home.hpp"
#include "ui/connect.hpp"

namespace quarn::ui {

std::vector<tunnels::SavedTunnel> ConnectWindow::visibleTunnels() const {
  std::vector<tunnels::SavedTunnel> out;
  const std::string env = env_.Current();
  for (tunnels::SavedTunnel& t : store_->List()) {
    if (tunnels::VisibleIn(t, env, sess_->IsLoggedIn(), sess_->Email()))
      out.push_back(std::move(t));
  }
  return out;
}

// The home gate of a connect comes with the home screens; until then it lets it go on.
void ConnectWindow::homeAllowsConnect(const tunnels::SavedTunnel& /*p*/,
                                      std::function<void()> proceed) {
  proceed();
}

// The home status row comes with the home screens.
void ConnectWindow::refreshHomeStatus(bool /*force*/) {}
void ConnectWindow::clearHomeStatus() {}
void ConnectWindow::refreshHomeRow() {}
Gtk::Widget* ConnectWindow::buildHomeRow() { return nullptr; }
// Removing a home from the management window comes with the home actions.
bool ConnectWindow::canRemoveHome(const tunnels::SavedTunnel& /*p*/) const { return false; }
void ConnectWindow::confirmRemoveHome(std::function<void()> /*after*/,
                                      const tunnels::SavedTunnel& /*p*/) {}

}  // namespace quarn::ui
