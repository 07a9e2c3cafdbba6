/*
 * Builds the replaceable functions on the first call and hands every caller that same mutable
 * instance.
 */
#include "config/hooks.hpp"

#include "core/paths.hpp"

namespace quarn::config {

Hooks& GetHooks() {
  static Hooks hooks{
      .executable_path = [] { return core::ExecutablePath(); },
#ifdef QUARN_TESTING
      .bases = DefaultBases(),
#endif
  };
  return hooks;
}

}  // namespace quarn::config
