#include "vpn/unanswered.hpp"

#include <gtest/gtest.h>

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 1000h;

// A watch that has seen one reading (rx 1000, tx 1000) at t0.
UnansweredWatch primed() {
  UnansweredWatch w;
  w.observe(1000, 1000, true, t0);
  return w;
}

TEST(UnansweredWatch, StretchStartsAtTheThresholdAndEndsOnAnyAnswer) {
  auto w = primed();
  w.observe(1000, 1399, true, t0 + 1s);
  EXPECT_FALSE(w.unansweredFor(t0 + 60s).second);  // 399 bytes
  w.observe(1000, 1400, true, t0 + 2s);
  EXPECT_EQ(w.unansweredFor(t0 + 10s), std::make_pair(Duration(8s), true));
  EXPECT_FALSE(w.isUnanswered(t0 + 31s));  // 29 s
  EXPECT_TRUE(w.isUnanswered(t0 + 32s));   // 30 s
  w.observe(1000, 5000, true, t0 + 20s);   // more traffic keeps the start
  EXPECT_EQ(w.unansweredFor(t0 + 32s).first, Duration(30s));

  auto received = w;
  received.observe(1001, 5000, true, t0 + 33s);  // one byte back
  EXPECT_FALSE(received.unansweredFor(t0 + 40s).second);

  auto proof = w;
  proof.answered();
  EXPECT_FALSE(proof.unansweredFor(t0 + 40s).second);
  EXPECT_EQ(proof.proofEpoch, w.proofEpoch + 1);

  auto unreadable = w;
  unreadable.observe(9999, 9999, false, t0 + 33s);  // changes nothing
  EXPECT_EQ(unreadable.unansweredFor(t0 + 40s).first, Duration(38s));
}

TEST(UnansweredWatch, TheFirstReadingOnlySetsTheBase) {
  UnansweredWatch w;
  w.observe(0, 1'000'000, true, t0);
  EXPECT_FALSE(w.unansweredFor(t0 + 60s).second);
  EXPECT_EQ(w.sentSinceAnswer, 0u);
}

TEST(UnansweredWatch, ProbeBytesAreSkipped) {
  // Nothing but the probe: no count.
  auto w = primed();
  w.skipProbe(1000, 1060, true, true, t0 + 1s);
  w.observe(1000, 1060, true, t0 + 1s);
  EXPECT_EQ(w.sentSinceAnswer, 0u);

  // 300 bytes before the probe count, the probe's own do not.
  w = primed();
  w.skipProbe(1300, 1360, true, true, t0 + 1s);
  w.observe(1000, 1360, true, t0 + 1s);
  EXPECT_EQ(w.sentSinceAnswer, 300u);

  // An unreadable reading before the probe re-bases without counting.
  w = primed();
  w.skipProbe(0, 2000, false, true, t0 + 1s);
  EXPECT_EQ(w.sentSinceAnswer, 0u);
  EXPECT_EQ(w.lastTx, 2000u);

  // Unreadable after: nothing changes.
  w = primed();
  w.skipProbe(1300, 0, true, false, t0 + 1s);
  EXPECT_EQ(w.lastTx, 1000u);
  EXPECT_EQ(w.sentSinceAnswer, 0u);
}

TEST(UnansweredWatch, CounterResetReBasesWithoutAJump) {
  auto w = primed();
  w.observe(0, 0, true, t0 + 1s);  // the interface was made anew
  EXPECT_EQ(w.sentSinceAnswer, 0u);
  w.observe(0, 500, true, t0 + 2s);
  EXPECT_EQ(w.sentSinceAnswer, 500u);
  EXPECT_EQ(w.firstUnanswered, t0 + 2s);

  w = primed();
  w.skipProbe(10, 70, true, true, t0 + 1s);  // before is below the last reading
  EXPECT_EQ(w.sentSinceAnswer, 0u);
  EXPECT_EQ(w.lastTx, 70u);
}

TEST(UnansweredWatch, ACycleWithoutNetworkEndsTheStretchAndMovesTheStart) {
  auto w = primed();
  w.observe(1000, 2000, true, t0 + 1s);
  w.networkReturned(t0 + 5s);
  EXPECT_FALSE(w.unansweredFor(t0 + 6s).second);
  w.observe(1000, 2500, true, t0 + 10s);
  EXPECT_EQ(w.unansweredFor(t0 + 20s).first, Duration(10s));
  // A later cycle without network inside the new stretch moves its start.
  w.networkBack = t0 + 15s;
  EXPECT_EQ(w.unansweredFor(t0 + 20s).first, Duration(5s));
}

}  // namespace
}  // namespace quarn::vpn
