#pragma once
// Sentinels of the vpn package.
#include "core/error.hpp"

namespace quarn::vpn {

// "awg-quick" is not on the search path.
inline constexpr quarn::Sentinel kEngineMissing{"awg-quick not found"};
// A configuration text with a PreUp, PostUp, PreDown or PostDown line: the tunnel start
// runs those as root, so no such text is brought up.
inline constexpr quarn::Sentinel kScriptHook{"vpn: config carries a script hook"};
// No trusted Xray helper is installed.
inline constexpr quarn::Sentinel kXrayHelperMissing{"xray helper not installed"};
// A start overtaken by a newer connect or a disconnect; what it brought up is down again.
inline constexpr quarn::Sentinel kConnectCancelled{"vpn: connect cancelled"};
// An engine operation whose machinery is not part of this build yet.
inline constexpr quarn::Sentinel kNotAvailable{"vpn: not available in this build"};

}  // namespace quarn::vpn
