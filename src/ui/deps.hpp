#pragma once
// The window's seams, set once per process before the first window: the engine factory
// (tests hand the window a fake engine). GTK thread.
#include <chrono>
#include <functional>
#include <memory>

#include "vpn/engine.hpp"
#include "vpn/state.hpp"

namespace quarn::ui {

struct Deps {
  // Makes the window's tunnel engine with its state-change callback; the real one is
  // `vpn::NewManager`.
  std::function<std::shared_ptr<vpn::Engine>(std::function<void(vpn::State)> on_change)> newEngine;
  // The wall clock of the Xray memory; unset: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

Deps& GetDeps();

}  // namespace quarn::ui
