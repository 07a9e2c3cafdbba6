// The exit address of a full-route tunnel, asked of the service through the tunnel, and
// the right end of the server line.
#include <thread>

#include "api/servers.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/servercard.hpp"

namespace quarn::ui {
namespace {

// Each try has its own limit, so the task ends after about 23 s at worst: 10 s, a pause of 3 s,
// then 10 s again.
constexpr auto kTryLimit = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(3);

}  // namespace

void ConnectWindow::measureExitIP() {
  AssertGtkThread("measureExitIP");
  // Counted up before any check, so even a call that finds no tunnel makes an answer still on its
  // way stale.
  const int gen = ++exitIPGen_;
  if (!connTunnel_ || tunnel_->State() != vpn::Connected ||
      !api::RoutesAllTraffic(connTunnel_->Conf)) {
    if (!exitIP_.ip.empty()) {
      exitIP_ = {};
      refreshServerLine();
    }
    return;
  }
  // An address measured under another configuration goes at once; otherwise the line would show it
  // until the new answer came, or for good if none did.
  if (!exitIP_.ip.empty() && exitIP_.conf != connTunnel_->Conf) {
    exitIP_ = {};
    refreshServerLine();
  }
  RunTask<std::string>(
      alive(),
      [base = env_.APIBaseURL()]() -> Result<std::string> {
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
          std::string ip = api::ExitIP(TaskContext().WithTimeout(kTryLimit), base);
          if (!ip.empty()) return ip;
        }
        // An empty string stands for no answer. The callback ignores it and leaves the line alone.
        return std::string();
      },
      [this, gen, conf = connTunnel_->Conf](Result<std::string> ip) {
        if (!ip || ip->empty() || gen != exitIPGen_) return;
        // The generation moves only when a new measurement starts, so the configuration is
        // compared too.
        if (!connTunnel_ || connTunnel_->Conf != conf) return;
        exitIP_ = {conf, *ip};
        refreshServerLine();
      });
}

std::string ConnectWindow::exitIPFor(const tunnels::SavedTunnel& p) const {
  return ui::exitIPFor(exitIP_, connTunnel_, tunnel_->State() == vpn::Connected, p);
}

void ConnectWindow::refreshServerLine() {
  if (serverCard_ == nullptr) return;
  std::optional<tunnels::SavedTunnel> shown = shownEntry();
  serverCard_->ShowHost(shown ? displayHost(*shown) : "");
}

}  // namespace quarn::ui
