#include "ui/connect.hpp"

namespace quarn::ui {

// The Xray fallback in the window comes with its screen.
void ConnectWindow::onConnectStuck() {}
// Until then no Xray attempt runs: the chains go on to their next step.
void ConnectWindow::xrayOrElse(const std::string& /*reason*/, std::function<void()> next,
                               const tunnels::SavedTunnel& /*p*/) {
  if (next) next();
}
void ConnectWindow::xrayFailedNext(const tunnels::SavedTunnel& /*p*/) {}
bool ConnectWindow::xrayAttemptActive() const { return false; }

// Marking an adopted Xray tunnel as the running attempt comes with the Xray fallback.
void ConnectWindow::xrayAdopted() {}

}  // namespace quarn::ui
