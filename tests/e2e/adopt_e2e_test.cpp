// A crash and a new start for real: in the client namespace, under a virtual X screen and a
// private bus, a `quarn` set to connect on launch (kill switch on) brings the tunnel up
// and is killed with SIGKILL; a new window in this process adopts the running tunnel and
// shows it connected without a connect of its own, and quitting leaves no interface, no
// table and no marker behind.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtkmm/application.h>

#include "config/hooks.hpp"
#include "config/settings.hpp"
#include "core/files.hpp"
#include "e2e/harness.hpp"
#include "e2e/window_child.hpp"
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "kit/kit.hpp"
#include "session/store.hpp"
#include "tunnels/store.hpp"
#include "ui/window/connect.hpp"
#include "ui/window/handlers.hpp"
#include "vpn/killswitch.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChild = "QUARN_E2E_ADOPT_CHILD";

bool interfaceExists() { return core::Exists("/sys/class/net/quarn"); }

pid_t spawn(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

// The window's half, run under run-xvfb.sh. Returns the number of failed checks.
int adoptRoad() {
  ChildChecks check;
  testkit::TempHome home;
  config::GetHooks().bases.production.api = "https://" + Get().serverTunnel + "/api/";

  tunnels::SavedTunnel t;
  t.ID = "imp:harness";
  t.Label = "harness";
  t.Conf = ClientConf();
  t.Source = std::string(tunnels::kSourceImport);
  t.Imported = true;
  std::filesystem::create_directories(home.ConfigDir() + "/quarn");
  std::ofstream(home.ConfigDir() + "/quarn/tunnels.json") << tunnels::EncodeList({t});
  check(config::UpdateSettings([&](config::Settings& s) {
          s.ConnectOnLaunch = true;
          s.KillSwitch[t.ID] = true;
        }).has_value(),
        "settings written");

  // The earlier run: the program itself, up by connect on launch, then killed.
  pid_t first = spawn({testkit::QuarnBinary()});
  const bool up = testkit::Eventually(
      [] { return interfaceExists() && SecondsSinceHandshake("quarn").has_value(); }, 90s);
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  if (!check(up, "the first quarn brought the tunnel up")) return check.failed;
  check(interfaceExists(), "the tunnel outlived its program");

  auto sess = std::make_shared<session::Store>(session::Open());
  auto app = Gtk::Application::create("com.quarn.app.adopt", Gio::Application::Flags::NON_UNIQUE);
  app->register_application();
  ui::ConnectWindow& w = ui::Launch(app, config::Config{}, sess);
  ui::ConnectWindowProbe p{w};
  const bool shown = testkit::runUntil(
      [&] {
        return p.connect()->has_css_class("quarn-connected") &&
               p.engine().State() == vpn::Connected;
      },
      60s);
  if (check(shown, "the new window shows the adopted tunnel connected")) {
    check(p.serverCard()->label().get_text().raw() == "harness",
          "shown: " + p.serverCard()->label().get_text().raw());
    check(p.connTunnel() && p.connTunnel()->ID == t.ID, "the running profile is the saved one");
    testkit::Screenshot(w, "e2e-adopted");
  }
  testkit::drainMainLoop();

  ui::Shutdown();
  testkit::drainMainLoop();
  check(!interfaceExists(), "no interface left");
  check(Run({"nft", "list", "table", "inet", "quarn"}) != 0, "no table left");
  check(!core::Exists(vpn::blockMarkerPath()), "no block marker left");
  return check.failed;
}

TEST(AdoptE2E, KilledQuarnsTunnelIsAdoptedAndGoesAtQuit) {
  std::string why;
  if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
  if (std::getenv(kChild) != nullptr) {
    EXPECT_EQ(adoptRoad(), 0);
    return;
  }
  RunWindowChild("AdoptE2E.*", std::string(kChild) + "=1", 270s);
}

}  // namespace
}  // namespace quarn::e2e
