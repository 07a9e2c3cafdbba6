// The desktop client: the process entry's desktop mode, run from the module the
// executable opens.
#include "app/desktop.hpp"

#include <cstdlib>
#include <memory>

#include <gtkmm/application.h>

#include "config/service_config.hpp"
#include "session/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/window/handlers.hpp"
#include "ui/window/testdump.hpp"
#include "vpn/signal_teardown.hpp"

extern "C" int QuarnDesktopMain(int argc, char** argv) {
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
