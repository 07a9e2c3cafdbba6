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
#include "gui/harness.hpp"
#include "gui/probe.hpp"
#include "kit/kit.hpp"
#include "session/store.hpp"
#include "testsigner/signer.hpp"
#include "ui/connect.hpp"
#include "ui/handlers.hpp"

namespace quarn::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChild = "QUARN_E2E_WINDOW_CHILD";
// The engine's default probe dials the production API host at 443; here that host is the
// server's tunnel address, where a second echo server listens.
constexpr int kApiPort = 443;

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
  check(p.serverLbl()->get_text().raw() == "harness",
        "selected: " + p.serverLbl()->get_text().raw());
  check(p.connect()->has_css_class("quarn-disconnected"), "idle before the press");

  testkit::Click(p.connect());
  const bool up =
      testkit::runUntil([&] { return p.connect()->has_css_class("quarn-connected"); }, 60s);
  if (check(up, "the screen shows the tunnel connected")) {
    check(p.engine().State() == vpn::Connected, "engine connected");
    check(p.connectLbl()->get_text().raw() == w.tr().T("conn.disconnect"), "button label");
    auto seen = TcpRead(Get().serverTunnel, Get().echoTcpPort);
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

// A second echo server at the production API port, in the server namespace.
pid_t startApiListener() {
  pid_t pid = fork();
  if (pid == 0) {
    const std::string port = std::to_string(kApiPort);
    execlp("ip", "ip", "netns", "exec", Get().serverNs.c_str(), QUARN_E2E_ECHO, "--tcp",
           port.c_str(), "--http", "8443", static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

TEST(WindowE2E, ImportedProfileConnectsAndDisconnectsFromTheWindow) {
  std::string why;
  if (!Inside(&why)) GTEST_SKIP() << "e2e: " << why;
  if (std::getenv(kChild) != nullptr) {
    EXPECT_EQ(windowRoad(), 0);
    return;
  }
  ASSERT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
  pid_t api = startApiListener();
  ASSERT_GT(api, 0);
  const bool listening = testkit::Eventually(
      [] {
        return RunInServer({"sh", "-c", "ss -lnt | grep -q ':443 '"}) == 0;
      },
      10s);
  testkit::CommandResult r;
  if (listening) {
    char self[4096] = {};
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    r = testkit::RunCommand({QUARN_GUI_XVFB, std::string(self, static_cast<size_t>(n)),
                             "--gtest_filter=WindowE2E.*", "--gtest_brief=1"},
                            240s, "",
                            {std::string(kChild) + "=1", "GSK_RENDERER=cairo", "GDK_BACKEND=x11",
                             "GTK_A11Y=none", "NO_AT_BRIDGE=1", "LANG=C.UTF-8"});
  }
  kill(api, SIGTERM);
  waitpid(api, nullptr, 0);
  ASSERT_TRUE(listening) << "the API listener did not start";
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Leftovers().empty()) << ::testing::PrintToString(Leftovers());
}

}  // namespace
}  // namespace quarn::e2e
