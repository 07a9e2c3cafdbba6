#pragma once
// The live tunnel as card activation and reclaim switch it: up on a new profile in place of
// the running one, then a wait for the proof that the new key works. Both block and run on
// the caller's background task; both end early with the context.
#include <chrono>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::gateway {

class Tunnel {
 public:
  virtual ~Tunnel() = default;
  // True once the tunnel has reached the connected state; false when `within` passes or
  // ctx ends first.
  virtual bool Handshake(const Context& ctx, std::chrono::nanoseconds within) = 0;
  // Brings the tunnel up on `conf` in place of the running one.
  virtual quarn::Status Switch(const Context& ctx, const std::string& conf) = 0;
};

}  // namespace quarn::gateway
