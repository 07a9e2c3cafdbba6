#pragma once
// What the window benchmark's two children share: the first frame told on standard
// output, and a main loop that hides the window on SIGUSR1 and ends on SIGTERM.
#include <glib-unix.h>
#include <signal.h>

#include <chrono>
#include <cstdio>

#include <gdkmm/frameclock.h>
#include <gtkmm/window.h>

namespace quarn::bench {

// Prints "frame <monotonic ns> <width> <height>" once `w` has painted its first frame;
// with `quit`, the process ends right after.
inline void TellFirstFrame(Gtk::Window& w, bool quit) {
  struct Once {
    Gtk::Window* w;
    bool quit;
    bool told = false;
  };
  auto* once = new Once{&w, quit};  // lives as long as the process
  auto attach = [once] {
    auto clock = once->w->get_frame_clock();
    if (!clock) return;
    g_signal_connect(clock->gobj(), "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer p) {
                       auto* o = static_cast<Once*>(p);
                       if (o->told) return;
                       o->told = true;
                       auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count();
                       std::printf("frame %lld %d %d\n", static_cast<long long>(ns),
                                   o->w->get_width(), o->w->get_height());
                       std::fflush(stdout);
                       if (o->quit) std::_Exit(0);
                     }),
                     once);
  };
  if (w.get_realized()) {
    attach();
  } else {
    w.signal_realize().connect(attach);
  }
}

// Iterates the default main context until SIGTERM; SIGUSR1 hides `w`.
inline void RunUntilTerm(Gtk::Window& w) {
  static bool done = false;
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer) -> gboolean {
        done = true;
        return G_SOURCE_REMOVE;
      },
      nullptr);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer p) -> gboolean {
        static_cast<Gtk::Window*>(p)->set_visible(false);
        std::printf("hidden\n");
        std::fflush(stdout);
        return G_SOURCE_CONTINUE;
      },
      &w);
  while (!done) g_main_context_iteration(nullptr, TRUE);
}

}  // namespace quarn::bench
