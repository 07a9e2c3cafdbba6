// quarn-tunnel-standby on <address> ... | off | rebind | refuse-ipv6 | release-ipv6
// "on": traffic leaves by the main table while the listed addresses keep the tunnel's;
// "off": back through the tunnel; "rebind": the tunnel takes a new local port.
// "refuse-ipv6", the tunnel start's last step: a tunnel of all IPv4 that carries no IPv6
// refuses IPv6 instead of letting it out beside it; "release-ipv6", the first step of
// its way down, takes that away again.
#include <sys/random.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common.hpp"
#include "core/text.hpp"
#include "killswitch/endpoint.hpp"

using namespace quarn;

namespace {

const char* self = "quarn-tunnel-standby";

int on(const std::vector<std::string>& words) {
  std::vector<core::IpAddr> addrs;
  for (const std::string& w : words) {
    auto a = helpers::CanonicalAddress(w);
    if (!a) {
      helpers::Complain(self, "bad address " + core::Quote(w));
      return helpers::kBadArgs;
    }
    addrs.push_back(*a);
  }
  auto table = helpers::TunnelTable();
  if (!helpers::TunnelExists() || !table) {
    helpers::Complain(self, "no tunnel with policy routing to stand by from");
    return helpers::kFailed;
  }
  helpers::RemoveStandbyRules();
  std::string t = std::to_string(*table);
  // The tunnel's own packets carry its mark and keep the main table, even to a listed
  // address that is the server's endpoint: in the tunnel they would loop. A rule goes
  // after those of its priority already there, so this one is matched first.
  for (const char* family : {"-4", "-6"}) {
    if (auto added = helpers::Tool({"ip", family, "rule", "add", "fwmark", t, "lookup", "main",
                                    "priority", helpers::kStandbyToTunnel});
        !added) {
      helpers::RemoveStandbyRules();
      helpers::Complain(self, added.error().Text());
      return helpers::kFailed;
    }
  }
  for (const auto& a : addrs) {
    std::string family = a.Is4() ? "-4" : "-6";
    std::string to = a.String() + (a.Is4() ? "/32" : "/128");
    if (auto added = helpers::Tool({"ip", family, "rule", "add", "to", to, "lookup", t, "priority",
                                    helpers::kStandbyToTunnel});
        !added) {
      helpers::RemoveStandbyRules();
      helpers::Complain(self, added.error().Text());
      return helpers::kFailed;
    }
  }
  for (const char* family : {"-4", "-6"}) {
    if (auto added = helpers::Tool(
            {"ip", family, "rule", "add", "lookup", "main", "priority", helpers::kStandbyMain});
        !added) {
      helpers::RemoveStandbyRules();
      helpers::Complain(self, added.error().Text());
      return helpers::kFailed;
    }
  }
  return helpers::kDone;
}

int rebind() {
  if (!helpers::TunnelExists()) {
    helpers::Complain(self, "no tunnel");
    return helpers::kFailed;
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r) break;
    unsigned port = 49152 + r % (65536 - 49152);
    if (helpers::Tool({helpers::TunnelTool(), "set", helpers::kTunnelIface, "listen-port",
                       std::to_string(port)})) {
      return helpers::kDone;
    }
  }
  helpers::Complain(self, "no new local port");
  return helpers::kFailed;
}

// What the tunnel carries, as the interface has it: all of IPv4, all of IPv6.
struct Carried {
  bool all4 = false;
  bool all6 = false;
};

std::optional<Carried> carried() {
  auto out =
      helpers::ToolOutput({helpers::TunnelTool(), "show", helpers::kTunnelIface, "allowed-ips"});
  if (!out) return std::nullopt;
  Carried c;
  for (std::string_view w : core::Fields(*out)) {
    if (w == "0.0.0.0/0") c.all4 = true;
    if (w == "::/0") c.all6 = true;
  }
  return c;
}

int refuseIPv6() {
  if (!helpers::HaveIPv6()) return helpers::kDone;
  if (!helpers::TunnelExists()) {
    helpers::Complain(self, "no tunnel");
    return helpers::kFailed;
  }
  auto c = carried();
  if (!c) {
    helpers::Complain(self, "the tunnel's routes cannot be read");
    return helpers::kFailed;
  }
  auto table = helpers::TunnelTable();
  // Without its policy routing the tunnel takes no default: nothing goes beside it that
  // would not go anyway.
  if (!c->all4 || c->all6 || !table) return helpers::kDone;
  // A session that ended without its way down may have left one.
  helpers::ReleaseIPv6();
  if (auto refused = helpers::RefuseIPv6(*table); !refused) {
    helpers::Complain(self, refused.error().Text());
    return helpers::kFailed;
  }
  return helpers::kDone;
}

}  // namespace

int main(int argc, char** argv) {
  helpers::ResetEnvironment();
  std::vector<std::string> words(argv + 1, argv + argc);
  if (words.size() >= 2 && words.size() <= helpers::kMaxAddresses + 1 && words[0] == "on") {
    return on(std::vector<std::string>(words.begin() + 1, words.end()));
  }
  if (words.size() == 1 && words[0] == "off") {
    helpers::RemoveStandbyRules();
    return helpers::kDone;
  }
  if (words.size() == 1 && words[0] == "rebind") return rebind();
  if (words.size() == 1 && words[0] == "refuse-ipv6") return refuseIPv6();
  if (words.size() == 1 && words[0] == "release-ipv6") {
    helpers::ReleaseIPv6();
    return helpers::kDone;
  }
  helpers::Complain(self,
                    "usage: on <ip> ... (at most 16) | off | rebind | refuse-ipv6 | release-ipv6");
  return helpers::kBadArgs;
}
