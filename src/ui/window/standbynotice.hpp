#pragma once
// Standby's notice and the stale guards of a running tunnel: a consumer tunnel's (through
// standby where the machine has it) and a gateway tunnel's, whose window follows the
// stay-connected preference. Lives as long as the main window; GTK thread.

#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"

namespace quarn::ui {

class ConfigRefresh;

class StandbyNotice {
 public:
  StandbyNotice(WindowHost& host, WindowOwners own, ConnectRoad& road, ConfigRefresh& refresh)
      : host_(host), own_(std::move(own)), road_(road), refresh_(refresh) {}
  StandbyNotice(const StandbyNotice&) = delete;
  StandbyNotice& operator=(const StandbyNotice&) = delete;

  void armConsumerStaleGuard();
  void armStaleGuard();

 private:
  void onStandby(bool on);
  void onConsumerStale();
  void consumerStaleDisconnect();
  void onStale();

  WindowHost& host_;
  WindowOwners own_;
  ConnectRoad& road_;
  ConfigRefresh& refresh_;
};

}  // namespace quarn::ui
