#pragma once
// Card activation switches the live tunnel as reclaim does, through the same interface.
#include "reclaim/tunnel.hpp"

namespace quarn::activation {

using Tunnel = reclaim::Tunnel;

}  // namespace quarn::activation
