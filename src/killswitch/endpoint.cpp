/*
 * Turns the Endpoint values of a profile text into a short list of addresses and ports, and that
 * list into words and back. ResolveProfile splits each value, checks the port, gets the addresses
 * of the host and merges them into one capped list without repeats. WithResolvedEndpoints then
 * writes the chosen addresses into the profile, so it needs the Resolution made from that same
 * text. Args and ParseArgs are the two ends of the word format, and the reading end checks
 * addresses, ports and count again.
 */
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
  // The answer is returned unchecked; ResolveProfile filters each address.
  return lookup(ctx, std::string(host));
}

}  // namespace

std::string Endpoint::String() const {
  // fmt rather than operator+: g++ 12 at -O3 warns falsely (-Wrestrict) on "[" + string.
  return Addr.Is4() ? fmt::format("{}:{}", Addr.String(), portArg())
                    : fmt::format("[{}]:{}", Addr.String(), portArg());
}

// UDP carries no suffix, and ParseArgs relies on that to tell the two protocols apart.
std::string Endpoint::portArg() const { return std::to_string(Port) + (TCP ? "/tcp" : ""); }

bool Applies(bool kill_switch, std::string_view text) {
  return kill_switch && !gateway::IsGatewayProfile(text);
}

std::vector<std::string> EndpointHostPorts(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& v : tunnels::KeyValues(text, "Endpoint")) {
    // Repeats are found by exact text only. Two spellings of one destination both stay and are
    // merged later, when ResolveProfile compares endpoints.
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
    // Testing after each digit keeps v from overflowing however long the text is: it is at most
    // 65535 before the next digit, so it never exceeds 655359. Leading zeros are accepted, so
    // "0080" gives 80.
    if (v > 65535) {
      ok = false;
      break;
    }
  }
  if (!ok || v == 0) return Failf("bad port {}", core::Quote(text));
  return static_cast<uint16_t>(v);
}

Result<Resolution> ResolveProfile(const Context& ctx, std::string_view text) {
  Resolution out;
  // One value that cannot be split, has a bad port or fails its look-up fails the whole profile,
  // and the error names that value.
  for (const std::string& value : EndpointHostPorts(text)) {
    auto fail = [&](Error cause) {
      return Wrapf(fmt::format("endpoint {}", core::Quote(value)), std::move(cause));
    };
    Result<core::HostPort> hp = core::SplitHostPort(value);
    if (!hp) return fail(hp.error());
    Result<uint16_t> port = ParsePort(hp->port);
    if (!port) return fail(port.error());
    Result<std::vector<core::IpAddr>> addrs = hostAddresses(ctx, hp->host);
    if (!addrs) return fail(addrs.error());
    std::optional<Endpoint> named;
    for (const core::IpAddr& raw : *addrs) {
      // A resolver's answer gets the same checks as a literal.
      std::optional<core::IpAddr> a = usableAddress(raw);
      // An unusable address in a resolver's answer is skipped, so the name's other addresses still
      // count.
      if (!a) continue;
      Endpoint e{*a, *port, false};
      // An endpoint already listed by an earlier value counts as held, so a second name for the
      // same address still gets its entry. Once the list is full, a new address is not held, so
      // names refer only to endpoints in the list.
      bool held = std::find(out.endpoints.begin(), out.endpoints.end(), e) != out.endpoints.end();
      if (!held && out.endpoints.size() < kMaxEndpoints) {
        out.endpoints.push_back(e);
        held = true;
      }
      if (held && !named) named = e;
    }
    // Literal addresses are kept out of names, so WithResolvedEndpoints has no replacement for
    // them.
    if (named && !core::IpAddr::Parse(hp->host)) out.names.push_back({value, *named});
  }
  // Reached when the text has no Endpoint value or when none of the resolved addresses was usable.
  if (out.endpoints.empty()) return Failf("no endpoint in the profile");
  return out;
}

Result<std::vector<Endpoint>> ResolveEndpoints(const Context& ctx, std::string_view text) {
  Result<Resolution> r = ResolveProfile(ctx, text);
  if (!r) return std::unexpected(r.error());
  return std::move(r->endpoints);
}

std::string WithResolvedEndpoints(std::string_view text, const Resolution& r) {
  if (r.names.empty()) return std::string(text);
  return tunnels::ReplaceKeyValues(text, "Endpoint",
                                   [&](std::string_view value) -> std::optional<std::string> {
                                     for (const NamedEndpoint& n : r.names) {
                                       // The comparison is with the exact value text that
                                       // ResolveProfile recorded, so a value repeated in the
                                       // profile matches the same single entry.
                                       if (n.value == value) return n.endpoint.String();
                                     }
                                     return std::nullopt;
                                   });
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
  // An empty list is refused as well, so the output of Args for no endpoints cannot be read back.
  if (words.empty() || words.size() % 2 != 0) return Failf("expected <ip> <port> pairs");
  if (words.size() / 2 > kMaxEndpoints) return Failf("at most {} endpoints", kMaxEndpoints);
  std::vector<Endpoint> out;
  for (size_t i = 0; i < words.size(); i += 2) {
    std::optional<core::IpAddr> a = usableAddress(words[i]);
    if (!a) return Failf("bad address {}", core::Quote(words[i]));
    std::string_view port = words[i + 1];
    bool tcp = false;
    if (port.size() > 3 && core::HasSuffix(port, "/tcp")) {
      // The port word "/tcp" alone leaves an empty text here, which ParsePort refuses.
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
