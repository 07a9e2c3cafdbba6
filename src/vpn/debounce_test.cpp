/*
 * Feeds hand-made times to a fresh record in each test, so both sides of the 6 s limit are checked
 * to the nanosecond without waiting.
 */
#include "vpn/debounce.hpp"

#include <gtest/gtest.h>

namespace quarn::vpn {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint{} + 1000h;

TEST(Debounce, OfflineOnlyAfterSixSeconds) {
  Debounce d;
  EXPECT_FALSE(d.Offline(t0));
  d.ObserveOffline(true, t0);
  d.ObserveOffline(true, t0 + 3s);  // keeps the first time
  EXPECT_FALSE(d.Offline(t0 + 6s - 1ns));
  EXPECT_TRUE(d.Offline(t0 + 6s));
  d.ObserveOffline(false, t0 + 7s);
  EXPECT_FALSE(d.Offline(t0 + 100s));
}

TEST(Debounce, ConnectedDisplaySurvivesSixSecondsOfFailure) {
  Debounce d;
  EXPECT_TRUE(d.ShowsConnected(false, true, t0));
  EXPECT_TRUE(d.ShowsConnected(false, true, t0 + 4s));
  EXPECT_TRUE(d.ShowsConnected(false, true, t0 + 6s - 1ns));
  EXPECT_FALSE(d.ShowsConnected(false, true, t0 + 6s));
  EXPECT_TRUE(d.ShowsConnected(true, false, t0 + 7s));  // an answer starts anew
  EXPECT_TRUE(d.ShowsConnected(false, true, t0 + 8s));
  // The new stretch began at 8 s, so this is 5 s into it; counted from t0 it would be 13 s and
  // fail.
  EXPECT_TRUE(d.ShowsConnected(false, true, t0 + 13s));

  Debounce never;
  EXPECT_FALSE(never.ShowsConnected(false, false, t0));
  EXPECT_EQ(never.unhealthySince, t0);  // recorded all the same
}

}  // namespace
}  // namespace quarn::vpn
