#pragma once
// Card activation switches the live tunnel as reclaim does, through the same interface.
#include "gateway/tunnel.hpp"

namespace quarn::activation {

using Tunnel = gateway::Tunnel;

}  // namespace quarn::activation
