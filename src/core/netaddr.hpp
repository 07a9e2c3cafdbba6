#pragma once
// An IP address held as bytes, so only its canonical text can ever be written out.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::core {

class IpAddr {
 public:
  // A literal IPv4 address in dotted decimal (no leading zeros) or an IPv6 address. A
  // zone ("%eth0"), blanks or any other byte make it no address.
  static std::optional<IpAddr> Parse(std::string_view text);
  static IpAddr V4(const std::array<uint8_t, 4>& b);
  static IpAddr V6(const std::array<uint8_t, 16>& b);

  bool Is4() const { return is4_; }
  // An IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // The plain IPv4 address of an IPv4-mapped one; any other address unchanged.
  IpAddr Unmap() const;
  bool IsUnspecified() const;
  // 127.0.0.0/8 or ::1 (an IPv4-mapped address counts by its IPv4 part).
  bool IsLoopback() const;
  // The first `bits` bits equal those of `prefix` (bytes from the first; IPv4 uses its 4).
  bool InPrefix(std::initializer_list<uint8_t> prefix, int bits) const;
  // Dotted decimal, or the RFC 5952 form of IPv6 (lower-case, longest zero run as "::").
  std::string String() const;
  // IPv4 uses the first 4 bytes.
  const std::array<uint8_t, 16>& Bytes() const { return b_; }

  bool operator==(const IpAddr&) const = default;

 private:
  bool is4_ = true;
  std::array<uint8_t, 16> b_{};
};

struct HostPort {
  std::string_view host;
  std::string_view port;
};

// "host:port" split at its only colon, or "[host]:port" (an IPv6 address in brackets).
// The parts are views into `text`; the port is not checked and may be empty.
Result<HostPort> SplitHostPort(std::string_view text);

}  // namespace quarn::core
