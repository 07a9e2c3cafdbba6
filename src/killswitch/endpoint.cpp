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
std::optional<IpAddr> usableAddress(const IpAddr& a) {
  IpAddr u = a.Unmap();
  if (a.IsUnspecified() || u.IsUnspecified()) return std::nullopt;
  return u;
}

std::optional<IpAddr> usableAddress(std::string_view word) {
  std::optional<IpAddr> a = IpAddr::Parse(word);
  if (!a) return std::nullopt;
  return usableAddress(*a);
}

Result<std::vector<IpAddr>> hostAddresses(const Context& ctx, std::string_view host) {
  if (IpAddr::Parse(host)) {
    std::optional<IpAddr> a = usableAddress(host);
    if (!a) return Failf("bad address {}", quote(host));
    return std::vector<IpAddr>{*a};
  }
  if (!isHostName(host)) {
    if (host.find('%') != npos) return Failf("bad address {}", quote(host));
    return Failf("bad host {}", quote(host));
  }
  const auto& lookup = hooks().lookupIP;
  if (!lookup) return Failf("lookup {}: no resolver", host);
  return lookup(ctx, std::string(host));
}

bool isPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE || r > 0x10FFFF) return false;
  return true;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = core::DecodeRune(s, i);
    if (r == core::kReplacementChar && n == 1) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += n;
      continue;
    }
    i += n;
    switch (r) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (isPrintable(r)) {
      core::AppendUtf8(out, r);
    } else if (r < 0x80) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
    }
  }
  out += "\"";
  return out;
}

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
  if (!ok || v == 0) return Failf("bad port {}", quote(text));
  return static_cast<uint16_t>(v);
}

Result<std::vector<Endpoint>> ResolveEndpoints(const Context& ctx, std::string_view text) {
  std::vector<Endpoint> out;
  for (const std::string& value : EndpointHostPorts(text)) {
    auto fail = [&](Error cause) {
      return Wrapf(fmt::format("endpoint {}", quote(value)), std::move(cause));
    };
    Result<hostPort> hp = splitHostPort(value);
    if (!hp) return fail(hp.error());
    Result<uint16_t> port = ParsePort(hp->port);
    if (!port) return fail(port.error());
    Result<std::vector<IpAddr>> addrs = hostAddresses(ctx, hp->host);
    if (!addrs) return fail(addrs.error());
    for (const IpAddr& raw : *addrs) {
      // A resolver's answer gets the same checks as a literal.
      std::optional<IpAddr> a = usableAddress(raw);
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
    std::optional<IpAddr> a = usableAddress(words[i]);
    if (!a) return Failf("bad address {}", quote(words[i]));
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
