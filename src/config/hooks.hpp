#pragma once
// Replaceable system functions of the settings stores.
#include <functional>
#include <string>

#include "config/environment.hpp"
#include "core/error.hpp"

namespace quarn::config {

struct Hooks {
  // Path of the running executable: the last settings candidate and the autostart entry.
  std::function<Result<std::string>()> executable_path;
#ifdef QUARN_TESTING
  // The service bases of both environments; tests point them at loopback fakes.
  BaseTable bases;
#endif
};

Hooks& GetHooks();

}  // namespace quarn::config
