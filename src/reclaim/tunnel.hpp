#pragma once
// Reclaim switches the live tunnel through the interface card activation uses too.
#include "gateway/tunnel.hpp"

namespace quarn::reclaim {

using Tunnel = gateway::Tunnel;

}  // namespace quarn::reclaim
