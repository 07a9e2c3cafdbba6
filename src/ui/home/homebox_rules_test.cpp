// The Box card's view of the state and how an answered Box list changes that state.
#include <gtest/gtest.h>

#include <chrono>

#include "ui/home/home_rules.hpp"
#include "ui/home/homeboxwatch_record.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

// An empty time leaves the Box without a pending offer. The time is also what tells one offer from
// the next when a card has been put off.
homebox::HomeBox box(const std::string& id, const std::string& state, const std::string& at = "",
                     const std::string& tail = "ab-12cd") {
  homebox::HomeBox b;
  b.BoxID = id;
  b.SerialTail = tail;
  b.SetupState = state;
  if (!at.empty()) b.PendingOffer = api::HomeBoxOffer{"repair", at};
  return b;
}

// The second argument maps a Box to the offer time the user put off. An entry with "t1" hides the
// offer of "t1" but not a different one.
TEST(HomeBoxRules, CardView) {
  HomeBoxState s;
  EXPECT_FALSE(homeBoxCardView(s, {}).shown);

  s.boxes = {box("b1", "offer", "t1")};
  // The tail "ab-12cd" is shown as its last four characters in capitals, inside isolate marks.
  EXPECT_EQ(homeBoxCardView(s, {}),
            (HomeBoxCardView{true, "b1", "\u206812CD\u2069", true, false, false, false}));
  EXPECT_FALSE(homeBoxCardView(s, {{"b1", "t1"}}).shown);  // put off
  EXPECT_TRUE(homeBoxCardView(s, {{"b1", "t0"}}).shown);   // a newer offer

  s.failedID = "b1";
  EXPECT_TRUE(homeBoxCardView(s, {}).error);
  s.boxes = {box("b1", "waiting_for_box", "", "")};
  s.accepting = {"b1"};
  EXPECT_EQ(homeBoxCardView(s, {}), (HomeBoxCardView{true, "b1", "", false, false, true, false}));
  // The Box is still among the accepting ones, yet late wins and the card changes from its working
  // state to its late one.
  s.late = {"b1"};
  EXPECT_EQ(homeBoxCardView(s, {}), (HomeBoxCardView{true, "b1", "", false, false, false, true}));
}

TEST(HomeBoxRules, TakingAListOpensTheFastWindowAndPrunes) {
  const homebox::Time t0{};
  HomeBoxState s;
  s.accepting = {"b1", "gone"};
  s.acceptedAt = {{"b1", t0}, {"gone", t0}};
  s.failedID = "b2";
  // Accepted at t0 and still waiting 120 s later, "b1" becomes late. "gone" and "old" are not in
  // the list, so their records are dropped.
  auto kept = takeHomeBoxes(s, {box("b1", "waiting_for_box"), box("b2", "offer", "t2")},
                            {{"b2", "t2"}, {"old", "t1"}}, t0 + 120s);
  EXPECT_EQ(s.accepting, (homebox::IDSet{"b1"}));
  EXPECT_EQ(s.acceptedAt.size(), 1u);
  EXPECT_EQ(s.late, (homebox::IDSet{"b1"}));
  EXPECT_EQ(s.failedID, "b2");  // still the first offer
  EXPECT_EQ(kept, (homebox::Dismissed{{"b2", "t2"}}));
  EXPECT_FALSE(s.fastUntil);
  EXPECT_EQ(homeBoxNextPoll(s, kept, t0 + 120s), 60s);  // a late acceptance

  // "b1" is ready at 200 s, which opens 90 s of fast polling up to 290 s. "b2" has left the list
  // and takes its error along.
  takeHomeBoxes(s, {box("b1", "ready")}, kept, t0 + 200s);
  EXPECT_TRUE(s.accepting.empty());
  EXPECT_TRUE(s.failedID.empty());
  ASSERT_TRUE(s.fastUntil);
  EXPECT_EQ(*s.fastUntil, t0 + 290s);
  // Inside the window the next poll is due in 10 s; after its end none is planned.
  EXPECT_EQ(homeBoxNextPoll(s, {}, t0 + 289s), 10s);
  EXPECT_FALSE(homeBoxNextPoll(s, {}, t0 + 291s));
  // The same ready Box again opens no new window.
  takeHomeBoxes(s, {box("b1", "ready")}, {}, t0 + 300s);
  EXPECT_EQ(*s.fastUntil, t0 + 290s);
}

}  // namespace
}  // namespace quarn::ui
