#pragma once
// Whose socket is at the other end of a loopback TCP connection. The page's state
// travels on a command line that every local user can read, so the ceremony's server
// also asks the kernel which user made the connecting socket, before it reads a byte.
#include <netinet/in.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace quarn::passkey {

// An IPv4 socket address as the kernel writes it in "/proc/net/tcp" ("0100007F:1F90"),
// and in "/proc/net/tcp6" as the IPv4-mapped IPv6 address
// ("0000000000000000FFFF00000100007F:1F90").
std::string procAddr4(const sockaddr_in& a);
std::string procAddr6Mapped(const sockaddr_in& a);

// The owner of the socket whose local and remote addresses are `local` and `remote`
// (in the forms above) in the text of a "/proc/net/tcp" or "/proc/net/tcp6" table; none
// unless that line is ESTABLISHED with a non-zero inode (a live socket of a process).
std::optional<uid_t> tcpOwner(std::string_view table, std::string_view local,
                              std::string_view remote);

// The user that owns the socket at the other end of the accepted loopback connection
// `fd`: none when it cannot be found (the peer closing or gone, not IPv4).
std::optional<uid_t> PeerUID(int fd);

}  // namespace quarn::passkey
