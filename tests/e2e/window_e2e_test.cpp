// The main road for real: in the client namespace, under a virtual X screen and a private
// bus, `quarn <file>` hands a signed profile to the running window, the window imports
// and selects it, Connect brings the tunnel up through the real engine and the stand-ins,
// the echo server sees the tunnel address, and a second press takes it all down again.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtkmm/application.h>

#include "config/hooks.hpp"
#include "configsig/keys.hpp"
#include "e2e/harness.hpp"
#include "e2e/window_child.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "kit/kit.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChild = "QUARN_E2E_WINDOW_CHILD";

bool interfaceExists() { return Run({"ip", "link", "show", "dev", "quarn"}) == 0; }

// The window's half, run under run-xvfb.sh. Returns the number of failed checks.
int windowRoad() {
  ChildChecks check;
  testkit::TempHome home;
  configsig::ScopedKeyTableForTesting keys(testsigner::TestKeys());
  config::GetHooks().bases.production.api = "https://" + Get().serverTunnel + "/api/";

  const std::string path = home.Root() + "/harness.quarn";
  std::ofstream(path) << *testsigner::SignV1(ClientConf());

  // This process holds the application's id on the private bus, so the real program
  // given the file is its remote and hands the file over through "open".
  auto sess = std::make_shared<session::Store>(session::Open());
  auto app = Gtk::Application::create("com.quarn.app", Gio::Application::Flags::HANDLES_OPEN);
  app->signal_activate().connect([app, sess] { ui::Activate(app, config::Config{}, sess); });
  app->signal_open().connect(
      [app, sess](const Gio::Application::type_vec_files& files, const Glib::ustring&) {
        ui::OpenConfigFiles(app, config::Config{}, sess, files);
      });
  if (!check(app->register_application() && !app->is_remote(), "primary instance")) {
    return check.failed;
  }
  testkit::CommandResult remote;
  std::thread given([&] { remote = testkit::RunCommand({testkit::QuarnBinary(), path}, 60s); });

  auto imported = [] {
    ui::ConnectWindow* w = ui::liveWindow();
    return w != nullptr && !ui::ConnectWindowProbe{*w}.store().List().empty();
  };
  const bool got = testkit::runUntil(imported, 60s);
  given.join();
  check(remote.exit_code == 0,
        "quarn <file> exit " + std::to_string(remote.exit_code) + ": " + remote.out + remote.err);
  if (!check(got, "the window imported the file")) return check.failed;

  ui::ConnectWindow& w = *ui::liveWindow();
  ui::ConnectWindowProbe p{w};
  check(p.serverCard()->label().get_text().raw() == "harness",
        "selected: " + p.serverCard()->label().get_text().raw());
  check(p.connect()->has_css_class("quarn-disconnected"), "idle before the press");

  testkit::Click(p.connect());
  const bool up =
      testkit::runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }, 60s);
  if (check(up, "the screen shows the tunnel connected")) {
    check(p.engine().State() == vpn::Connected, "engine connected");
    check(p.connectLbl()->get_text().raw() == w.tr().T("conn.disconnect"), "button label");
    auto seen = TcpRead(Get().serverTunnel, Get().echoTcpPort, kGetsThrough);
    check(seen == Get().clientTunnel, "echo server saw " + seen.value_or("nothing"));
    testkit::Screenshot(w, "e2e-connected");
  }

  testkit::Click(p.connect());
  const bool down = testkit::runUntil(
      [&] {
        return p.connect()->has_css_class("quarn-disconnected") &&
               p.engine().State() == vpn::Disconnected;
      },
      60s);
  check(down, "the screen is back to disconnected");
  check(!interfaceExists(), "no interface left");
  ui::DropWindows();
  testkit::drainMainLoop();
  return check.failed;
}

TEST(WindowE2E, ImportedProfileConnectsAndDisconnectsFromTheWindow) {
  std::string why;
  if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
  if (std::getenv(kChild) != nullptr) {
    EXPECT_EQ(windowRoad(), 0);
    return;
  }
  RunWindowChild("WindowE2E.*", std::string(kChild) + "=1", 240s);
}

}  // namespace
}  // namespace quarn::e2e
