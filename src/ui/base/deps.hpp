#pragma once
// The window's seams, set once per process before the first window: the engine factory
// (tests hand the window a fake engine), the clock and the timers. GTK thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <gtkmm/application.h>
#include <sigc++/connection.h>

#include "core/clock.hpp"
#include "gateway/discovery.hpp"
#include "gateway/portal.hpp"
#include "ui/base/idle.hpp"
#include "vpn/engine.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

// The window's timers. Every one the window's logic sets goes through here, so that tests
// run them on virtual time; the application's are GLib timeouts on the default context.
// The connection stops a timer. GTK thread.
class Timers {
 public:
  virtual ~Timers() = default;
  // Runs `tick` every `ms` milliseconds until it returns false.
  virtual sigc::connection Every(std::function<bool()> tick, unsigned ms) = 0;
  // The same in whole seconds, where GLib may bunch the wake-ups.
  virtual sigc::connection EverySeconds(std::function<bool()> tick, unsigned s);
  // Runs `fn` once after `ms` milliseconds.
  sigc::connection Once(std::function<void()> fn, unsigned ms);
  // Runs `fn` once after `delay`, only while `alive` holds.
  sigc::connection After(std::chrono::milliseconds delay, Liveness alive, std::function<void()> fn);
};

// GLib timeouts on the default main context.
std::shared_ptr<Timers> GlibTimers();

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
  // Where the window's timers run (tests put them on virtual time).
  std::shared_ptr<Timers> timers = GlibTimers();
  // The wall clock of the Xray memory; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallNow = {};
  // Ends the application once the tray's Quit has taken the tunnel down (tests watch it).
  std::function<void(const Glib::RefPtr<Gtk::Application>&)> quit =
      [](const Glib::RefPtr<Gtk::Application>& app) { app->quit(); };
};

Deps& GetDeps();
// The timers of GetDeps().
Timers& WindowTimers();

}  // namespace quarn::ui
