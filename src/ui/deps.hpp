#pragma once
// The window's seams, set once per process before the first window: the engine factory
// (tests hand the window a fake engine). GTK thread.
#include <functional>
#include <memory>

#include "core/clock.hpp"
#include "gateway/portal.hpp"
#include "vpn/engine.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

struct Deps {
  // Makes the window's tunnel engine with its state-change callback; the real one is
  // `vpn::NewManager`.
  std::function<std::shared_ptr<vpn::Engine>(std::function<void(vpn::State)> on_change)> newEngine;
  // The windows' clock for their time windows (tests move it by hand).
  std::shared_ptr<core::Clock> clock = core::SystemClockPtr();
  // The client of a gateway portal (tests point it at their fake portal).
  std::function<std::shared_ptr<gateway::HTTPClient>(const gateway::Portal&)> portalClient =
      gateway::NewHTTPClient;
};

Deps& GetDeps();

}  // namespace quarn::ui
