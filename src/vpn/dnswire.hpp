#pragma once
// One-question DNS messages for the probes, built and read by hand: the probes own their
// socket, their retries and their source check, which a resolver library would hide.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quarn::vpn {

// The in-tunnel query: CHAOS-class TXT for "version.bind", recursion not desired.
// Always 30 bytes.
std::vector<uint8_t> dnsQuery(uint16_t id);

// An address (A, class IN) query for `host` with recursion desired. One trailing "." is
// dropped; an empty label, a label over 63 bytes or a name over 253 bytes is refused.
Result<std::vector<uint8_t>> dnsAQuery(uint16_t id, std::string_view host);

// Whether `datagram` is a reply to `id`: at least a header, the id, the reply bit set.
// The response code and the records are not looked at.
bool isDNSReplyTo(std::span<const uint8_t> datagram, uint16_t id);

// The header of a reply, for callers that want more than "a reply came".
struct DnsHeader {
  uint16_t id = 0;
  bool reply = false;
  int rcode = 0;  // 0 no error, 3 no such name, 5 refused, ...
  uint16_t answers = 0;
};
std::optional<DnsHeader> parseDnsHeader(std::span<const uint8_t> datagram);

inline constexpr int kRcodeRefused = 5;

}  // namespace quarn::vpn
