/*
 * Tests how contexts end, how that end passes from parent to child, and how RunBlocking and the
 * two clocks respond to it. Waits that should be cut short have a far longer limit of their own,
 * and the elapsed time or the return value tells an early wake from a time-out. Where a cancel
 * comes from another thread, that thread first waits for the sleeper to be asleep, so that the
 * wake-up itself is tested.
 */
#include "core/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/clock.hpp"
#include "kit/kit.hpp"

namespace quarn {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Done());
  EXPECT_FALSE(bg.Err().has_value());
  EXPECT_FALSE(bg.Deadline().has_value());
  EXPECT_FALSE(bg.Remaining().has_value());
  // False means that the 5 ms ran out with the context still live.
  EXPECT_FALSE(bg.WaitFor(5ms));
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  // Far off, so no pause of a loaded machine reaches it before the checks.
  Context far = Context::Background().WithTimeout(1h);
  EXPECT_FALSE(far.Done());
  EXPECT_FALSE(far.Err().has_value());
  ASSERT_TRUE(far.Remaining().has_value());
  EXPECT_GT(*far.Remaining(), 59min);
  EXPECT_LE(*far.Remaining(), 1h);

  Context ctx = Context::Background().WithTimeout(40ms);
  ASSERT_TRUE(ctx.Remaining().has_value());
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));  // returns at the deadline, not after 10 s
  EXPECT_LT(Context::Clock::now() - start, 5s);
  EXPECT_TRUE(ctx.Done());
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
  // Remaining stops at zero and does not go negative once the deadline is past.
  EXPECT_EQ(*ctx.Remaining(), Context::Clock::duration::zero());
  // A cancel after the deadline does not change the reason.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Err()->Is(kDeadlineExceeded));
  // The token is about cancellation only.
  Context other = Context::Background().WithTimeout(1ms);
  // Wait returns here because its time limit was reached; no one requested a stop.
  other.Wait();
  EXPECT_FALSE(other.Token().stop_requested());
}

TEST(Context, CancelWakesWaiterOnOtherThread) {
  Context ctx = Context::Background().WithCancel();
  std::jthread canceller([ctx, waiter = testkit::ThreadID()] {
    // Without this the cancel could come before the wait begins, and WaitFor would return at its
    // first test of Done().
    EXPECT_TRUE(testkit::UntilAsleep(waiter));
    ctx.Cancel();
  });
  auto start = Context::Clock::now();
  EXPECT_TRUE(ctx.WaitFor(10s));
  // Well above any normal wake-up and well below the 10 s limit, so a missed cancel shows up as a
  // failure.
  EXPECT_LT(Context::Clock::now() - start, 5s);
  ASSERT_TRUE(ctx.Err().has_value());
  EXPECT_TRUE(ctx.Err()->Is(kCanceled));
  EXPECT_EQ(ctx.Err()->Text(), "context canceled");
  EXPECT_TRUE(ctx.Token().stop_requested());
  // Copies share the state.
  Context copy = ctx;
  EXPECT_TRUE(copy.Done());
}

TEST(Context, ChildFollowsParentButNotTheOtherWay) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(1h);
  Context grandchild = child.WithCancel();
  Context sibling = parent.WithCancel();

  // Cancelled first, while the others are live, to show that a cancel goes neither up to the
  // parent nor across to its other children.
  sibling.Cancel();
  EXPECT_TRUE(sibling.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(child.Done());

  parent.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  // The reason passes through two levels: the parent finishes the child, whose own stop then
  // finishes the grandchild.
  EXPECT_TRUE(grandchild.Err()->Is(kCanceled));
  EXPECT_TRUE(grandchild.Token().stop_requested());

  // A child made from an already cancelled parent starts done.
  EXPECT_TRUE(parent.WithTimeout(1h).Done());
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  // Deadlines an hour and a minute away: their order holds however slow the machine is.
  Context parent = Context::Background().WithTimeout(1h);
  Context later = parent.WithTimeout(2h);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), *parent.Deadline());
  Context sooner = parent.WithTimeout(1min);
  ASSERT_TRUE(sooner.Deadline().has_value());
  EXPECT_LT(*sooner.Deadline(), *parent.Deadline());

  // A parent's deadline ends a child whose own is far off.
  Context brief = Context::Background().WithTimeout(30ms);
  Context child = brief.WithTimeout(1h);
  EXPECT_TRUE(child.WaitFor(60s));
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_TRUE(child.Err()->Is(kDeadlineExceeded));
  // It reaches a child made with WithCancel too.
  auto cancellable = brief.WithCancel().Err();
  ASSERT_TRUE(cancellable.has_value());
  EXPECT_TRUE(cancellable->Is(kDeadlineExceeded));
}

TEST(Context, ParentCancelledFromManyThreadsAtOnce) {
  Context parent = Context::Background().WithCancel();
  std::vector<std::jthread> waiters;
  std::atomic<int> woke{0};
  // Created at full size, so the references the threads capture to its elements stay valid.
  std::vector<std::promise<pid_t>> ids(8);
  for (auto& id : ids) {
    Context child = parent.WithCancel();
    waiters.emplace_back([child, &woke, &id] {
      id.set_value(testkit::ThreadID());
      if (child.WaitFor(20s)) ++woke;
    });
  }
  // All the waiters must be asleep before the two cancels race each other.
  for (auto& id : ids) EXPECT_TRUE(testkit::UntilAsleep(id.get_future().get()));
  std::jthread a([parent] { parent.Cancel(); });
  std::jthread b([parent] { parent.Cancel(); });
  a.join();
  b.join();
  for (auto& w : waiters) w.join();
  // WaitFor gives false after its 20 s, so a waiter that missed the cancel would leave the count
  // below eight.
  EXPECT_EQ(woke.load(), 8);
}

TEST(RunBlocking, GivesTheResultOrTheContextsEnd) {
  // A call that blocks until the test lets it go, long after the caller gave up.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Captures the shared future by value, because the worker goes on using it after RunBlocking has
  // given up.
  auto blocked = [released]() -> Result<int> {
    released.wait();
    return 1;
  };
  struct Case {
    std::string name;
    // A function rather than a Context, so that the 50 ms deadline starts when its case runs and
    // not when the table is built.
    std::function<Context()> ctx;
    std::function<Result<int>()> call;
    std::optional<int> value;
    const Sentinel* error;
  };
  const Case cases[] = {
      {"a value", [] { return Context::Background(); }, [] { return Result<int>(7); }, 7, nullptr},
      {"the call's own error", [] { return Context::Background(); },
       []() -> Result<int> { return Fail(kNotFound); }, std::nullopt, &kNotFound},
      {"the deadline ends the wait", [] { return Context::Background().WithTimeout(50ms); },
       blocked, std::nullopt, &kDeadlineExceeded},
      {"a cancel ends the wait",
       [] {
         Context c = Context::Background().WithCancel();
         // The detached thread holds its own copy of the context, so the state it cancels stays
         // alive.
         std::thread([c, caller = testkit::ThreadID()] {
           (void)testkit::UntilAsleep(caller);
           c.Cancel();
         }).detach();
         return c;
       },
       blocked, std::nullopt, &kCanceled},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Context::Clock::now();
    Result<int> got = RunBlocking<int>(c.ctx(), c.call);
    EXPECT_LT(Context::Clock::now() - start, 5s);
    if (c.value) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, *c.value);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_TRUE(got.error().Is(*c.error)) << got.error().Text();
    }
  }
  // Lets the workers left behind by the deadline and cancel cases run to their end.
  release.set_value();
  // An ended context runs nothing.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  auto got = RunBlocking(ended, [ran] { *ran = true; });
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(kCanceled));
  // Gives a wrongly started worker time to set the flag before it is read.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(ran->load());
}

TEST(ManualClock, SleepAdvancesAndRecordsUnlessDone) {
  core::ManualClock clock;
  auto t0 = clock.Now();
  auto m0 = clock.Monotonic();
  Context bg = Context::Background();
  EXPECT_TRUE(clock.Sleep(bg, 3s));
  clock.Advance(2s);
  EXPECT_EQ(clock.Now() - t0, 5s);
  EXPECT_EQ(clock.Monotonic() - m0, 5s);
  Context done = bg.WithCancel();
  done.Cancel();
  EXPECT_FALSE(clock.Sleep(done, 7s));
  // Still 3 s + 2 s: the 7 s sleep on an ended context neither moved the time nor, as the next
  // check shows, was recorded. Advance leaves no record either.
  EXPECT_EQ(clock.Now() - t0, 5s);
  EXPECT_EQ(clock.Sleeps(), (std::vector<core::Clock::Duration>{3s}));
}

TEST(SystemClock, SleepReturnsEarlyOnCancel) {
  core::Clock& clock = core::SystemClock();
  Context ctx = Context::Background().WithCancel();
  // With the context live, the sleep runs its full length and gives true.
  EXPECT_TRUE(clock.Sleep(ctx, 1ms));
  std::jthread canceller([ctx, sleeper = testkit::ThreadID()] {
    EXPECT_TRUE(testkit::UntilAsleep(sleeper));
    ctx.Cancel();
  });
  auto start = clock.Monotonic();
  EXPECT_FALSE(clock.Sleep(ctx, 20s));
  EXPECT_LT(clock.Monotonic() - start, 5s);
  // Both accessors must lead to the same clock object.
  EXPECT_EQ(core::SystemClockPtr().get(), &clock);
}

}  // namespace
}  // namespace quarn
