// quarn-tunnel-standby on <address> ... | off | rebind
// "on": traffic leaves by the main table while the listed addresses keep the tunnel's;
// "off": back through the tunnel; "rebind": the tunnel takes a new local port.
#include <sys/random.h>

#include <string>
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
  helpers::Complain(self, "usage: on <ip> ... (at most 16) | off | rebind");
  return helpers::kBadArgs;
}
