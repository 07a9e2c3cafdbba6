#include "killswitch/endpoint.hpp"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "core/text.hpp"
#include "gateway/discovery.hpp"
#include "killswitch/hooks.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::killswitch {
namespace {

constexpr size_t npos = std::string_view::npos;

struct hostPort {
  std::string_view host;
  std::string_view port;
};

// A host and a port joined by the only colon, or "[" IPv6 "]" ":" port.
Result<hostPort> splitHostPort(std::string_view v) {
  size_t i = v.rfind(':');
  if (i == npos) return Failf("missing port in address");
  size_t j = 0;
  size_t k = 0;
  std::string_view host;
  if (v.front() == '[') {
    size_t end = v.find(']');
    if (end == npos) return Failf("missing ']' in address");
    if (end + 1 == v.size()) return Failf("missing port in address");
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
  if (v.substr(j).find('[') != npos) return Failf("unexpected '[' in address");
  if (v.substr(k).find(']') != npos) return Failf("unexpected ']' in address");
  return hostPort{host, v.substr(i + 1)};
}

// Only plain DNS names go to the resolver.
bool isHostName(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  for (char c : h) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An address that may stand in the rules: no zone, not unspecified, plain IPv4 for a
// mapped one.
std::optional<core::IpAddr> usableAddress(const core::IpAddr& a) {
  core::IpAddr u = a.Unmap();
  if (a.IsUnspecified() || u.IsUnspecified()) return std::nullopt;
  return u;
}

std::optional<core::IpAddr> usableAddress(std::string_view word) {
  std::optional<core::IpAddr> a = core::IpAddr::Parse(word);
  if (!a) return std::nullopt;
  return usableAddress(*a);
}

Result<std::vector<core::IpAddr>> hostAddresses(const Context& ctx, std::string_view host) {
  if (core::IpAddr::Parse(host)) {
    std::optional<core::IpAddr> a = usableAddress(host);
    if (!a) return Failf("bad address {}", core::Quote(host));
    return std::vector<core::IpAddr>{*a};
  }
  if (!isHostName(host)) {
    if (host.find('%') != npos) return Failf("bad address {}", core::Quote(host));
    return Failf("bad host {}", core::Quote(host));
  }
  const auto& lookup = hooks().lookupIP;
  if (!lookup) return Failf("lookup {}: no resolver", host);
  return lookup(ctx, std::string(host));
}

}  // namespace

std::string Endpoint::String() const {
  std::string a = Addr.Is4() ? Addr.String() : "[" + Addr.String() + "]";
  return a + ":" + portArg();
}

std::string Endpoint::portArg() const { return std::to_string(Port) + (TCP ? "/tcp" : ""); }

bool Applies(bool kill_switch, std::string_view text) {
  return kill_switch && !gateway::IsGatewayProfile(text);
}

std::vector<std::string> EndpointHostPorts(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& v : tunnels::KeyValues(text, "Endpoint")) {
    if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

Result<uint16_t> ParsePort(std::string_view text) {
  unsigned long v = 0;
  bool ok = !text.empty();
  for (char c : text) {
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<unsigned long>(c - '0');
    if (v > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok || v == 0) return Failf("bad port {}", core::Quote(text));
  return static_cast<uint16_t>(v);
}

Result<std::vector<Endpoint>> ResolveEndpoints(const Context& ctx, std::string_view text) {
  std::vector<Endpoint> out;
  for (const std::string& value : EndpointHostPorts(text)) {
    auto fail = [&](Error cause) {
      return Wrapf(fmt::format("endpoint {}", core::Quote(value)), std::move(cause));
    };
    Result<hostPort> hp = splitHostPort(value);
    if (!hp) return fail(hp.error());
    Result<uint16_t> port = ParsePort(hp->port);
    if (!port) return fail(port.error());
    Result<std::vector<core::IpAddr>> addrs = hostAddresses(ctx, hp->host);
    if (!addrs) return fail(addrs.error());
    for (const core::IpAddr& raw : *addrs) {
      // A resolver's answer gets the same checks as a literal.
      std::optional<core::IpAddr> a = usableAddress(raw);
      if (!a) continue;
      Endpoint e{*a, *port, false};
      if (out.size() < kMaxEndpoints && std::find(out.begin(), out.end(), e) == out.end()) {
        out.push_back(e);
      }
    }
  }
  if (out.empty()) return Failf("no endpoint in the profile");
  return out;
}

std::vector<std::string> Args(const std::vector<Endpoint>& endpoints) {
  std::vector<std::string> words{"on"};
  for (const Endpoint& e : endpoints) {
    words.push_back(e.Addr.String());
    words.push_back(e.portArg());
  }
  return words;
}

Result<std::vector<Endpoint>> ParseArgs(const std::vector<std::string>& words) {
  if (words.empty() || words.size() % 2 != 0) return Failf("expected <ip> <port> pairs");
  if (words.size() / 2 > kMaxEndpoints) return Failf("at most {} endpoints", kMaxEndpoints);
  std::vector<Endpoint> out;
  for (size_t i = 0; i < words.size(); i += 2) {
    std::optional<core::IpAddr> a = usableAddress(words[i]);
    if (!a) return Failf("bad address {}", core::Quote(words[i]));
    std::string_view port = words[i + 1];
    bool tcp = false;
    if (port.size() > 3 && core::HasSuffix(port, "/tcp")) {
      port.remove_suffix(4);
      tcp = true;
    }
    Result<uint16_t> p = ParsePort(port);
    if (!p) return std::unexpected(p.error());
    out.push_back(Endpoint{*a, *p, tcp});
  }
  return out;
}

}  // namespace quarn::killswitch
