#pragma once
// The switch of the live tunnel to a new key that reclaim and card activation share: rounds
// of commit at the portal, switch to the new profile and a wait for its handshake, back to
// the old profile after each failed round. Blocks on the caller's background task and ends
// early only through its context.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "gateway/portal.hpp"
#include "gateway/tunnel.hpp"

namespace quarn::reclaim {

struct Rounds {
  // Handshake wait after a switch; zero or less means 8 s.
  std::chrono::nanoseconds HandshakeWithin{};
  // Commit-and-switch rounds; zero or less means 3.
  int Count = 0;
  // What the log lines call the new key, the old profile and the kept switch.
  struct Words {
    std::string_view NewKey;   // "the device key"
    std::string_view OldSide;  // "the card"
    std::string_view Done;     // "activated"
  } Say;
  // The round's commit at the portal; its error when it gave one (ErrorOf).
  std::function<std::optional<gateway::CallError>(const Context&)> Commit;
  // For an answer of the portal's (never an unreachable one): what ends the rounds with
  // it; none goes on to the switch.
  std::function<std::optional<gateway::CallError>(const gateway::CallError&)> Ends;
  // Stores the new profile once its handshake came.
  std::function<void()> Keep;
  std::function<void(const std::string&)> Logf;
};

// A portal answer's error, none for a success.
template <class T>
std::optional<gateway::CallError> ErrorOf(const gateway::CallResult<T>& answer) {
  if (answer) return std::nullopt;
  return answer.error();
}

// None once the tunnel runs on `conf` with a handshake and Keep ran; else the error that
// ended the rounds, or "switch_failed".
std::optional<gateway::CallError> SwitchOver(const Context& ctx, gateway::Tunnel& tunnel,
                                             const std::string& conf, const std::string& old_conf,
                                             const Rounds& rounds);

}  // namespace quarn::reclaim
