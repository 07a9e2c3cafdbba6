#pragma once
// Replaceable system functions of the kill-switch rules.
#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace quarn::killswitch {

struct Hooks {
  // The addresses of a host name, IPv4 and IPv6 alike, from the system resolver; gives
  // up when `ctx` is done.
  std::function<Result<std::vector<core::IpAddr>>(const Context& ctx, const std::string& host)>
      lookupIP;
};

Hooks& hooks();

// The default of `lookupIP`.
Result<std::vector<core::IpAddr>> systemLookupIP(const Context& ctx, const std::string& host);

}  // namespace quarn::killswitch
