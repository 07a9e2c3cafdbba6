#include "reclaim/engine_tunnel.hpp"

namespace quarn::reclaim {

namespace {
constexpr auto kLookEvery = std::chrono::milliseconds(250);
}  // namespace

ReclaimTunnel::ReclaimTunnel(std::shared_ptr<vpn::Engine> engine, std::vector<std::string> probes,
                             std::shared_ptr<core::Clock> clock)
    : engine_(std::move(engine)),
      probes_(std::move(probes)),
      clock_(clock ? std::move(clock) : core::SystemClockPtr()) {}

quarn::Status ReclaimTunnel::Switch(const Context& ctx, const std::string& conf) {
  // The engine checks the context after taking the request: a cancel followed by the
  // canceller's own connect or disconnect always comes out after this switch.
  Status up = engine_->ConnectWithin(ctx, conf, probes_, false);
  if (auto err = ctx.Err(); !up && err) return Fail(*err);
  return up;
}

bool ReclaimTunnel::Handshake(const Context& ctx, std::chrono::nanoseconds within) {
  auto until = clock_->Monotonic() + within;
  while (true) {
    if (engine_->State() == vpn::State::Connected) return true;
    if (ctx.Done() || clock_->Monotonic() >= until) return false;
    auto left = until - clock_->Monotonic();
    if (!clock_->Sleep(ctx, std::min<std::chrono::nanoseconds>(kLookEvery, left))) return false;
  }
}

}  // namespace quarn::reclaim
