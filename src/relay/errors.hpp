/*
 * Fixed error values that callers test with Is, as the shim does with kBatchUnsupported to fall
 * back from batched calls to one datagram per syscall.
 */
#pragma once
// Sentinels of the relay protocol (package relay).
#include "core/error.hpp"

namespace quarn::relay {

inline constexpr Sentinel kShortEnvelope{"relay: short envelope"};
inline constexpr Sentinel kUnknownVersion{"relay: unknown envelope version"};
inline constexpr Sentinel kUnknownKind{"relay: unknown envelope kind"};
inline constexpr Sentinel kNonZeroFlags{"relay: non-zero flags in v1"};
inline constexpr Sentinel kTicketMalformed{"ticket: malformed"};
inline constexpr Sentinel kBatchUnsupported{"relay: batched UDP I/O not supported"};

}  // namespace quarn::relay
