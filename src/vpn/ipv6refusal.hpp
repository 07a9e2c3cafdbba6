#pragma once
// A tunnel of all IPv4 that carries no IPv6 would let every IPv6 request out beside it
// (most sites prefer IPv6). The start refuses IPv6 instead, as its last step, and the way
// down takes the refusal away as its first: two hook lines of the runtime profile that
// run the standby helper. They stay in the file for the life of the session, so that an
// automatic restart of the same file refuses again.
#include <string>
#include <string_view>

namespace quarn::vpn {

// The profile's AllowedIPs take the IPv4 default (0.0.0.0/0) and not the IPv6 one.
bool refusesIPv6(std::string_view profile);
// The profile with the two hook lines right after its first "[Interface]" line;
// unchanged when it has no such line or holds them already.
std::string withIPv6Refusal(std::string_view profile);
// The profile without those lines; byte for byte the same when it holds none.
std::string stripIPv6Refusal(std::string_view profile);

}  // namespace quarn::vpn
