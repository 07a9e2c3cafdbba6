#pragma once
// Sentinels of the Home node (package node).
#include "core/error.hpp"

namespace quarn::node {

// A file or folder of the node's that root must not trust as it is.
inline constexpr Sentinel kUnsafeFile{"node: unsafe file"};

}  // namespace quarn::node
