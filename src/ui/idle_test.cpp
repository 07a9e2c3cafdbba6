// The way back to the GTK thread: posted work runs on the thread that iterates the main
// context, and a result for an owner that is gone is dropped.
#include "ui/idle.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "kit/kit.hpp"

namespace quarn::ui {
namespace {

// The iteration doesn't block when nothing is pending, so Eventually() gets control back and can
// give up.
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
  // The thread has been joined, so the work is already posted, yet it must not have run on the
  // posting thread.
  EXPECT_EQ(ranOn, std::thread::id{}) << "it must wait for the main loop";
  ASSERT_TRUE(iterateUntil([&] { return ranOn != std::thread::id{}; }));
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(Idle, StaleOwnerDropsTheResult) {
  MarkGtkThread();
  bool ran = false, control = false;
  Lifeline keep;
  {
    // Destroyed at the end of this block, after its work was queued but before the loop has run.
    Lifeline gone;
    std::thread([&, token = gone.Token()] { PostIdle(token, [&] { ran = true; }); }).join();
  }
  Lifeline renewed;
  std::thread([&, token = renewed.Token()] { PostIdle(token, [&] { ran = true; }); }).join();
  // The owner lives on, but the token handed out earlier is now stale.
  renewed.Renew();
  // Posted after the two stale ones. Waiting for it proves that the loop did run, as otherwise ran
  // could be false merely because nothing had been handled yet.
  PostIdle(keep.Token(), [&] { control = true; });
  ASSERT_TRUE(iterateUntil([&] { return control; }));
  EXPECT_FALSE(ran);
}

TEST(Idle, RunTaskHandsTheResultBackOnTheGtkThread) {
  MarkGtkThread();
  Lifeline life;
  // Atomic because the worker writes it and the test thread reads it.
  std::atomic<std::thread::id> workedOn{};
  std::optional<Result<int>> got;
  std::thread::id doneOn;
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

TEST(IdleDeathTest, GtkThreadIsAssertedInTestBuilds) {
  // Runs the death test in a freshly executed process, since a plain fork is unreliable once
  // threads have been started.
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
