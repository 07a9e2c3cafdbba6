#pragma once
// Replaceable system pieces of the activation package; defaults are the real ones.
#include <memory>

#include "core/clock.hpp"

namespace quarn::activation {

struct Hooks {
  // Status polling in Check and the limit of one attempt run on this clock.
  std::shared_ptr<core::Clock> clock = core::SystemClockPtr();
};

// The package's hooks; swap members only with quarn::Override while no activation runs.
Hooks& hooks();

}  // namespace quarn::activation
