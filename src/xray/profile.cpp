/*
 * Checks a server profile, brings it to one canonical form and hands it on as helper arguments,
 * helper input or JSON. FromJson settles only the JSON types; Normalize then judges the values
 * field by field and returns the copy that Args and HelperInput expect, since those two check
 * nothing themselves. The one piece of shared mutable state is the fallback resolver, which
 * Normalize reads when no DNS entry survives its filter.
 */
#include "xray/profile.hpp"

#include <limits>
#include <optional>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/netaddr.hpp"
#include "core/text.hpp"

namespace quarn::xray {

namespace {

bool InPrefix(const core::IpAddr& a, std::string_view prefix) {
  size_t slash = prefix.find('/');
  auto net = core::IpAddr::Parse(prefix.substr(0, slash));
  int bits = std::stoi(std::string(prefix.substr(slash + 1)));
  // Different families never match, so IsPublic can run an address through the IPv4 and IPv6
  // tables alike.
  if (!net || net->Is4() != a.Is4()) return false;
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.Bytes()[byte] >> bit) & 1) != ((net->Bytes()[byte] >> bit) & 1)) return false;
  }
  return true;
}

bool IsPublic(const core::IpAddr& in) {
  const core::IpAddr a = in.Unmap();
  static constexpr std::string_view kNotGlobal4[] = {
      "0.0.0.0/32", "255.255.255.255/32", "127.0.0.0/8", "224.0.0.0/4", "169.254.0.0/16"};
  static constexpr std::string_view kNotGlobal6[] = {"::/128", "::1/128", "ff00::/8", "fe80::/10"};
  static constexpr std::string_view kPrivate[] = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16",
                                                  "fc00::/7"};
  static constexpr std::string_view kReserved[] = {
      "0.0.0.0/8",   "100.64.0.0/10",  "192.0.0.0/24", "198.18.0.0/15",
      "240.0.0.0/4", "64:ff9b:1::/48", "2001:db8::/32"};
  for (auto p : kNotGlobal4) {
    if (InPrefix(a, p)) return false;
  }
  for (auto p : kNotGlobal6) {
    if (InPrefix(a, p)) return false;
  }
  for (auto p : kPrivate) {
    if (InPrefix(a, p)) return false;
  }
  for (auto p : kReserved) {
    if (InPrefix(a, p)) return false;
  }
  return true;
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Checks the 8-4-4-4-12 shape in either letter case; the version digit may be any hex digit.
bool ValidUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Checks length and alphabet without decoding: 43 characters of 6 bits give 258 bits, enough for
// 32 bytes.
bool ValidPublicKey(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    if (!IsAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

bool ValidShortID(std::string_view s) {
  if (s.size() > 16 || s.size() % 2 != 0) return false;
  for (char c : s) {
    if (!IsHex(c)) return false;
  }
  return true;
}

// At least two labels of letters, digits and inner hyphens, 1 to 63 characters each.
bool ValidServerName(std::string_view s) {
  if (s.size() > 253) return false;
  int labels = 0;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    std::string_view label = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // Must come before front() and back(), which are undefined on an empty view. It also refuses a
    // trailing dot: in "example.com." the last `start` is 12, the length of the text, so the final
    // label is empty.
    if (label.empty() || label.size() > 63) return false;
    if (!IsAlnum(label.front()) || !IsAlnum(label.back())) return false;
    for (char c : label) {
      if (!IsAlnum(c) && c != '-') return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

bool ValidFingerprint(std::string_view s) {
  if (s.size() < 2 || s.size() > 16) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

Error TypeError(const core::Json& j, std::string_view key, std::string_view want) {
  return Error(fmt::format("json: cannot decode {} into Profile.{} of type {}", core::JsonKind(j),
                           key, want));
}

// A missing or null key succeeds with `out` untouched, so the caller's earlier value stands.
// ReadInt and ReadStrings keep the same rule.
Status ReadString(const core::Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Fail(TypeError(*it, key, "string"));
  out = it->get<std::string>();
  return {};
}

Status ReadInt(const core::Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  // Comes first because is_number_integer is also true for unsigned values: without this range
  // check 18446744073709551615 would turn negative in the signed read.
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) {
      return Fail(TypeError(*it, key, "int"));
    }
    out = int64_t(it->get<uint64_t>());
    return {};
  }
  if (!it->is_number_integer()) return Fail(TypeError(*it, key, "int"));
  out = it->get<int64_t>();
  return {};
}

Status ReadStrings(const core::Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Fail(TypeError(*it, key, "[]string"));
  std::vector<std::string> v;
  for (const auto& e : *it) {
    if (e.is_null()) {
      v.emplace_back();
    } else if (e.is_string()) {
      v.push_back(e.get<std::string>());
    } else {
      return Fail(TypeError(e, key, "string"));
    }
  }
  out = std::move(v);
  return {};
}

}  // namespace

std::string& FirstPublicResolver() {
  static std::string resolver = "1.1.1.1";
  return resolver;
}

bool publicAddr(std::string_view ip) {
  auto a = core::IpAddr::Parse(ip);
  return a && IsPublic(*a);
}

Result<Profile> Profile::Normalize() const {
  Profile p = *this;

  auto addr = core::IpAddr::Parse(core::TrimSpace(p.Address));
  if (!addr || !addr->Is4() || !IsPublic(*addr)) {
    return Failf("xray: address {} is not a public IPv4 address", core::Quote(Address));
  }
  p.Address = addr->String();

  if (p.Port < 1 || p.Port > 65535) return Failf("xray: bad port {}", p.Port);

  if (!ValidUUID(p.UUID)) return Fail(Error("xray: bad uuid"));
  p.UUID = core::AsciiLower(p.UUID);

  // Empty means default, so the filling must precede the comparison, which is exact about letter
  // case.
  if (p.Flow.empty()) p.Flow = "xtls-rprx-vision";
  if (p.Network.empty()) p.Network = "tcp";
  if (p.Security.empty()) p.Security = "reality";
  if (p.Flow != "xtls-rprx-vision" || p.Network != "tcp" || p.Security != "reality") {
    return Failf("xray: unsupported flow/network/security {}/{}/{}", core::Quote(p.Flow),
                 core::Quote(p.Network), core::Quote(p.Security));
  }

  if (!ValidPublicKey(p.PublicKey)) return Fail(Error("xray: bad public key"));

  if (!ValidShortID(p.ShortID)) return Fail(Error("xray: bad short id"));
  p.ShortID = core::AsciiLower(p.ShortID);

  if (!ValidServerName(p.ServerName))
    return Failf("xray: bad server name {}", core::Quote(p.ServerName));

  if (p.Fingerprint.empty()) p.Fingerprint = "chrome";
  if (!ValidFingerprint(p.Fingerprint)) {
    return Failf("xray: bad fingerprint {}", core::Quote(p.Fingerprint));
  }

  // Zero means unset and has to be replaced before the clamp, which would otherwise make it 1280.
  if (p.MTU == 0) p.MTU = 1400;
  if (p.MTU < 1280) p.MTU = 1280;
  if (p.MTU > 1500) p.MTU = 1500;

  std::vector<std::string> dns;
  // Unusable entries are skipped without an error, and the limit of four counts accepted ones
  // only. Order and duplicates are kept, and a mapped address keeps its IPv6 spelling because
  // IsPublic unmaps its own copy.
  for (const auto& entry : DNS) {
    if (dns.size() == 4) break;
    auto a = core::IpAddr::Parse(core::TrimSpace(entry));
    if (!a || !IsPublic(*a)) continue;
    dns.push_back(a->String());
  }
  if (dns.empty()) dns.push_back(FirstPublicResolver());
  p.DNS = std::move(dns);
  return p;
}

std::vector<std::string> Args(bool kill_switch, const Profile& p) {
  std::string dns;
  for (size_t i = 0; i < p.DNS.size(); ++i) {
    if (i > 0) dns += ',';
    dns += p.DNS[i];
  }
  // The list has ten words whatever the profile holds: the resolvers share one word, and "-" keeps
  // an empty short id from becoming a blank one.
  return {"up",
          p.Address,
          std::to_string(p.Port),
          p.PublicKey,
          p.ShortID.empty() ? "-" : p.ShortID,
          p.ServerName,
          p.Fingerprint,
          std::to_string(p.MTU),
          dns,
          kill_switch ? "1" : "0"};
}

std::string HelperInput(const Profile& p) { return p.UUID + "\n"; }

// The name before the first '=' must match as a whole, ignoring case, so a line commented out with
// "#" does not count. The value is not looked at.
std::string AwgProtocol(std::string_view conf) {
  for (std::string_view line : core::SplitLines(conf)) {
    line = core::TrimSpace(line);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (core::EqualFoldAscii(core::TrimSpace(line.substr(0, eq)), "HeaderProtectionKey")) {
      return "awg3.1";
    }
  }
  return "awg2.0";
}

void PutProfile(core::Json& obj, const Profile& p) {
  obj["address"] = p.Address;
  obj["port"] = p.Port;
  obj["uuid"] = p.UUID;
  obj["flow"] = p.Flow;
  obj["network"] = p.Network;
  obj["security"] = p.Security;
  obj["publicKey"] = p.PublicKey;
  obj["shortId"] = p.ShortID;
  obj["serverName"] = p.ServerName;
  obj["fingerprint"] = p.Fingerprint;
  // Set before the loop so that an empty list is written as [] and an array already in `obj` is
  // replaced.
  obj["dns"] = core::Json::array();
  for (const auto& d : p.DNS) obj["dns"].push_back(d);
  obj["mtu"] = p.MTU;
  core::PutIfNotEmpty(obj, "nodeId", p.NodeID);
  core::PutIfNotEmpty(obj, "nodeCountry", p.NodeCountry);
}

core::Json ToJson(const Profile& p) {
  core::Json obj = core::Json::object();
  PutProfile(obj, p);
  return obj;
}

Status FromJson(const core::Json& obj, Profile& out) {
  if (obj.is_null()) return {};
  if (!obj.is_object()) {
    return Fail(Error(fmt::format("json: cannot decode {} into Profile", core::JsonKind(obj))));
  }
  // Working on a copy leaves `out` unchanged on failure. The copy starts from `out`, so absent
  // keys keep what it held.
  Profile p = out;
  // The braced list runs all the reads before the loop looks at a result, so with several bad keys
  // the error returned is the first in this order.
  for (auto st :
       {ReadString(obj, "address", p.Address), ReadInt(obj, "port", p.Port),
        ReadString(obj, "uuid", p.UUID), ReadString(obj, "flow", p.Flow),
        ReadString(obj, "network", p.Network), ReadString(obj, "security", p.Security),
        ReadString(obj, "publicKey", p.PublicKey), ReadString(obj, "shortId", p.ShortID),
        ReadString(obj, "serverName", p.ServerName), ReadString(obj, "fingerprint", p.Fingerprint),
        ReadStrings(obj, "dns", p.DNS), ReadInt(obj, "mtu", p.MTU),
        ReadString(obj, "nodeId", p.NodeID), ReadString(obj, "nodeCountry", p.NodeCountry)}) {
    if (!st) return st;
  }
  out = std::move(p);
  return {};
}

}  // namespace quarn::xray
