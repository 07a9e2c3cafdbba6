#include "reclaim/rounds.hpp"

#include <fmt/format.h>

namespace quarn::reclaim {

using namespace std::chrono_literals;

std::optional<gateway::CallError> SwitchOver(const Context& ctx, gateway::Tunnel& tunnel,
                                             const std::string& conf, const std::string& old_conf,
                                             const Rounds& r) {
  const std::chrono::nanoseconds wait = r.HandshakeWithin > 0ns ? r.HandshakeWithin : 8s;
  const int count = r.Count > 0 ? r.Count : 3;
  for (int round = 1; round <= count && !ctx.Done(); ++round) {
    if (std::optional<gateway::CallError> e = r.Commit(ctx); e && !e->Unreachable) {
      if (auto ended = r.Ends(*e)) return ended;
      // Any other answer still leads to the switch: the handshake decides.
      r.Logf(fmt::format("commit answered {}", e->Code));
    }
    if (auto switched = tunnel.Switch(ctx, conf); !switched) {
      r.Logf(fmt::format("switch to {} failed: {}", r.Say.NewKey, switched.error()));
    } else if (tunnel.Handshake(ctx, wait)) {
      r.Keep();
      r.Logf(fmt::format("{} in round {}", r.Say.Done, round));
      return std::nullopt;
    }
    r.Logf(fmt::format("no handshake on {} (round {}); back to {}", r.Say.NewKey, round,
                       r.Say.OldSide));
    // Cancelled rounds switch nothing back: whoever cancelled them owns the tunnel now, and
    // the switch gives the context's error.
    if (auto back = tunnel.Switch(ctx, old_conf); !back) {
      r.Logf(fmt::format("switch back failed: {}", back.error()));
    } else {
      // Only time for the old tunnel to come back; the next round switches anyway.
      (void)tunnel.Handshake(ctx, wait);
    }
  }
  return gateway::CallError{"switch_failed", std::nullopt, false};
}

}  // namespace quarn::reclaim
