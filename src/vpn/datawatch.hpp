#pragma once
// The data watch: a connected tunnel whose byte counters look wrong is checked by
// fetching a few web addresses through it; two failed fetches in a row mean it is stuck
// (connected, no traffic).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "vpn/hooks.hpp"
#include "vpn/statelock.hpp"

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

struct EngineView;

// The data watch of the engine: its addresses and its callback, guarded by the engine's
// state lock; the counter record of a session is the monitor's (`MonitorState`).
class DataWatch {
 public:
  // An empty list turns the watch off.
  void SetURLs(const StateLock&, std::vector<std::string> urls) { urls_ = std::move(urls); }
  void SetCallback(const StateLock&, std::function<void(bool)> on_no_traffic) {
    onNoTraffic_ = std::move(on_no_traffic);
  }
  bool Off(const StateLock&) const { return urls_.empty(); }
  // One cycle of the watch of the session of `e`; false ends it. Takes the state lock.
  bool Cycle(const EngineView& e, const Context& ctx);

 private:
  void noteNoTraffic(const EngineView& e, bool became_stuck, bool cleared);

  std::vector<std::string> urls_;
  std::function<void(bool)> onNoTraffic_;
};

// One GET of `url` with its own connection, no proxy, redirects followed, 6 s for the
// whole exchange: true when any response came (whatever its status). Blocks.
bool httpAnswers(const Context& ctx, const std::string& url);
// All URLs at once; true as soon as one answers, and the rest are dropped. Blocks.
bool anyHTTPAnswer(const Context& ctx, const std::vector<std::string>& urls);

}  // namespace quarn::vpn
