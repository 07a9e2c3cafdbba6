#pragma once
// The window's seams, set once per process before the first window: the engine factory
// (tests hand the window a fake engine). GTK thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtkmm/application.h>

#include "core/clock.hpp"
#include "gateway/discovery.hpp"
#include "gateway/portal.hpp"
#include "vpn/engine.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

struct Deps {
  // Makes the window's tunnel engine with its state-change callback; the real one is
  // `vpn::NewManager`.
  std::function<std::shared_ptr<vpn::Engine>(std::function<void(vpn::State)> on_change)> newEngine;
  // Put before /proc and /sys where the window reads the machine's network; "" reads
  // the machine itself (tests point it at a folder of fixtures).
  std::string sysRoot;
  // Makes the client of a gateway portal (tests point it at a fake portal on loopback).
  std::function<std::shared_ptr<gateway::HTTPClient>(const gateway::Portal&)> newPortalClient =
      [](const gateway::Portal& p) { return gateway::NewHTTPClient(p); };
  // The windows' clock for their time windows (tests move it by hand).
  std::shared_ptr<core::Clock> clock = core::SystemClockPtr();
  // The wall clock of the Xray memory; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallNow = {};
  // Ends the application once the tray's Quit has taken the tunnel down (tests watch it).
  std::function<void(const Glib::RefPtr<Gtk::Application>&)> quit =
      [](const Glib::RefPtr<Gtk::Application>& app) { app->quit(); };
};

Deps& GetDeps();

}  // namespace quarn::ui
