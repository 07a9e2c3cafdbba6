#include "core/clock.hpp"
#include "ui/connect.hpp"

namespace quarn::ui {

// The in-use check of shared profiles comes with its prompt; until then every connect
// goes on.
void ConnectWindow::sharedProfileAllowsConnect(const tunnels::SavedTunnel& /*p*/,
                                               std::function<void()> proceed) {
  proceed();
}

void ConnectWindow::noteProfileUsed(const std::string& id) {
  profileUseStore().NoteUsed(id, core::SystemClock().Now());
}

}  // namespace quarn::ui
