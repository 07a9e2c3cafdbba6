// The window benchmark's yardstick: a bare gtkmm window of a given size, nothing in it.
//   bare_window WIDTH HEIGHT [--quit-after-frame]
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtkmm/application.h>
#include <gtkmm/applicationwindow.h>

#include "bench/firstframe.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const bool quit = argc > 3 && std::strcmp(argv[3], "--quit-after-frame") == 0;
  auto app = Gtk::Application::create("com.quarn.bench.bare" + std::to_string(::getpid()),
                                      Gio::Application::Flags::NON_UNIQUE);
  app->register_application();
  Gtk::ApplicationWindow w(app);
  w.set_default_size(std::atoi(argv[1]), std::atoi(argv[2]));
  quarn::bench::TellFirstFrame(w, quit);
  w.present();
  quarn::bench::RunUntilTerm(w);
  return 0;
}
