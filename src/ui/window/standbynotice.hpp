#pragma once
// Standby's notice and the stale guards of a running tunnel: a consumer tunnel's (through
// standby where the machine has it) and a gateway tunnel's, whose window follows the
// stay-connected preference. Lives as long as the main window; GTK thread.

namespace quarn::ui {

class ConfigRefresh;
class WindowHost;

class StandbyNotice {
 public:
  StandbyNotice(WindowHost& host, ConfigRefresh& refresh) : host_(host), refresh_(refresh) {}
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
  ConfigRefresh& refresh_;
};

}  // namespace quarn::ui
