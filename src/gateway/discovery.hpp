#pragma once
// Recognising an organisation gateway profile and finding its portal from the profile
// text alone. A portal is accepted only at a private IPv4 address that the tunnel itself
// carries and that is not this computer's own tunnel address, so portal traffic never
// leaves the tunnel. Pure functions.
#include <optional>
#include <string>
#include <string_view>

namespace quarn::gateway {

struct Portal {
  std::string Host;       // dotted IPv4, no leading zeros
  int Port = 0;           // 1 to 65535
  bool Declared = false;  // named by the "quarn-portal:" comment, not taken from DNS

  // "host:port".
  std::string HostPort() const;
  // "http://host:port/".
  std::string URL() const;
  bool operator==(const Portal&) const = default;
};

// The profile carries a "quarn-gateway:" comment with a value.
bool IsGatewayProfile(std::string_view text);
// The portal of a gateway profile: its "quarn-portal:" comment, else the first DNS server
// inside the tunnel (port 8090).
std::optional<Portal> ResolvePortal(std::string_view text);
// The value of the first comment line beginning (after "#" and blanks) with `key`,
// compared without regard to case; an empty value ends the search with nothing.
std::optional<std::string> commentValue(std::string_view text, std::string_view key);

}  // namespace quarn::gateway
