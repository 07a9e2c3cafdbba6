#pragma once
// Helpers of the server and profile endpoints, and the exit address.
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::api {

enum class MoveErrorKind {
  MoveOK = 0,
  MoveNotOffered = 1,
  MoveRateLimited = 2,
  MoveNoTarget = 3,
  MoveFailed = 4,
};
// How a failed move reaches the screens.
MoveErrorKind ClassifyMoveError(const quarn::Error& err);
template <class T>
MoveErrorKind ClassifyMoveError(const Result<T>& r) {
  return r ? MoveErrorKind::MoveOK : ClassifyMoveError(r.error());
}

// Whether the configuration's AllowedIPs include the IPv4 default route.
bool RoutesAllTraffic(std::string_view conf);

// The public address as the service sees it ("public/my-ip", no token, no device id,
// a fresh 10 s client); "" on any failure. Blocking.
std::string ExitIP(const Context& ctx, std::string_view api_base);
std::string ParseExitIP(std::string_view body);
bool IsIPAddress(std::string_view text);

}  // namespace quarn::api
