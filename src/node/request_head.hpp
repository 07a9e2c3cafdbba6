#pragma once
// What the set-up page checks of a request before it answers: the request's line and
// header fields, who this machine is, and the refusals.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/netaddr.hpp"

namespace quarn::node {

// The largest request body the page reads.
inline constexpr size_t kMaxBody = 4096;

// A Content-Length value: digits only.
std::optional<size_t> parseLength(std::string_view text);

// A request's line and header fields (names in lower case).
struct RequestHead {
  std::string method;
  std::string path;  // without the query
  std::vector<std::pair<std::string, std::string>> fields;
  // The first value of that field (a lower-case name), nullopt when absent.
  std::optional<std::string> field(std::string_view name) const;
};
// The header block up to its blank line; nullopt when it is not one.
std::optional<RequestHead> parseRequestHead(std::string_view block);

// Who this machine is on the network: its host name and its addresses.
struct LocalIdentity {
  std::string hostName;
  std::vector<core::IpAddr> addrs;
};
LocalIdentity currentIdentity();

struct RequestRefusal {
  int status = 0;
  std::string text;
};
// Why the page must not answer this request, nullopt when it may: a caller outside
// loopback, private and link-local ranges, a second Host or Content-Length, a Host that is
// not this machine, an Origin other than the Host, a POST not of JSON, an unknown route, a
// body of no stated length or over 4096 bytes.
std::optional<RequestRefusal> refuseRequest(const RequestHead& head, const core::IpAddr& peer,
                                            const LocalIdentity& me);

}  // namespace quarn::node
