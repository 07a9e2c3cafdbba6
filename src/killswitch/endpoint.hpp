#pragma once
// The destinations outside the tunnel that the kill switch lets through: found in a
// profile text, resolved to addresses, and carried to the privileged helper as words.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/netaddr.hpp"

namespace quarn::killswitch {

inline constexpr size_t kMaxEndpoints = 16;

struct Endpoint {
  core::IpAddr Addr;  // never an IPv4-mapped IPv6 address
  uint16_t Port = 0;
  bool TCP = false;  // false: UDP

  // "198.51.100.7:51820", "[2001:db8::5]:443/tcp".
  std::string String() const;
  // "51820", "443/tcp".
  std::string portArg() const;
  bool operator==(const Endpoint&) const = default;
};

// Whether the profile runs under the kill switch: the setting is on and the profile is
// no organisation gateway profile.
bool Applies(bool kill_switch, std::string_view text);

// The Endpoint values of the text, trimmed, without empty ones and repeats, in order.
std::vector<std::string> EndpointHostPorts(std::string_view text);

// The endpoints of the profile: literal addresses as they are, host names through the
// replaceable look-up (bounded by `ctx`). At most 16; UDP.
Result<std::vector<Endpoint>> ResolveEndpoints(const Context& ctx, std::string_view text);

// A host-name Endpoint value and the endpoint it stands for behind the block.
struct NamedEndpoint {
  std::string value;  // "vpn.example:51820", as the profile has it
  Endpoint endpoint;  // the first of its addresses that the block lets through
};
struct Resolution {
  std::vector<Endpoint> endpoints;  // as ResolveEndpoints gives them
  std::vector<NamedEndpoint> names;
};
// ResolveEndpoints, keeping what each host name was resolved to.
Result<Resolution> ResolveProfile(const Context& ctx, std::string_view text);
// The profile with each resolved host-name Endpoint value replaced by its endpoint's
// text form ("198.51.100.7:51820", "[2001:db8::5]:51820"), so that the tunnel reaches
// exactly what the block lets through and never resolves the name again.
std::string WithResolvedEndpoints(std::string_view text, const Resolution& r);

// A decimal number from 1 to 65535 and nothing else.
Result<uint16_t> ParsePort(std::string_view text);

// The helper's words: "on", then address and port word of each endpoint.
std::vector<std::string> Args(const std::vector<Endpoint>& endpoints);
// Reads back the words that follow "on".
Result<std::vector<Endpoint>> ParseArgs(const std::vector<std::string>& words);

}  // namespace quarn::killswitch
