/*
 * Computes time-based one-time codes and converts key bytes to and from Base32 text. Totp takes
 * raw key bytes, so a key received as text goes through Base32Decode first. The functions share
 * only the alphabet table and keep no state.
 */
#include "fakes/portal/totp.hpp"

#include <cctype>

#include "core/crypto.hpp"

namespace quarn::testkit {

namespace {
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
}  // namespace

std::string Totp(std::string_view key, int64_t unix_time, int digits, int step) {
  uint64_t counter = static_cast<uint64_t>(unix_time / step);
  std::string msg(8, '\0');
  // Fills the message from its last byte, making the counter big-endian: time 59 with step 30
  // gives counter 1, seven zero bytes and then 1.
  for (int i = 7; i >= 0; --i) {
    msg[i] = static_cast<char>(counter & 0xff);
    counter >>= 8;
  }
  std::string mac = core::HmacSha256(key, msg);
  // The offset is 0 to 15, so the four bytes read end at index 18 at most, inside the 32-byte MAC.
  size_t off = static_cast<unsigned char>(mac.back()) & 0x0f;
  uint32_t bin = (static_cast<uint32_t>(static_cast<unsigned char>(mac[off]) & 0x7f) << 24) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 1])) << 16) |
                 (static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 2])) << 8) |
                 static_cast<uint32_t>(static_cast<unsigned char>(mac[off + 3]));
  uint32_t mod = 1;
  // At most 9 digits: 10^10 does not fit in 32 bits.
  for (int i = 0; i < digits; ++i) mod *= 10;
  std::string code = std::to_string(bin % mod);
  return std::string(static_cast<size_t>(digits) - code.size(), '0') + code;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kAlphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  // Leftover bits are padded with zeros on the right: "f" (01100110) gives 01100 and 11000, so
  // "MY".
  if (bits > 0) out += kAlphabet[(buffer << (5 - bits)) & 31];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=' || ch == ' ' || ch == '-') continue;
    auto at = kAlphabet.find(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    if (at == std::string_view::npos) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(at);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return out;
}

}  // namespace quarn::testkit
