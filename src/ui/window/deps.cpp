/*
 * The first GetDeps call builds one static Deps, and later calls return that same object by
 * reference.
 */
#include "ui/window/deps.hpp"

#include "vpn/tunnel.hpp"

namespace quarn::ui {

Deps& GetDeps() {
  static Deps deps{[](std::function<void(vpn::State)> on_change) -> std::shared_ptr<vpn::Engine> {
                     return vpn::NewManager(std::move(on_change));
                   },
                   ""};
  return deps;
}

}  // namespace quarn::ui
