#pragma once
// The window's side of the tray: it makes the process's one tray icon and menu the first
// time, points the menu's actions at its window, and shows the window's tunnel state in
// the icon, the connect item and the tooltip. Lives as long as the main window; GTK thread.
#include "vpn/state.hpp"

namespace quarn::ui {

class WindowHost;

class TrayController {
 public:
  explicit TrayController(WindowHost& host) : host_(host) {}
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Makes this window the tray's, starts the tray once per process and shows the state.
  void start();
  void update(vpn::State state);

  // What the menu's clicks act on.
  WindowHost& host() { return host_; }

 private:
  WindowHost& host_;
};

}  // namespace quarn::ui
