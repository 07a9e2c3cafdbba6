/*
 * Finds the address of a gateway's portal in the text of a tunnel profile. ResolvePortal first
 * requires the gateway comment, then collects the tunnel's ranges, and then takes the portal from
 * a declared comment or else from the DNS entries. Either way the address must be private IPv4,
 * inside the tunnel and not one of the interface's own. Parsing works on the text alone and
 * answers malformed input with an empty optional.
 */
#include "gateway/discovery.hpp"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/text.hpp"

namespace quarn::gateway {
namespace {

constexpr size_t npos = std::string_view::npos;
constexpr int kDnsPortalPort = 8090;
constexpr int kDefaultPortalPort = 80;

struct Prefix {
  uint32_t net = 0;  // as written, not masked
  int bits = 0;
  bool contains(uint32_t a) const {
    if (bits == 0) return true;
    // For 12 bits the shift leaves 0x000FFFFF and the mask is 0xFFF00000. 32 bits are handled
    // apart, as shifting a 32-bit value by 32 is undefined.
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> bits);
    return (a & mask) == (net & mask);
  }
};

constexpr Prefix kPrivate[] = {
    {0x0A000000u, 8},   // 10.0.0.0/8
    {0xAC100000u, 12},  // 172.16.0.0/12
    {0xC0A80000u, 16},  // 192.168.0.0/16
    {0x64400000u, 10},  // 100.64.0.0/10
};

std::string_view trimBlanks(std::string_view s, std::string_view set) {
  size_t b = s.find_first_not_of(set);
  if (b == npos) return {};
  size_t e = s.find_last_not_of(set);
  return s.substr(b, e - b + 1);
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::string_view l : core::SplitLines(text)) out.push_back(trimBlanks(l, " \t\r"));
  return out;
}

// Gives at least one piece, and empty pieces are kept, so parseIPv4 sees the gap in "10..0.1" and
// refuses it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == npos) return out;
    s.remove_prefix(i + 1);
  }
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Digits only, at most five, so no overflow.
int digitsValue(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

std::optional<uint32_t> parseIPv4(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '.');
  if (parts.size() != 4) return std::nullopt;
  uint32_t a = 0;
  for (std::string_view p : parts) {
    // The length is checked before the value is computed, which keeps digitsValue within its five
    // digits.
    if (p.size() > 3 || !allDigits(p)) return std::nullopt;
    int v = digitsValue(p);
    if (v > 255) return std::nullopt;
    a = (a << 8) | static_cast<uint32_t>(v);
  }
  return a;
}

std::string formatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
         std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF);
}

std::optional<Prefix> parseCIDR(std::string_view s) {
  std::vector<std::string_view> parts = split(s, '/');
  if (parts.size() > 2) return std::nullopt;
  std::optional<uint32_t> a = parseIPv4(parts[0]);
  if (!a) return std::nullopt;
  // An address without a length stands for that single host.
  if (parts.size() == 1) return Prefix{*a, 32};
  if (parts[1].size() > 2 || !allDigits(parts[1])) return std::nullopt;
  int bits = digitsValue(parts[1]);
  if (bits > 32) return std::nullopt;
  return Prefix{*a, bits};
}

// Every value of `key` in the sections named `section`, split at commas.
std::vector<std::string> values(std::string_view text, std::string_view section,
                                std::string_view key) {
  std::vector<std::string> out;
  std::optional<std::string_view> current;
  for (std::string_view l : lines(text)) {
    if (core::HasPrefix(l, "[") && core::HasSuffix(l, "]") && l.size() >= 2) {
      current = core::TrimSpace(l.substr(1, l.size() - 2));
      continue;
    }
    if (!current || !core::EqualFold(*current, section) || core::HasPrefix(l, "#")) continue;
    size_t eq = l.find('=');
    if (eq == npos || !core::EqualFold(core::TrimSpace(l.substr(0, eq)), key)) continue;
    for (std::string_view piece : split(l.substr(eq + 1), ',')) {
      piece = core::TrimSpace(piece);
      if (!piece.empty()) out.emplace_back(piece);
    }
  }
  return out;
}

struct ParsedPortal {
  uint32_t host;
  int port;
};

std::optional<ParsedPortal> parsePortal(std::string_view value) {
  std::string_view v = core::TrimSpace(value);
  if (v.size() <= 7 || !core::EqualFoldAscii(v.substr(0, 7), "http://")) return std::nullopt;
  v.remove_prefix(7);
  if (core::HasSuffix(v, "/")) v.remove_suffix(1);
  if (v.empty() || v.find_first_of("/?#@[]\\ \t") != npos) return std::nullopt;
  std::vector<std::string_view> parts = split(v, ':');
  if (parts.size() > 2) return std::nullopt;
  std::optional<uint32_t> host = parseIPv4(parts[0]);
  if (!host) return std::nullopt;
  int port = kDefaultPortalPort;
  if (parts.size() == 2) {
    // Five digits can still exceed the range, so 65536 passes here and fails the check below.
    if (parts[1].size() > 5 || !allDigits(parts[1])) return std::nullopt;
    port = digitsValue(parts[1]);
    if (port < 1 || port > 65535) return std::nullopt;
  }
  return ParsedPortal{*host, port};
}

struct TunnelRanges {
  std::vector<Prefix> prefixes;
  std::vector<uint32_t> own;
};

// Entries that are not IPv4, such as IPv6 ranges, are skipped without spoiling the rest. Interface
// addresses count as ranges too, so a /24 there already covers its neighbours.
TunnelRanges tunnelRanges(std::string_view text) {
  TunnelRanges t;
  for (const std::string& v : values(text, "Interface", "Address")) {
    if (auto p = parseCIDR(v)) {
      t.prefixes.push_back(*p);
      t.own.push_back(p->net);
    }
  }
  for (const std::string& v : values(text, "Peer", "AllowedIPs")) {
    if (auto p = parseCIDR(v)) t.prefixes.push_back(*p);
  }
  return t;
}

bool isPrivate(uint32_t a) {
  for (const Prefix& p : kPrivate) {
    if (p.contains(a)) return true;
  }
  return false;
}

bool insideTunnel(uint32_t a, const TunnelRanges& t) {
  if (!isPrivate(a)) return false;
  // The interface's own address lies within its own range and has to be ruled out before the
  // ranges are tried.
  for (uint32_t own : t.own) {
    if (own == a) return false;
  }
  for (const Prefix& p : t.prefixes) {
    if (p.contains(a)) return true;
  }
  return false;
}

}  // namespace

std::string Portal::HostPort() const { return Host + ":" + std::to_string(Port); }

std::string Portal::URL() const { return "http://" + HostPort() + "/"; }

std::optional<std::string> commentValue(std::string_view text, std::string_view key) {
  for (std::string_view l : lines(text)) {
    if (!core::HasPrefix(l, "#")) continue;
    std::string_view rest = l.substr(1);
    // On a line of nothing but "#" and blanks the search gives npos; min turns that into the full
    // length, so the rest becomes empty.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    if (rest.size() < key.size() || !core::EqualFoldAscii(rest.substr(0, key.size()), key)) {
      continue;
    }
    std::string_view v = trimBlanks(rest.substr(key.size()), " \t");
    // The first line with the key decides: if its value is empty, later lines are not consulted.
    if (v.empty()) return std::nullopt;
    return std::string(v);
  }
  return std::nullopt;
}

bool IsGatewayProfile(std::string_view text) {
  return commentValue(text, "quarn-gateway:").has_value();
}

std::optional<Portal> ResolvePortal(std::string_view text) {
  if (text.empty() || !IsGatewayProfile(text)) return std::nullopt;
  TunnelRanges t = tunnelRanges(text);
  if (std::optional<std::string> declared = commentValue(text, "quarn-portal:")) {
    // A declared portal that does not parse or lies outside the tunnel ends the search. There is
    // no fallback to DNS, which could lead to a different host than the one declared.
    std::optional<ParsedPortal> p = parsePortal(*declared);
    if (!p || !insideTunnel(p->host, t)) return std::nullopt;
    return Portal{formatIPv4(p->host), p->port, true};
  }
  for (const std::string& dns : values(text, "Interface", "DNS")) {
    std::optional<uint32_t> a = parseIPv4(dns);
    if (a && insideTunnel(*a, t)) return Portal{formatIPv4(*a), kDnsPortalPort, false};
  }
  return std::nullopt;
}

}  // namespace quarn::gateway
