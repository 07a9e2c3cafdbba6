#pragma once
// How long traffic sent into the tunnel has gone without anything coming back, from
// the interface's byte counters. The cheapest sign of a dead tunnel: it needs no probe.
// The probes' own bytes are skipped, so they never count as unanswered traffic.
#include <cstdint>
#include <optional>
#include <utility>

#include "vpn/hooks.hpp"

namespace quarn::vpn {

// Bytes sent without an answer that start an unanswered stretch.
inline constexpr uint64_t kUnansweredBytes = 400;

// Guarded by the engine's state lock; every method expects it held.
struct UnansweredWatch {
  uint64_t lastRx = 0;
  uint64_t lastTx = 0;
  bool haveRx = false;
  bool haveTx = false;
  std::optional<TimePoint> networkBack;  // the last failed cycle without a network
  uint64_t sentSinceAnswer = 0;
  std::optional<TimePoint> firstUnanswered;  // when the count reached the threshold
  uint64_t proofEpoch = 0;                   // rises with every proof the tunnel works

  void addSent(uint64_t n, TimePoint t);
  void observe(uint64_t rx, uint64_t tx, bool readable, TimePoint t);
  // The sent counter around a probe: what was sent before it counts, its own bytes not.
  void skipProbe(uint64_t tx_before, uint64_t tx_after, bool readable_before, bool readable_after,
                 TimePoint t);
  // A proof that the tunnel works.
  void answered();
  void networkReturned(TimePoint t);
  // How long the current stretch has lasted, and whether there is one.
  std::pair<Duration, bool> unansweredFor(TimePoint t) const;
  // A stretch of 30 s or more.
  bool isUnanswered(TimePoint t) const;
};

// The tunnel's counters, read without any lock.
Counters readCounters(const System& s);

}  // namespace quarn::vpn
