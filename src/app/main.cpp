// The one executable: the Home node when the first argument is "node", else the
// desktop client as a GTK application.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtkmm/application.h>

#include "config/service_config.hpp"
#include "core/threads.hpp"
#include "node/node.hpp"
#include "session/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/window/handlers.hpp"
#include "ui/window/testdump.hpp"
#include "vpn/signal_teardown.hpp"

int main(int argc, char** argv) {
  // Nothing may run before this test: node mode reads its own settings and never
  // touches GTK.
  if (argc > 1 && std::string_view(argv[1]) == "node") {
    // The node's tasks have this long to end before the process does without them.
    constexpr auto kNodeEndLimit = std::chrono::seconds(5);
    quarn::core::EndProcess(quarn::node::Main(std::vector<std::string>(argv + 2, argv + argc)),
                            kNodeEndLimit);
  }

  // The signals must stay blocked in every thread GTK starts, so that only the
  // teardown task installed below receives them.
  quarn::vpn::BlockTeardownSignals();
  // This thread runs the main loop: the one that owns the window and its state.
  quarn::ui::MarkGtkThread();

  const quarn::config::Config settings = quarn::config::Load();
  auto store = std::make_shared<quarn::session::Store>(quarn::session::Open());

  auto app = Gtk::Application::create("com.quarn.app", Gio::Application::Flags::HANDLES_OPEN);
  app->property_register_session() = true;

  // The handlers hold the application for the life of the process.
  app->signal_activate().connect(
      [app, settings, store] { quarn::ui::Activate(app, settings, store); });
  app->signal_shutdown().connect([] { quarn::ui::Shutdown(); });
  quarn::ui::InstallSignalTeardown(app);
  app->signal_open().connect([app, settings, store](const Gio::Application::type_vec_files& files,
                                                    const Glib::ustring& /*hint*/) {
    quarn::ui::OpenConfigFiles(app, settings, store, files);
  });

#ifdef QUARN_TESTING
  if (const char* dump = std::getenv("QUARN_TEST_WINDOW_TEXTS")) {
    quarn::ui::DumpWindowTextsWhenShown(dump);
  }
#endif
  quarn::ui::EndProcess(app->run(argc, argv));
}
