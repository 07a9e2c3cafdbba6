// The way back to the GTK thread: posted work runs on the thread that iterates the main
// context, and a result for an owner that is gone is dropped.
#include "ui/base/idle.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "kit/kit.hpp"
#include "ui/base/records.hpp"

namespace quarn::ui {
namespace {

// Runs one turn of the default main context per poll on the calling thread, so that thread is
// where posted work runs. FALSE keeps a turn from blocking on an empty queue; the condition is
// then still checked.
bool iterateUntil(const std::function<bool()>& done) {
  return testkit::Eventually([&] {
    g_main_context_iteration(nullptr, FALSE);
    return done();
  });
}

TEST(Idle, PostedFromAnotherThreadRunsOnTheGtkThread) {
  MarkGtkThread();
  Lifeline life;
  std::thread::id ranOn;
  std::thread([&, token = life.Token()] {
    PostIdle(token, [&] { ranOn = std::this_thread::get_id(); });
  }).join();
  // The posting thread is joined and nothing has iterated the context yet, so a default id shows
  // that PostIdle did not run the callback in place.
  EXPECT_EQ(ranOn, std::thread::id{}) << "it must wait for the main loop";
  ASSERT_TRUE(iterateUntil([&] { return ranOn != std::thread::id{}; }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// An owner goes stale in two ways here: the first Lifeline is destroyed before the loop turns, the
// second lives on but is renewed after its token was handed out.
TEST(Idle, StaleOwnerDropsTheResult) {
  MarkGtkThread();
  bool ran = false, control = false;
  Lifeline keep;
  {
    Lifeline gone;
    std::thread([&, token = gone.Token()] { PostIdle(token, [&] { ran = true; }); }).join();
  }
  Lifeline renewed;
  std::thread([&, token = renewed.Token()] { PostIdle(token, [&] { ran = true; }); }).join();
  renewed.Renew();
  // Posted last and from a live owner: without it, a false `ran` could merely mean that the loop
  // had not turned yet.
  PostIdle(keep.Token(), [&] { control = true; });
  ASSERT_TRUE(iterateUntil([&] { return control; }));
  EXPECT_FALSE(ran);
}

TEST(Idle, RunTaskHandsTheResultBackOnTheGtkThread) {
  MarkGtkThread();
  Lifeline life;
  std::atomic<std::thread::id> workedOn{};
  std::optional<Result<int>> got;
  std::thread::id doneOn;
  // The worker gets its own copy of the input, and 20 comes back as 21; the completion callback
  // may touch locals by reference because it runs on this thread.
  int input = 20;
  RunTask<int>(
      life.Token(),
      [input, &workedOn]() -> Result<int> {
        workedOn = std::this_thread::get_id();
        return input + 1;
      },
      [&](Result<int> r) {
        doneOn = std::this_thread::get_id();
        got = std::move(r);
      });
  ASSERT_TRUE(iterateUntil([&] { return got.has_value(); }));
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(**got, 21);
  EXPECT_NE(workedOn.load(), std::this_thread::get_id());
  EXPECT_EQ(doneOn, std::this_thread::get_id());
}

TEST(Idle, ResultOfAStaleGenerationNeverReachesItsCallback) {
  MarkGtkThread();
  Generation g;
  g.Begin();
  // Holds the first task in its worker until the generation has moved on, so its answer is certain
  // to come late.
  std::atomic<bool> release{false};
  bool stale = false, current = false;
  RunTask<int>(
      g.Token(),
      [&release]() -> Result<int> {
        while (!release) std::this_thread::yield();
        return 1;
      },
      [&](Result<int>) { stale = true; });
  g.Cancel();  // a newer action: the running task's answer is nobody's
  // This token is taken after the Cancel, so it belongs to the new generation and its result is
  // delivered.
  RunTask<int>(
      g.Token(), []() -> Result<int> { return 2; }, [&](Result<int>) { current = true; });
  release = true;
  ASSERT_TRUE(iterateUntil([&] { return current && RunningTasks() == 0; }));
  // No task runs any more, but the stale one may have posted its result just before it ended; one
  // more turn gives that post its chance to run.
  g_main_context_iteration(nullptr, FALSE);
  EXPECT_FALSE(stale);
}

// In a child of its own: the drain cancels the one context every task derives from.
TEST(IdleDeathTest, DrainCancelsTheTasksAndWaitsForThem) {
  EXPECT_EXIT(
      {
        std::atomic<bool> ended{false};
        RunBackground([&ended] {
          // Five minutes against a drain limit of five seconds: the wait can end in time only
          // because the drain cancels the context.
          TaskContext().WithTimeout(std::chrono::minutes(5)).Wait();
          ended = true;
        });
        const bool drained = DrainTasks(std::chrono::seconds(5));
        std::_Exit(drained && ended && RunningTasks() == 0 && TaskContext().Done() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(IdleDeathTest, GtkThreadIsAssertedInTestBuilds) {
  // The threadsafe style starts the test binary afresh for the child instead of carrying on from a
  // fork of a process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        MarkGtkThread();
        std::thread([] { AssertGtkThread("refreshUi"); }).join();
      },
      "refreshUi called off the GTK thread");
}

}  // namespace
}  // namespace quarn::ui
