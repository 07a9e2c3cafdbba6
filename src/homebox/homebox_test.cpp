/*
 * Pins the homebox rules with tables and single calls: which Box gets the card, which dismissals
 * still count, when polling goes on and at what pace, which homes get added and how an id is
 * shortened for display. The helpers at the top build Boxes and offers so that a case names only
 * the fields it depends on. The tests pass times in as offsets from one fixed instant instead of
 * reading the clock. Within the bookkeeping test the calls build on one object, so their order
 * matters there.
 */
#include "homebox/homebox.hpp"

#include <gtest/gtest.h>

namespace quarn::homebox {
namespace {

using namespace std::chrono_literals;

// Well clear of the clock's epoch, so it differs from a default Time{} and offsets such as T0 - 1h
// stay positive.
const Time T0 = Time{} + 1000h;

HomeBox Box(std::string id, std::string state, std::optional<api::HomeBoxOffer> offer = {},
            std::string node = "") {
  HomeBox b;
  b.BoxID = std::move(id);
  b.SetupState = std::move(state);
  b.PendingOffer = std::move(offer);
  b.NodeID = std::move(node);
  return b;
}

// The default time is the same text the dismissal tables use, so Offer("repair") matches a
// dismissal holding that text. Passing "" makes an offer without a time.
api::HomeBoxOffer Offer(std::string kind, std::string at = "2026-03-01T10:00:00Z") {
  return {std::move(kind), std::move(at)};
}

// Reduces the chosen Box to its id, so a case can state its result as text, or nullopt for no
// card.
std::optional<std::string> CardID(const Boxes& boxes, const IDSet& accepting,
                                  const Dismissed& dismissed) {
  auto b = CardBox(boxes, accepting, dismissed);
  return b ? std::optional(b->BoxID) : std::nullopt;
}

TEST(HomeBox, CardAndDismissals) {
  // The order is part of the test: "upgrade" stands before "repair", yet the first case expects
  // "repair", so an upgrade offer must be passed over and not just lose by position.
  const Boxes boxes = {
      Box("ready", "ready"),
      Box("upgrade", "offer", Offer("upgrade")),
      Box("waiting", "waiting_for_box", Offer("repair")),
      Box("repair", "offer", Offer("repair")),
      Box("reset", "offer", Offer("reset", "")),
  };
  // A dismissal counts only when both the id and the offer's time text match: "repair" stored with
  // the February time does not hide the March offer. An id in accepting wins over a dismissal, but
  // not once its Box is ready.
  struct {
    const char* name;
    IDSet accepting;
    Dismissed dismissed;
    std::optional<std::string> want;
  } cases[] = {
      {"first shown offer", {}, {}, "repair"},
      {"followed Box first", {"waiting"}, {}, "waiting"},
      {"followed but ready", {"ready"}, {}, "repair"},
      {"dismissed offer", {}, {{"repair", "2026-03-01T10:00:00Z"}}, "reset"},
      {"a new offer comes back", {}, {{"repair", "2026-02-01T10:00:00Z"}}, "repair"},
      {"offer without at, dismissed by empty text",
       {},
       {{"repair", "2026-03-01T10:00:00Z"}, {"reset", ""}},
       std::nullopt},
      {"followed Box shown even when dismissed",
       {"repair"},
       {{"repair", "2026-03-01T10:00:00Z"}},
       "repair"},
  };
  for (const auto& c : cases) EXPECT_EQ(CardID(boxes, c.accepting, c.dismissed), c.want) << c.name;

  // Only an offer in an "offer" Box can be dismissed.
  EXPECT_FALSE(IsDismissed(boxes[2], {{"waiting", "2026-03-01T10:00:00Z"}}));
  // No offer at all differs from an offer with an empty time: the same stored "" dismisses "reset"
  // but not "bare".
  EXPECT_FALSE(IsDismissed(Box("bare", "offer"), {{"bare", ""}}));
  EXPECT_TRUE(IsDismissed(boxes[4], {{"reset", ""}}));

  // Two entries match their offers ("repair", "upgrade"), one has an outdated text ("reset") and
  // one has no Box ("gone"). Pruning keeps just the two matches, and "reset" goes on being polled
  // because its dismissal no longer applies.
  const Dismissed dismissed = {{"repair", "2026-03-01T10:00:00Z"},
                               {"reset", "old"},
                               {"gone", "2026-03-01T10:00:00Z"},
                               {"upgrade", "2026-03-01T10:00:00Z"}};
  Boxes polling = PollingBoxes(boxes, dismissed);
  std::vector<std::string> ids;
  for (const auto& b : polling) ids.push_back(b.BoxID);
  EXPECT_EQ(ids, (std::vector<std::string>{"ready", "waiting", "reset"}));
  EXPECT_EQ(PrunedDismissals(boxes, dismissed),
            (Dismissed{{"repair", "2026-03-01T10:00:00Z"}, {"upgrade", "2026-03-01T10:00:00Z"}}));
}

TEST(HomeBox, ReadinessAndFollowing) {
  const Boxes before = {Box("a", "waiting_for_box"), Box("b", "ready")};
  EXPECT_TRUE(NewlyReady({Box("a", "ready")}, {}));
  // Only "a" changed, from waiting to ready. "b" was ready before, so by itself it is no news in
  // the next check.
  EXPECT_TRUE(NewlyReady({Box("a", "ready"), Box("b", "ready")}, before));
  EXPECT_FALSE(NewlyReady({Box("b", "ready")}, before));
  EXPECT_FALSE(NewlyReady({Box("a", "offer")}, {}));

  // "b" drops out because it is ready, "gone" because no Box has that id.
  EXPECT_EQ(StillAccepting({"a", "b", "gone"}, before), (IDSet{"a"}));

  // The limit is inclusive: 120 seconds is stale, 119 is not.
  const std::map<std::string, Time> accepted = {{"a", T0 - 120s}, {"b", T0 - 119s}, {"c", T0 - 1h}};
  EXPECT_EQ(StaleAdding(accepted, T0), (IDSet{"a", "c"}));
}

TEST(HomeBox, PollingPace) {
  const Boxes ready = {Box("a", "ready")};
  EXPECT_FALSE(KeepPolling(ready, {}, T0, std::nullopt));
  EXPECT_FALSE(KeepPolling(ready, {}, T0, T0));  // the fast window is over
  EXPECT_TRUE(KeepPolling(ready, {}, T0, T0 + 1s));
  // A followed id keeps polling alive although its Box is already ready.
  EXPECT_TRUE(KeepPolling(ready, {"a"}, T0, std::nullopt));
  EXPECT_TRUE(KeepPolling({Box("w", "waiting_for_box")}, {}, T0, std::nullopt));
  EXPECT_TRUE(KeepPolling({Box("o", "offer")}, {}, T0, std::nullopt));
  EXPECT_FALSE(KeepPolling({}, {}, T0, std::nullopt));

  // Either deadline still ahead of T0 gives 10 seconds; a deadline equal to T0 is over. A late Box
  // forces 60 seconds even with both deadlines ahead.
  struct {
    const char* name;
    Time phase_until;
    std::optional<Time> fast_until;
    bool late;
    std::chrono::seconds want;
  } cases[] = {
      {"fast phase", T0 + 1s, std::nullopt, false, 10s},
      {"fast window", T0 - 1s, T0 + 90s, false, 10s},
      {"both over", T0, T0, false, 60s},
      {"no fast window", T0 - 5min, std::nullopt, false, 60s},
      {"a late Box slows the fast phase", T0 + 1min, T0 + 1min, true, 60s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextInterval(T0, c.phase_until, c.fast_until, c.late), c.want) << c.name;
  }
}

TEST(HomeBox, HomesToAdd) {
  // Each Box tests one condition: b1 and b2 share a node that must come out once, b3 has no node,
  // b4 is not ready, and b5 to b9 each appear in one of the five exclusion sets. With those sets
  // empty, b3 and b4 still stay out.
  const Boxes boxes = {
      Box("b1", "ready", {}, "n1"), Box("b2", "ready", {}, "n1"), Box("b3", "ready"),
      Box("b4", "offer", {}, "n4"), Box("b5", "ready", {}, "n5"), Box("b6", "ready", {}, "n6"),
      Box("b7", "ready", {}, "n7"), Box("b8", "ready", {}, "n8"), Box("b9", "ready", {}, "n9"),
  };
  EXPECT_EQ(HomesToAdd(boxes, {"n5"}, {"n6"}, {"n7"}, {"n8"}, {"n9"}),
            (std::vector<std::string>{"n1"}));
  EXPECT_EQ(HomesToAdd(boxes, {}, {}, {}, {}, {}),
            (std::vector<std::string>{"n1", "n5", "n6", "n7", "n8", "n9"}));
}

TEST(HomeBox, AutoAddBookkeeping) {
  AutoAdd adds;
  EXPECT_TRUE(adds.Busy(T0).empty());
  EXPECT_TRUE(adds.Begin("n1", T0));
  EXPECT_FALSE(adds.Begin("n1", T0 + 1s));
  EXPECT_EQ(adds.Busy(T0 + 10min), (IDSet{"n1"}));  // still running
  adds.Finish("n1");
  // Begin refuses only an add that is still running. This one succeeds two seconds after the first
  // try, while Busy goes on listing a finished try for five minutes.
  EXPECT_TRUE(adds.Begin("n1", T0 + 2s));
  adds.Finish("n1");
  // The last try counts: five minutes after it.
  EXPECT_EQ(adds.Busy(T0 + 2s + 5min - 1s), (IDSet{"n1"}));
  EXPECT_TRUE(adds.Busy(T0 + 2s + 5min).empty());

  EXPECT_TRUE(adds.Begin("n2", T0));
  EXPECT_TRUE(adds.Begin("n3", T0));
  adds.Finish("n3");
  // Forgetting tries drops the finished "n3" but must keep "n2", which has begun and not finished.
  adds.ForgetTries();
  EXPECT_EQ(adds.Busy(T0), (IDSet{"n2"}));
}

TEST(HomeBox, ShouldSave) {
  // The address and the token must both still equal those of the round, and the last argument must
  // be false; changing any one of them stops the save.
  const Round round{"https://api.example/api/", core::Secret("tok-1")};
  EXPECT_TRUE(ShouldSave(round, "https://api.example/api/", "tok-1", false));
  EXPECT_FALSE(ShouldSave(round, "https://api.example/api/", "tok-1", true));
  EXPECT_FALSE(ShouldSave(round, "https://qa.example/api/", "tok-1", false));
  EXPECT_FALSE(ShouldSave(round, "https://api.example/api/", "tok-2", false));
  EXPECT_FALSE(ShouldSave(round, "https://api.example/api/", "", false));
}

TEST(HomeBox, DisplayTail) {
  // Separators are skipped, the last four letters or digits are kept and letters are upper-cased.
  // A shorter id gives what it has, down to "".
  EXPECT_EQ(DisplayTail("qb-00a1-7f3e"), "7F3E");
  EXPECT_EQ(DisplayTail("a-b-c"), "ABC");
  EXPECT_EQ(DisplayTail("x-9"), "X9");
  EXPECT_EQ(DisplayTail(""), "");
  EXPECT_EQ(DisplayTail("--"), "");
  // Letters of other scripts count; other digits than decimal ones do not.
  EXPECT_EQ(DisplayTail("serie-\xc3\xa9\xc3\x9f\xd0\xb4\xe2\x85\xa0z"),
            "\xc3\x89\xc3\x9f\xd0\x94Z");
  EXPECT_EQ(DisplayTail("n\xd9\xa3-\xc2\xb2"), "N\xd9\xa3");
}

}  // namespace
}  // namespace quarn::homebox
