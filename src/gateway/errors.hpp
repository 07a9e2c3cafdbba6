#pragma once
// Sentinels of the gateway package. Portal failures are not sentinels: they are
// CallError records (gateway/portal.hpp), decided by their codes.
#include "core/error.hpp"

namespace quarn::gateway {}  // namespace quarn::gateway
