#pragma once
// Sentinels of the tunnels package.
#include "core/error.hpp"

namespace quarn::tunnels {

// A signed file whose text is no usable tunnel configuration.
inline constexpr quarn::Sentinel kSignedNotConfig{"tunnels: signed file is not a tunnel config"};
// A signed file with a PreUp, PostUp, PreDown or PostDown line.
inline constexpr quarn::Sentinel kSignedScriptHook{"tunnels: signed file carries a script hook"};

// Store operations that find no fitting profile return quarn::kNotFound ("file does not
// exist"), the value a missing file gives.

}  // namespace quarn::tunnels
