#pragma once
// The data watch: a connected tunnel whose byte counters look wrong is checked by
// fetching a few web addresses through it; two failed fetches in a row mean it is stuck
// (connected, no traffic).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

// The counter record of one connected stretch. Guarded by the engine's state lock.
struct NoTrafficWatch {
  std::optional<TimePoint> armedAt;  // none: not armed
  bool initialDone = false;
  TimePoint winStart{};
  uint64_t winRx = 0;
  uint64_t winTx = 0;
  bool haveWin = false;
  int failures = 0;
  uint64_t failRx = 0;
  TimePoint lastFail{};
  std::optional<TimePoint> lastProbe;
  bool stuck = false;

  struct Observed {
    bool probeNow = false;
    bool cleared = false;
  };
  struct Probed {
    bool becameStuck = false;
    bool cleared = false;
  };

  void arm(TimePoint t);
  void rebase(uint64_t rx, uint64_t tx, TimePoint t);
  Observed observe(uint64_t rx, uint64_t tx, TimePoint t);
  Probed probed(bool answered, uint64_t rx, uint64_t tx, TimePoint t);
};

// The watch's cycle.
inline constexpr Duration dataProbeEvery = std::chrono::seconds(2);

// One GET of `url` with its own connection, no proxy, redirects followed, 6 s for the
// whole exchange: true when any response came (whatever its status). Blocks.
bool httpAnswers(const Context& ctx, const std::string& url);
// All URLs at once; true as soon as one answers, and the rest are dropped. Blocks.
bool anyHTTPAnswer(const Context& ctx, const std::vector<std::string>& urls);

}  // namespace quarn::vpn
