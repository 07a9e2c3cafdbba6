#include "passkey/peer.hpp"

#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace quarn::passkey {
namespace {

constexpr size_t kStateField = 3;
constexpr size_t kUIDField = 7;
constexpr size_t kInodeField = 9;
constexpr std::string_view kEstablished = "01";

std::optional<sockaddr_in> address(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  if ((peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len)) != 0) return std::nullopt;
  if (ss.ss_family != AF_INET) return std::nullopt;
  sockaddr_in out{};
  std::memcpy(&out, &ss, sizeof out);
  return out;
}

}  // namespace

// The kernel prints each 32-bit word of the address as it lies in memory, read as a
// native number, so the same reading here matches on any byte order.
std::string procAddr4(const sockaddr_in& a) {
  return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
}

std::string procAddr6Mapped(const sockaddr_in& a) {
  unsigned char bytes[16] = {};
  bytes[10] = 0xff;
  bytes[11] = 0xff;
  std::memcpy(bytes + 12, &a.sin_addr.s_addr, 4);
  uint32_t words[4];
  std::memcpy(words, bytes, sizeof words);
  return fmt::format("{:08X}{:08X}{:08X}{:08X}:{:04X}", words[0], words[1], words[2], words[3],
                     ntohs(a.sin_port));
}

std::optional<uid_t> tcpOwner(std::string_view table, std::string_view local,
                              std::string_view remote) {
  for (std::string_view line : core::SplitLines(table)) {
    auto f = core::Fields(line);
    if (f.size() <= kInodeField || f[1] != local || f[2] != remote) continue;
    // A socket that is closing or closed is no one's: the kernel prints a TIME_WAIT
    // entry with uid 0 and inode 0, whoever made it.
    if (f[kStateField] != kEstablished || f[kInodeField] == "0") return std::nullopt;
    uid_t uid = 0;
    std::string_view u = f[kUIDField];
    auto [end, ec] = std::from_chars(u.data(), u.data() + u.size(), uid);
    if (ec != std::errc() || end != u.data() + u.size()) return std::nullopt;
    return uid;
  }
  return std::nullopt;
}

std::optional<uid_t> PeerUID(int fd) {
  // The connecting socket is the one whose own address is our peer's and whose peer is us.
  auto peer = address(fd, true);
  auto self = address(fd, false);
  if (!peer || !self) return std::nullopt;
  if (auto uid =
          tcpOwner(core::ReadFileOrEmpty("/proc/net/tcp"), procAddr4(*peer), procAddr4(*self))) {
    return uid;
  }
  // A client on an IPv6 socket reaches an IPv4 listener through a mapped address.
  return tcpOwner(core::ReadFileOrEmpty("/proc/net/tcp6"), procAddr6Mapped(*peer),
                  procAddr6Mapped(*self));
}

}  // namespace quarn::passkey
