#include "core/threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "kit/kit.hpp"

namespace quarn::core {
namespace {

using namespace std::chrono_literals;

// A task that waits for its context, then for `release`, so a test decides when it ends.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// The kit's cue that a thread waits: a waiting thread gives it, a busy or ended one not.
TEST(UntilAsleep, TellsAWaitingThreadFromABusyOrEndedOne) {
  std::promise<void> release;
  std::promise<pid_t> waiter_id;
  std::thread waiter([&] {
    waiter_id.set_value(testkit::ThreadID());
    release.get_future().wait();
  });
  EXPECT_TRUE(testkit::UntilAsleep(waiter_id.get_future().get()));
  release.set_value();
  waiter.join();

  std::atomic<bool> stop{false};
  std::promise<pid_t> busy_id;
  std::thread busy([&] {
    busy_id.set_value(testkit::ThreadID());
    while (!stop) {
    }
  });
  EXPECT_FALSE(testkit::UntilAsleep(busy_id.get_future().get(), 50ms));
  stop = true;
  busy.join();

  std::promise<pid_t> ended_id;
  std::thread([&] { ended_id.set_value(testkit::ThreadID()); }).join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(testkit::UntilAsleep(ended_id.get_future().get()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "an ended thread is not waited for";
}

TEST(TaskOwner, DestroyingItStopsAndJoinsEveryTask) {
  const int before = testkit::ThreadsInProcess();
  std::atomic<int> ended{0};
  {
    TaskOwner owner("test");
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(owner.Start([&](const Context& ctx) {
        ctx.Wait();
        ++ended;
      }));
    }
    EXPECT_EQ(owner.Running(), 4);
    EXPECT_EQ(testkit::ThreadsInProcess(), before + 4);
  }
  EXPECT_EQ(ended.load(), 4);
  // Joined, not only told: no thread of theirs is left when the owner is gone (a joined
  // thread may stay listed in /proc for a moment after the join returns).
  EXPECT_TRUE(testkit::Eventually([&] { return testkit::ThreadsInProcess() == before; }))
      << testkit::ThreadsInProcess() << " threads, " << before << " before";
}

TEST(TaskOwner, JoinIsBoundedAndJoinsWhatEnded) {
  TaskOwner owner("test");
  Gate gate;
  ASSERT_TRUE(owner.Start([f = gate.opened](const Context&) { f.wait(); }));  // ignores stop
  ASSERT_TRUE(owner.Start([](const Context& ctx) { ctx.Wait(); }));
  const int before = testkit::ThreadsInProcess();
  owner.Stop();
  EXPECT_FALSE(owner.Join(20ms));
  EXPECT_EQ(owner.Running(), 1);
  EXPECT_EQ(testkit::ThreadsInProcess(), before - 1);  // the one that stopped was joined
  gate.open.set_value();
  EXPECT_TRUE(owner.Join(1h));  // returns when the last one ends, not after the bound
  EXPECT_EQ(owner.Running(), 0);
  EXPECT_EQ(testkit::ThreadsInProcess(), before - 2);
}

TEST(TaskOwner, KindsAreCountedApart) {
  TaskOwner owner("test");
  Gate a;
  Gate b;
  ASSERT_TRUE(owner.Start([f = a.opened](const Context&) { f.wait(); }, "drop"));
  ASSERT_TRUE(owner.Start([f = b.opened](const Context&) { f.wait(); }, "monitor"));
  EXPECT_EQ(owner.Running("drop"), 1);
  EXPECT_EQ(owner.Running("monitor"), 1);
  EXPECT_EQ(owner.Running(), 2);
  a.open.set_value();
  owner.WaitIdle("drop");  // does not wait for the monitor
  EXPECT_EQ(owner.Running("drop"), 0);
  EXPECT_EQ(owner.Running("monitor"), 1);
  b.open.set_value();
}

TEST(TaskOwner, ATaskMayEndItsOwnOwner) {
  // The last reference to an object that owns its tasks may go on one of them: its end
  // must not wait for the very task it runs on.
  const int before = RunningThreads();
  auto owner = std::make_shared<TaskOwner>("test");
  auto slot = std::make_shared<std::shared_ptr<TaskOwner>>();
  std::promise<bool> own;
  auto seen = own.get_future();
  Gate gate;
  ASSERT_TRUE(owner->Start([&own, slot, f = gate.opened](const Context&) {
    f.wait();
    std::shared_ptr<TaskOwner> self = std::move(*slot);
    const bool mine = self->OnOwnTask();
    self.reset();  // the owner ends here, on its own task
    own.set_value(mine);
  }));
  EXPECT_FALSE(owner->OnOwnTask());
  *slot = std::move(owner);
  gate.open.set_value();
  ASSERT_EQ(seen.wait_for(1h), std::future_status::ready);
  EXPECT_TRUE(seen.get());
  EXPECT_TRUE(testkit::Eventually([&] { return RunningThreads() == before; }));
}

TEST(TaskOwner, EveryOwnerCountsTowardsTheProcess) {
  const int before = RunningThreads();
  TaskOwner a("test a");
  TaskOwner b("test b");
  ASSERT_TRUE(a.Start([](const Context& ctx) { ctx.Wait(); }));
  ASSERT_TRUE(b.Start([](const Context& ctx) { ctx.Wait(); }));
  EXPECT_EQ(RunningThreads(), before + 2);
  a.Stop();
  EXPECT_TRUE(a.Join(1h));
  EXPECT_EQ(RunningThreads(), before + 1);
}

// The process's end, in a child of its own: stopping every owner is for good.
// An exit handler turns a clean exit into status 7, so the two ends tell apart.
[[noreturn]] void endWith(bool abandon) {
  std::atexit([] { std::_Exit(7); });
  static TaskOwner stoppable("test");
  static TaskOwner blocked(abandon ? "blocking call" : "test");
  static std::promise<void> never;
  (void)stoppable.Start([](const Context& ctx) { ctx.Wait(); });
  (void)blocked.Start([f = never.get_future().share(), abandon](const Context& ctx) {
    if (abandon) f.wait();  // a call its context cannot reach
    ctx.Wait();
  });
  EndProcess(3, abandon ? 50ms : 60s);
}

TEST(EndProcess, RunsExitHandlersOnlyWhenEveryTaskEnded) {
  // A child that starts afresh: a forked one would inherit the count of tasks whose
  // threads it has not.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Every task stopped: a normal exit, the handler runs.
  EXPECT_EXIT(endWith(false), testing::ExitedWithCode(7), "");
  // One left in an abandonable call: _exit with the status, no handler.
  EXPECT_EXIT(endWith(true), testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace quarn::core
