/*
 * Turns address text into bytes and back, answers range questions on those bytes, and splits
 * "host:port" text. Parse, V4 and V6 build an address as a family flag plus 16 bytes; an IPv4
 * address fills the first 4 and leaves the rest zero, which the default equality relies on. The
 * range checks compare bytes, and loopback first unmaps an IPv4-mapped address. SplitHostPort
 * works on text alone and does not check that the host is an address.
 */
#include "core/netaddr.hpp"

#include <algorithm>

#include <arpa/inet.h>

#include <fmt/format.h>

namespace quarn::core {

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  // inet_pton stops at a NUL; the text must hold nothing more than the address.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string s(text);
  std::array<uint8_t, 16> b{};
  // A colon decides the family. 45 characters, the limit above, is the longest IPv6 text: six
  // groups with their colons (30) plus a dotted IPv4 tail (15).
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), b.data()) != 1) return std::nullopt;
    IpAddr a;
    a.b_ = b;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), b.data()) != 1) return std::nullopt;
  return V6(b);
}

IpAddr IpAddr::V4(const std::array<uint8_t, 4>& b) {
  IpAddr a;
  for (size_t i = 0; i < 4; ++i) a.b_[i] = b[i];
  return a;
}

IpAddr IpAddr::V6(const std::array<uint8_t, 16>& b) {
  IpAddr a;
  a.is4_ = false;
  a.b_ = b;
  return a;
}

bool IpAddr::Is4In6() const {
  if (is4_) return false;
  for (size_t i = 0; i < 10; ++i) {
    if (b_[i] != 0) return false;
  }
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

IpAddr IpAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({b_[12], b_[13], b_[14], b_[15]});
}

// Compares byte by byte, masking the last partial one: for {0xfc} and 7 bits the mask is 0xfe, so
// 0xfd matches and 0xfe does not. The family is not looked at, so callers test it first. Bits
// beyond the bytes listed in `prefix` are not compared.
bool IpAddr::InPrefix(std::initializer_list<uint8_t> prefix, int bits) const {
  int i = 0;
  for (uint8_t p : prefix) {
    int take = std::min(8, bits - i * 8);
    if (take <= 0) break;
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((b_[i] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

bool IpAddr::IsLoopback() const {
  const IpAddr a = Unmap();
  if (a.is4_) return a.InPrefix({127}, 8);
  return a.InPrefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128);
}

bool IpAddr::IsUnspecified() const {
  size_t n = is4_ ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    if (b_[i] != 0) return false;
  }
  return true;
}

std::string IpAddr::String() const {
  if (is4_) return fmt::format("{}.{}.{}.{}", b_[0], b_[1], b_[2], b_[3]);
  if (Is4In6()) return fmt::format("::ffff:{}.{}.{}.{}", b_[12], b_[13], b_[14], b_[15]);
  uint16_t g[8];
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  int best = -1;
  int best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Strictly longer, so the first of two equal runs wins.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  // A single zero group is written as "0", not as "::".
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own ++i adds the last step. For 2001:db8::1 the run is groups 2 to 6, so i
      // becomes 6 and the next group written is 7.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

Result<HostPort> SplitHostPort(std::string_view v) {
  constexpr size_t npos = std::string_view::npos;
  size_t i = v.rfind(':');
  if (i == npos) return Failf("missing port in address");
  size_t j = 0;
  size_t k = 0;
  std::string_view host;
  // front() needs non-empty text, which holds here because a colon was found.
  if (v.front() == '[') {
    size_t end = v.find(']');
    if (end == npos) return Failf("missing ']' in address");
    if (end + 1 == v.size()) return Failf("missing port in address");
    // The last colon must directly follow the bracket. "[::1]:80:90" has a colon after the bracket
    // but a later one too; "[::1]x:80" has something else there.
    if (end + 1 != i) {
      if (v[end + 1] == ':') return Failf("too many colons in address");
      return Failf("missing port in address");
    }
    host = v.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = v.substr(0, i);
    if (host.find(':') != npos) return Failf("too many colons in address");
  }
  // j and k step over the accepted pair of brackets, so what is found here is a stray one, in the
  // port as well as in the host.
  if (v.substr(j).find('[') != npos) return Failf("unexpected '[' in address");
  if (v.substr(k).find(']') != npos) return Failf("unexpected ']' in address");
  return HostPort{host, v.substr(i + 1)};
}

}  // namespace quarn::core
