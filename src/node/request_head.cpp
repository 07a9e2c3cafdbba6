/*
 * Turns the header block of an HTTP request into a RequestHead and decides whether the set-up page
 * may answer it. refuseRequest weighs that head against the caller's address and a LocalIdentity,
 * which currentIdentity fills from the host name and the network interfaces. Its checks run in a
 * fixed order, and the first that fails gives the status and text. It looks fields up by
 * lower-case name, so it depends on parseRequestHead having lowered them.
 */
#include "node/request_head.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/text.hpp"
#include "node/hooks.hpp"

namespace quarn::node {
namespace {

// Loopback, private and link-local callers: the home network and this machine.
bool homeCaller(const core::IpAddr& peer) {
  // An IPv4 caller on a dual-stack socket appears as ::ffff:192.168.1.30. Unmapped first, it meets
  // the IPv4 ranges; left as it is, it would fit none of the IPv6 prefixes below.
  const core::IpAddr a = peer.Unmap();
  if (a.Is4()) {
    return a.IsLoopback() || a.InPrefix({10}, 8) || a.InPrefix({172, 16}, 12) ||
           a.InPrefix({192, 168}, 16) || a.InPrefix({169, 254}, 16);
  }
  return a.IsLoopback() || a.InPrefix({0xfc}, 7) || a.InPrefix({0xfe, 0x80}, 10);
}

// "host" or "host:port" or "[v6]:port" split; the host in lower case.
std::pair<std::string, std::string> splitAuthority(std::string_view text) {
  std::string_view host = text, port;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return {"", ""};
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return {"", ""};
      port = rest.substr(1);
    }
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos) {
    // A second colon outside brackets means a bare IPv6 address, where host and port cannot be
    // told apart. The empty host returned is one hostIsMe refuses.
    if (text.find(':', colon + 1) != std::string_view::npos) return {"", ""};
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  return {core::AsciiLower(host), std::string(port)};
}

bool hostIsMe(const std::string& host, const LocalIdentity& me) {
  if (host.empty()) return false;
  if (auto ip = core::IpAddr::Parse(host)) {
    const core::IpAddr a = ip->Unmap();
    if (a.Is4() && a.IsLoopback()) return true;
    return std::any_of(me.addrs.begin(), me.addrs.end(),
                       [&](const core::IpAddr& m) { return m.Unmap() == a; });
  }
  std::string name = host;
  if (name.ends_with('.')) name.pop_back();
  const std::string mine = core::AsciiLower(me.hostName);
  // With no known host name, mine is empty and would equal the name left from a Host of ".", hence
  // the check. For a host name Quarn-Box, quarn-box and quarn-box.local both pass, with or without
  // a final dot.
  return name == "localhost" || (!mine.empty() && (name == mine || name == mine + ".local"));
}

// Exposes repeats that RequestHead::field hides, since that returns the first match only.
size_t fieldCount(const RequestHead& head, std::string_view name) {
  return static_cast<size_t>(std::count_if(head.fields.begin(), head.fields.end(),
                                           [&](const auto& f) { return f.first == name; }));
}

// The exchange a route has, or why there is none.
std::optional<RequestRefusal> routeRefusal(const RequestHead& head) {
  if (head.method == "GET" || head.method == "HEAD") return std::nullopt;
  if (head.method != "POST") return RequestRefusal{405, "method not allowed"};
  if (head.path != "/api/otp" && head.path != "/api/verify" && head.path != "/api/pair") {
    return RequestRefusal{404, "not found"};
  }
  return std::nullopt;
}

}  // namespace

std::optional<size_t> parseLength(std::string_view text) {
  size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars takes no sign or leading blank for an unsigned type, and the end check rejects
  // leftovers: "12" gives 12, while "", "+12", "12 " and a number too large for size_t give
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::optional<std::string> RequestHead::field(std::string_view name) const {
  for (const auto& [k, v] : fields) {
    if (k == name) return v;
  }
  return std::nullopt;
}

std::optional<RequestHead> parseRequestHead(std::string_view block) {
  auto lines = core::SplitLines(block);
  if (lines.empty()) return std::nullopt;
  RequestHead h;
  auto words = core::Fields(lines[0]);
  if (words.size() != 3 || !words[2].starts_with("HTTP/1.")) return std::nullopt;
  h.method = std::string(words[0]);
  std::string_view target = words[1];
  h.path = std::string(target.substr(0, target.find('?')));
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // A CR left before the line end goes first, or the blank line of a CRLF request would not look
    // empty and would fail the colon check instead of ending the header.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    h.fields.emplace_back(core::AsciiLower(line.substr(0, colon)),
                          std::string(core::TrimSpace(line.substr(colon + 1))));
  }
  return h;
}

LocalIdentity currentIdentity() {
  LocalIdentity me;
  if (auto name = GetHooks().host_name()) me.hostName = *name;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return me;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, 4);
      me.addrs.push_back(core::IpAddr::V4(b));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b{};
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr, 16);
      me.addrs.push_back(core::IpAddr::V6(b));
    }
  }
  ::freeifaddrs(list);
  return me;
}

std::optional<RequestRefusal> refuseRequest(const RequestHead& head, const core::IpAddr& peer,
                                            const LocalIdentity& me) {
  if (!homeCaller(peer)) return RequestRefusal{403, "this page answers the home network only"};
  // Two of them could name the Box to one reader and another site to the next.
  if (fieldCount(head, "host") > 1 || fieldCount(head, "content-length") > 1) {
    return RequestRefusal{400, "bad request"};
  }
  const auto host = head.field("host");
  // A page of another site whose name now points here (DNS rebinding) names its own.
  if (!host || !hostIsMe(splitAuthority(*host).first, me)) {
    return RequestRefusal{403, "open this page by the Box's address"};
  }
  if (auto origin = head.field("origin")) {
    std::string_view o = *origin;
    constexpr std::string_view kHttp = "http://";
    // Needs at least one character after the scheme, so the bare scheme, "null" and https origins
    // all count as another site. A request without an Origin skips this block.
    bool same = o.size() > kHttp.size() && core::AsciiLower(o.substr(0, kHttp.size())) == kHttp;
    if (same) {
      auto [oh, op] = splitAuthority(o.substr(kHttp.size()));
      auto [hh, hp] = splitAuthority(*host);
      // Port 80 is implied on either side: an Origin naming quarn-box without a port matches Host
      // quarn-box:80, but not quarn-box:8080.
      if (op.empty()) op = "80";
      if (hp.empty()) hp = "80";
      same = oh == hh && op == hp;
    }
    if (!same) return RequestRefusal{403, "requests from other sites are refused"};
  }
  if (auto route = routeRefusal(head)) return route;
  if (head.method == "POST") {
    const std::string type = core::AsciiLower(head.field("content-type").value_or(""));
    // Parameters are cut off: "application/json; charset=utf-8" leaves application/json. An HTML
    // form cannot send that type, and a script of another site needs a CORS preflight to do so.
    std::string_view media = core::TrimSpace(std::string_view(type).substr(0, type.find(';')));
    if (media != "application/json") return RequestRefusal{403, "requests must be JSON"};
  }
  // A body of no stated length could not be bounded in time before it is handed on.
  if (head.field("transfer-encoding")) return RequestRefusal{411, "length required"};
  if (auto length = head.field("content-length")) {
    auto n = parseLength(*length);
    if (!n) return RequestRefusal{400, "bad request"};
    if (*n > kMaxBody) return RequestRefusal{413, "request body too large"};
  }
  return std::nullopt;
}

}  // namespace quarn::node
