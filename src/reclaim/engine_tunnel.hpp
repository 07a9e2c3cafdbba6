#pragma once
// The window's Tunnel over its tunnel engine: a switch is a connect without the kill switch
// (gateway profiles never run behind it) with the connected gateway's probe targets, on the
// calling task; the handshake wait looks at the engine's state every 250 ms.
#include <memory>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "reclaim/tunnel.hpp"
#include "vpn/engine.hpp"

namespace quarn::reclaim {

class ReclaimTunnel : public Tunnel {
 public:
  // `probes`: the TCP probe targets of the connected gateway profile (its portal and
  // reachability probes). A null clock means the system clock.
  ReclaimTunnel(std::shared_ptr<vpn::Engine> engine, std::vector<std::string> probes,
                std::shared_ptr<core::Clock> clock = nullptr);

  bool Handshake(const Context& ctx, std::chrono::nanoseconds within) override;
  quarn::Status Switch(const Context& ctx, const std::string& conf) override;

 private:
  std::shared_ptr<vpn::Engine> engine_;
  std::vector<std::string> probes_;
  std::shared_ptr<core::Clock> clock_;
};

}  // namespace quarn::reclaim
