#pragma once
// The window-test harness. Each test runs in a process of its own under Xvfb and a private
// session bus (gui_main.cpp starts them), in a sandbox: a temporary home with HOME, every
// XDG variable and TMPDIR in it, the fake machine, recording stand-ins of xdg-open and
// pkexec first on PATH, the fake service behind both environments, and a fake engine.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtkmm/application.h>
#include <gtkmm/button.h>
#include <gtkmm/label.h>
#include <gtkmm/widget.h>

#include "config/download.hpp"
#include "config/environment.hpp"
#include "core/clock.hpp"
#include "fakes/portal/fake_portal.hpp"
#include "fakes/service/fake_service.hpp"
#include "gui/fake_engine.hpp"
#include "kit/http.hpp"
#include "kit/sandbox.hpp"
#include "tunnels/store.hpp"
#include "ui/base/deps.hpp"

namespace quarn::testkit {

// Holds fake answers back: a handler Waits until the test Opens it. The limit (a minute)
// only guards against a hang; a handler still held then fails the test, as its answer
// would come in an order the test did not choose. Copies share one latch, as Gate's do:
// a handler the fixture's service may call after the test's body captures it by value.
// Any thread.
class Latch {
 public:
  void Open() const { gate_.Open(); }
  // Blocks until opened; whether it was before the limit.
  bool Wait() const;
  // How many callers are waiting, or have waited, so far.
  int Arrived() const { return gate_.Arrived(); }

 private:
  Gate gate_;
};

// Holds the in-use check before a start until `held` opens, then answers "not in use".
void HoldInUseCheck(fakes::FakeService& service, const Latch& held);

// Iterates the default main context until `done` holds; false after `limit`, which only
// guards against a hang.
bool runUntil(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::seconds(30));
// Runs what is pending in the default main context, without waiting.
void drainMainLoop();
// Iterates the default main context until no task of the window runs and nothing is left
// to run: what the window's workers had to answer has been applied. False after `limit`,
// as long as a task still runs (one a fake holds, or one that outlives its answer).
bool settle(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Virtual time for the window's timers: while it lives, each timer the window sets runs
// only when Advance moves time past it, and the window's clock is `Clock`. Made before
// the window. GTK thread.
class VirtualTime {
 public:
  explicit VirtualTime(
      std::shared_ptr<core::ManualClock> clock = std::make_shared<core::ManualClock>());
  ~VirtualTime();
  VirtualTime(const VirtualTime&) = delete;
  VirtualTime& operator=(const VirtualTime&) = delete;
  // Moves time on by `d`: each timer due on the way runs at its time, in order, followed
  // by what it posted to the main loop.
  void Advance(std::chrono::milliseconds d);
  // Iterates the main loop and moves time on by `step` whenever nothing is left to run,
  // until `done` holds; false after `limit` of real time, which only guards against a hang.
  bool AdvanceUntil(const std::function<bool()>& done,
                    std::chrono::milliseconds step = std::chrono::milliseconds(100),
                    std::chrono::milliseconds limit = std::chrono::seconds(30));
  // How many timers are set.
  size_t Pending() const;
  core::ManualClock& Clock() { return *clock_; }

 private:
  class Timers;
  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<Timers> timers_;
  std::shared_ptr<ui::Timers> oldTimers_;
  std::shared_ptr<core::Clock> oldClock_;
};

// Every widget under `root` (itself included), depth first.
std::vector<Gtk::Widget*> Descendants(Gtk::Widget& root);
// The first label under `root` whose text is `text`, or nullptr.
Gtk::Label* FindLabel(Gtk::Widget& root, const std::string& text);
// The label in any visible top-level window (a message window of its own, say).
Gtk::Label* FindLabelInWindows(const std::string& text);
// The first button under `root` whose label (or child label) is `text`, or nullptr.
Gtk::Button* FindButton(Gtk::Widget& root, const std::string& text);
// The texts of the visible labels under `root`, in tree order.
std::vector<std::string> VisibleTexts(Gtk::Widget& root);
// Whether `w` and every ancestor are visible.
bool Shown(const Gtk::Widget& w);

// Emits "clicked" on a button (fails the test on nullptr).
void Click(Gtk::Button* b);
// Emits "pressed" on the first click gesture of `w`.
void PressGesture(Gtk::Widget& w, int n_press = 1);
// Emits "key-pressed" with `keyval` on the first key controller of `w`; whether handled.
bool PressKey(Gtk::Widget& w, unsigned keyval);

// Waits until `w` is mapped and has drawn, then writes it as PNG to the build folder's
// "ui-shots" folder under `name` + ".png"; returns the path.
std::string Screenshot(Gtk::Widget& w, const std::string& name);
// Writes `text` beside the screenshots as `name` (a dump a person reads); returns the path.
std::string WriteShotText(const std::string& name, const std::string& text);

// An imported profile with a test key pair, its endpoint at `host`:51820.
tunnels::SavedTunnel ImportedProfile(const std::string& id, const std::string& label,
                                     const std::string& host = "vpn.example.net");

// A download site on loopback offering release 9.0.0, the update check's base while it
// lives.
struct NewerReleaseSite {
  NewerReleaseSite();
  FakeHttpServer site;
  config::ScopedDownloadBase base;
};

class GuiTest : public ::testing::Test {
 protected:
  GuiTest();
  ~GuiTest() override;
  // Lets the fake engines' held calls go, then cancels the background tasks the test left
  // and waits for them, before the fixture's own stand-ins and hooks go under a task
  // still using them.
  void TearDown() override;

  Glib::RefPtr<Gtk::Application>& App() { return app_; }
  TempHome& Home() { return box_.Home(); }
  vpn::FakeMachine& Machine() { return box_.Machine(); }
  fakes::FakeService& Service() { return service_; }
  // A gateway portal on loopback for the profiles a test gives a portal comment.
  FakePortal& Portal() { return portal_; }
  // The engines the window made, in order; kept past the window's end.
  const std::vector<std::shared_ptr<FakeEngine>>& Engines() const { return *engines_; }
  // The arguments of each call of a stand-in ("xdg-open", "pkexec"), one line per call.
  std::vector<std::string> CallsOf(const std::string& tool) const;
  // Writes the profile list the window's store reads.
  void SaveProfiles(const std::vector<tunnels::SavedTunnel>& list);

 private:
  Sandbox box_;
  ScopedEnv env_;
  Glib::RefPtr<Gtk::Application> app_;  // before the fakes: see startApp
  fakes::FakeService service_;
  FakePortal portal_;
  config::BaseTable oldBases_;
  std::shared_ptr<std::vector<std::shared_ptr<FakeEngine>>> engines_;
  std::string bin_;
};

}  // namespace quarn::testkit
