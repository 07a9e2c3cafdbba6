// The exit address of a full-route tunnel, asked of the service through the tunnel, and
// the right end of the server line.
#include <thread>

#include "api/servers.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "ui/tunnel/exitip.hpp"
#include "ui/tunnel/servercard.hpp"

namespace quarn::ui {
namespace {

// Applies to each attempt: two of them and the pause between give at most about 10 + 3 + 10 = 23
// seconds.
constexpr auto kTryLimit = std::chrono::seconds(10);
constexpr auto kRetryPause = std::chrono::seconds(3);

}  // namespace

ExitAddress::ExitAddress(ScreenShown& host, WindowOwners own, ConnectRoad& road)
    : host_(host), own_(std::move(own)), road_(road) {}

void ExitAddress::measureExitIP() {
  AssertGtkThread("measureExitIP");
  // Comes before the early return, so a measure that ends there still drops the answer of an
  // earlier one.
  exitIPGen_.Begin();
  const std::optional<tunnels::SavedTunnel>& conn = road_.running();
  if (!conn || own_.engine->State() != vpn::Connected || !api::RoutesAllTraffic(conn->Conf)) {
    clear();
    return;
  }
  // A repeated measure of the same configuration keeps the known address on screen until a new one
  // arrives.
  if (exitIP_.conf != conn->Conf) clear();
  RunTask<std::string>(
      exitIPGen_.Token(),
      [base = own_.env.APIBaseURL()]() -> Result<std::string> {
        for (int attempt = 0; attempt < 2; ++attempt) {
          if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
          std::string ip = api::ExitIP(TaskContext().WithTimeout(kTryLimit), base);
          if (!ip.empty()) return ip;
        }
        return std::string();
      },
      [this, conf = conn->Conf](Result<std::string> ip) {
        // An empty answer means both attempts failed; an address already known stays.
        if (!ip || ip->empty()) return;
        const std::optional<tunnels::SavedTunnel>& now = road_.running();
        // Another tunnel may have come up during the request, and this address must not be shown
        // for it.
        if (!now || now->Conf != conf) return;
        exitIP_ = {conf, *ip};
        refreshServerLine();
      });
}

std::string ExitAddress::exitIPFor(const tunnels::SavedTunnel& p) const {
  return ui::exitIPFor(exitIP_, road_.running(), own_.engine->State() == vpn::Connected, p);
}

void ExitAddress::refreshServerLine() {
  ServerCard* card = card_ ? card_() : nullptr;
  if (card == nullptr) return;
  std::optional<tunnels::SavedTunnel> shown = host_.shownEntry();
  card->ShowHost(shown ? host_.displayHost(*shown) : "");
}

void ExitAddress::clear() {
  if (exitIP_.ip.empty()) return;
  // Emptied before the redraw, so the server line cannot pick the old address up again.
  exitIP_ = {};
  refreshServerLine();
}

}  // namespace quarn::ui
