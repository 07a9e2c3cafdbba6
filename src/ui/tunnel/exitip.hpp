#pragma once
// The exit address of a full-route tunnel, asked of the service through the tunnel, and
// the right end of the server line. Lives as long as the main window. GTK thread.
#include <functional>
#include <string>
#include <utility>

#include "tunnels/store.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/exitip_record.hpp"
#include "ui/base/host.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {

class ServerCard;

class ExitAddress {
 public:
  ExitAddress(ScreenShown& host, WindowOwners own, ConnectRoad& road);
  ExitAddress(const ExitAddress&) = delete;
  ExitAddress& operator=(const ExitAddress&) = delete;

  void measureExitIP();
  std::string exitIPFor(const tunnels::SavedTunnel& p) const;
  void refreshServerLine();
  // Drops a reading (the tunnel is no longer up) and redraws the server line.
  void clear();
  // The card whose server line this draws (none before the view is built); the window
  // binds it once, and a rebuilt view hands out its new card.
  void bindCard(std::function<ServerCard*()> card) { card_ = std::move(card); }

 private:
  ScreenShown& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  std::function<ServerCard*()> card_;
  ExitIPReading exitIP_;
  Generation exitIPGen_;  // a newer measure drops the answer of the one before
};

}  // namespace quarn::ui
