// The window's timers: the application's GLib form and the tests' virtual time keep the
// same promises.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "gui/harness.hpp"
#include "ui/base/deps.hpp"
#include "ui/base/idle.hpp"

namespace quarn::ui {
namespace {

using namespace std::chrono_literals;

// What each form must do: a repeating timer runs until it says stop or its connection is
// cut, and a one-shot whose owner went never runs.
void keepsItsPromises(Timers& timers, const std::function<bool(std::function<bool()>)>& waitFor) {
  int ticks = 0;
  sigc::connection every = timers.Every([&] { return ++ticks < 3; }, 10);
  int cut = 0;
  sigc::connection stopped = timers.Every([&] { return ++cut > 0; }, 10);
  stopped.disconnect();
  bool ran = false;
  bool gone = false;
  auto owner = std::make_shared<int>(0);
  timers.After(20ms, owner, [&] { ran = true; });
  auto lost = std::make_shared<int>(0);
  timers.After(20ms, lost, [&] { gone = true; });
  lost.reset();
  ASSERT_TRUE(waitFor([&] { return ticks >= 3 && ran; }));
  testkit::drainMainLoop();
  EXPECT_EQ(ticks, 3) << "a tick that said stop ran again";
  EXPECT_FALSE(every.connected());
  EXPECT_EQ(cut, 0) << "a cut timer ran";
  EXPECT_TRUE(ran);
  EXPECT_FALSE(gone) << "a timer ran for an owner that went";
}

TEST(Timers, GlibTimeoutsKeepTheirPromises) {
  keepsItsPromises(*GlibTimers(),
                   [](const std::function<bool()>& done) { return testkit::runUntil(done); });
}

TEST(Timers, VirtualTimeKeepsTheSamePromises) {
  testkit::VirtualTime time;
  keepsItsPromises(WindowTimers(), [&](const std::function<bool()>& done) {
    return time.AdvanceUntil(done, 10ms);
  });
  EXPECT_EQ(time.Pending(), 0u);
}

// Timers run in the order they fall due, each seeing the clock at its own time, and one
// set by a tick runs within the same advance when it falls due inside it.
TEST(Timers, VirtualTimeRunsEachTimerAtItsTime) {
  testkit::VirtualTime time;
  const auto start = GetDeps().clock->Monotonic();
  std::vector<std::pair<int, std::chrono::milliseconds>> seen;
  auto at = [&](int id) {
    seen.emplace_back(id, std::chrono::duration_cast<std::chrono::milliseconds>(
                              GetDeps().clock->Monotonic() - start));
  };
  WindowTimers().Once([&] { at(3); }, 300);
  WindowTimers().Once(
      [&] {
        at(1);
        WindowTimers().Once([&] { at(2); }, 150);
      },
      100);
  WindowTimers().Once([&] { at(4); }, 900);
  time.Advance(500ms);
  const std::vector<std::pair<int, std::chrono::milliseconds>> want = {
      {1, 100ms}, {2, 250ms}, {3, 300ms}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(time.Pending(), 1u) << "the timer due at 900 ms";
}

}  // namespace
}  // namespace quarn::ui
