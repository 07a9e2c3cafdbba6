#pragma once
// Taking down whatever tunnel of this client runs, without an engine.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "vpn/hooks.hpp"

namespace quarn::vpn {

// Tears down whatever runs, Xray or AmneziaWG, and a marked kill-switch block. Touches
// no `Manager` and takes no engine lock (the signal task and the shutdown call it).
// The first error: the teardown's, else the block removal's.
Status TearDownNow(const System& s = *CurrentSystem());
// The running text as the profile had it: without the hook lines the engine adds.
std::string RunningConf(std::string_view conf);

}  // namespace quarn::vpn
