/*
 * Turns successive readings of the byte counters into the length of an unanswered stretch. Growth
 * in sent bytes adds up until it reaches the threshold and fixes the start; received bytes, a
 * proof or a returned network clear both.
 */
#include "vpn/unanswered.hpp"

#include <algorithm>
#include <chrono>

namespace quarn::vpn {

void UnansweredWatch::addSent(uint64_t n, TimePoint t) {
  bool below = sentSinceAnswer < kUnansweredBytes;
  sentSinceAnswer += n;
  // Set only on the crossing: going from 399 to 400 bytes starts the stretch, and later traffic
  // leaves its start alone.
  if (below && sentSinceAnswer >= kUnansweredBytes) firstUnanswered = t;
}

void UnansweredWatch::observe(uint64_t rx, uint64_t tx, bool readable, TimePoint t) {
  if (!readable) return;
  if (haveTx && tx > lastTx) addSent(tx - lastTx, t);
  lastTx = tx;
  haveTx = true;
  if (haveRx && rx > lastRx) {
    sentSinceAnswer = 0;
    firstUnanswered.reset();
  }
  lastRx = rx;
  haveRx = true;
}

void UnansweredWatch::skipProbe(uint64_t tx_before, uint64_t tx_after, bool readable_before,
                                bool readable_after, TimePoint t) {
  if (!readable_after) return;
  // Without a trustworthy earlier reading the differences would be meaningless, and unsigned
  // subtraction would wrap, so only the base moves.
  if (!readable_before || !haveTx || tx_before < lastTx || tx_after < tx_before) {
    lastTx = tx_after;
    haveTx = true;
    return;
  }
  if (tx_before > lastTx) addSent(tx_before - lastTx, t);
  lastTx = tx_after;
}

void UnansweredWatch::answered() {
  sentSinceAnswer = 0;
  firstUnanswered.reset();
  ++proofEpoch;
}

void UnansweredWatch::networkReturned(TimePoint t) {
  networkBack = t;
  sentSinceAnswer = 0;
  firstUnanswered.reset();
}

std::pair<Duration, bool> UnansweredWatch::unansweredFor(TimePoint t) const {
  if (sentSinceAnswer < kUnansweredBytes || !firstUnanswered) return {Duration::zero(), false};
  // Time before the network came back is not held against the tunnel.
  TimePoint start = networkBack ? std::max(*firstUnanswered, *networkBack) : *firstUnanswered;
  return {t - start, true};
}

bool UnansweredWatch::isUnanswered(TimePoint t) const {
  auto [d, there] = unansweredFor(t);
  return there && d >= std::chrono::seconds(30);
}

Counters readCounters(const System& s) { return s.tunnelCounters(); }

}  // namespace quarn::vpn
