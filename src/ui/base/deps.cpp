/*
 * Supplies the process-wide dependencies and the timers built on them. Once and After are both
 * made from Every, so a replacement timer class has to implement only that one method.
 */
#include "ui/base/deps.hpp"

#include <utility>

#include <glibmm/main.h>

#include "vpn/tunnel.hpp"

namespace quarn::ui {
namespace {

class GlibTimeouts : public Timers {
 public:
  sigc::connection Every(std::function<bool()> tick, unsigned ms) override {
    return Glib::signal_timeout().connect(sigc::slot<bool()>(std::move(tick)), ms);
  }
  sigc::connection EverySeconds(std::function<bool()> tick, unsigned s) override {
    return Glib::signal_timeout().connect_seconds(sigc::slot<bool()>(std::move(tick)), s);
  }
};

}  // namespace

sigc::connection Timers::EverySeconds(std::function<bool()> tick, unsigned s) {
  // Seconds become milliseconds here, so 2 turns into Every with 2000; GlibTimeouts overrides this
  // to use GLib's own seconds timer.
  return Every(std::move(tick), s * 1000);
}

sigc::connection Timers::Once(std::function<void()> fn, unsigned ms) {
  return Every(
      [fn = std::move(fn)] {
        fn();
        // Returning false ends the repeating timer after its first tick.
        return false;
      },
      ms);
}

sigc::connection Timers::After(std::chrono::milliseconds delay, Liveness alive,
                               std::function<void()> fn) {
  return Once(
      [alive = std::move(alive), fn = std::move(fn)] {
        // The lock is taken when the timer fires, not when it is set, and keeps the token's object
        // alive while fn runs.
        if (auto keep = alive.lock()) fn();
      },
      static_cast<unsigned>(delay.count()));
}

std::shared_ptr<Timers> GlibTimers() {
  static auto timers = std::make_shared<GlibTimeouts>();
  return timers;
}

Deps& GetDeps() {
  static Deps deps{[](std::function<void(vpn::State)> on_change) -> std::shared_ptr<vpn::Engine> {
                     return vpn::NewManager(std::move(on_change));
                   },
                   ""};
  return deps;
}

Timers& WindowTimers() { return *GetDeps().timers; }

}  // namespace quarn::ui
