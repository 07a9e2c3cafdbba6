#pragma once
// The live tunnel as card activation sees it: switch it to another configuration and
// wait for the handshake that proves the switch. The window fills it over its engine.
#include <chrono>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::activation {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // True once the tunnel reached the connected state within `within`; false when that
  // passed or ctx ended first. Blocks.
  virtual bool Handshake(const Context& ctx, std::chrono::nanoseconds within) = 0;
  // Brings the tunnel up on `conf` in place of the running one. Blocks.
  virtual Status Switch(const Context& ctx, const std::string& conf) = 0;
};

}  // namespace quarn::activation
