#pragma once
// The window's side of the tray: it makes the process's one tray icon and menu the first
// time, points the menu's actions at its window, and shows the window's tunnel state in
// the icon, the connect item and the tooltip. Lives as long as the main window; GTK thread.
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

class TrayController {
 public:
  TrayController(WindowHost& host, WindowOwners own, const ConnectRoad& road)
      : host_(host), own_(std::move(own)), road_(road) {}
  TrayController(const TrayController&) = delete;
  TrayController& operator=(const TrayController&) = delete;

  // Makes this window the tray's, starts the tray once per process and shows the state.
  void start();
  // Shows what the window's screen shows for `state`: also a start still waiting before
  // the engine's, and a tunnel without traffic. Publishes only what changed.
  void update(vpn::State state);

  // What the menu's clicks act on.
  WindowHost& host() { return host_; }
  TunnelControl& tunnel() { return own_.tunnel; }
  const i18n::Translator& tr() const { return own_.tr; }

 private:
  WindowHost& host_;
  WindowOwners own_;
  const ConnectRoad& road_;
};

}  // namespace quarn::ui
