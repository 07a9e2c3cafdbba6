/*
 * Queries are appended in wire order: header, length-prefixed labels, a zero byte, then type and
 * class. The readers check for the 12 header bytes before indexing and look no further. Nothing is
 * kept between calls.
 */
#include "vpn/dnswire.hpp"

namespace quarn::vpn {
namespace {

constexpr size_t kHeader = 12;

// DNS numbers travel high byte first.
void put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

uint16_t get16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}

void header(std::vector<uint8_t>& out, uint16_t id, uint16_t flags) {
  put16(out, id);
  put16(out, flags);
  put16(out, 1);  // one question
  put16(out, 0);
  put16(out, 0);
  put16(out, 0);
}

// The length must stay at 63 or less: in DNS the top two bits of this byte mark a compression
// pointer.
void label(std::vector<uint8_t>& out, std::string_view l) {
  out.push_back(static_cast<uint8_t>(l.size()));
  out.insert(out.end(), l.begin(), l.end());
}

}  // namespace

std::vector<uint8_t> dnsQuery(uint16_t id) {
  std::vector<uint8_t> q;
  // 12 header bytes, 8 for "version", 5 for "bind", 1 for the end of the name and 4 for type and
  // class.
  q.reserve(30);
  header(q, id, 0x0000);
  label(q, "version");
  label(q, "bind");
  q.push_back(0);
  put16(q, 16);  // TXT
  put16(q, 3);   // CHAOS
  return q;
}

Result<std::vector<uint8_t>> dnsAQuery(uint16_t id, std::string_view host) {
  // Only one dot goes, so "a.." still ends in an empty label and is refused below.
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return Failf("dns: bad name \"{}\"", host);
  std::vector<uint8_t> q;
  // 0x0100 is the recursion-desired bit.
  header(q, id, 0x0100);
  std::string_view rest = host;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view l = rest.substr(0, dot);
    if (l.empty() || l.size() > 63) return Failf("dns: bad name \"{}\"", host);
    label(q, l);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  q.push_back(0);
  put16(q, 1);  // A
  put16(q, 1);  // IN
  return q;
}

bool isDNSReplyTo(std::span<const uint8_t> datagram, uint16_t id) {
  return datagram.size() >= kHeader && get16(datagram, 0) == id && (datagram[2] & 0x80) != 0;
}

std::optional<DnsHeader> parseDnsHeader(std::span<const uint8_t> datagram) {
  if (datagram.size() < kHeader) return std::nullopt;
  DnsHeader h;
  h.id = get16(datagram, 0);
  h.reply = (datagram[2] & 0x80) != 0;
  h.rcode = datagram[3] & 0x0f;
  h.answers = get16(datagram, 6);
  return h;
}

}  // namespace quarn::vpn
