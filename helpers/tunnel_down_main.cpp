// quarn-tunnel-down: takes down whatever tunnel of the client runs (the AmneziaWG
// interface or the Xray unit) with the policy rules, tables and DNS entry its start left
// (for Xray also its nft table and the src_valid_mark it turned on), and the refusal of
// IPv6 beside a tunnel of all IPv4.
#include <string>

#include "common.hpp"
#include "core/context.hpp"
#include "core/files.hpp"
#include "core/process.hpp"

using namespace quarn;

namespace {

// Runs and ignores the outcome: each step may have nothing to remove.
void quietly(const std::vector<std::string>& argv) {
  core::RunOptions opts;
  opts.timeout = std::chrono::seconds(30);
  (void)core::RunAny(Context::Background(), argv, opts);
}

}  // namespace

int main(int argc, char** /*argv*/) {
  helpers::ResetEnvironment();
  const char* self = "quarn-tunnel-down";
  if (argc != 1) {
    helpers::Complain(self, "takes no arguments");
    return helpers::kBadArgs;
  }
  if (helpers::XrayUnitActive()) quietly({"systemctl", "stop", helpers::kXrayUnit});
  (void)core::RemoveIfExists(helpers::kXrayConfig);
  std::optional<unsigned> table;
  if (helpers::TunnelExists()) {
    table = helpers::TunnelTable();
    quietly({"ip", "link", "del", "dev", helpers::kTunnelIface});
  }
  helpers::RemoveStandbyRules();
  helpers::ReleaseIPv6();
  helpers::RemoveXrayRoutes();
  if (table) {
    std::string t = std::to_string(*table);
    for (const char* family : {"-4", "-6"}) {
      for (int i = 0; i < 8; ++i) {
        auto r = core::RunAny(Context::Background(), {"ip", family, "rule", "del", "table", t});
        if (!r || r->exit_code != 0) break;
      }
      quietly({"ip", family, "rule", "del", "table", "main", "suppress_prefixlength", "0"});
    }
  }
  // The start gave the profile's DNS servers to resolvconf; they go as the tunnel's
  // own down command takes them away, or the system keeps a resolver only the gone
  // tunnel could reach.
  if (!core::LookPath("resolvconf").empty()) {
    std::string name = helpers::ResolvconfName(core::ReadFileOrEmpty(helpers::kInterfaceOrder));
    if (auto removed = helpers::Tool({"resolvconf", "-d", name, "-f"}); !removed) {
      helpers::Complain(self, removed.error().Text());
    }
  }
  for (const char* family : {"ip", "ip6"}) {
    for (const char* name : {"awg-quick-quarn", "wg-quick-quarn"}) {
      quietly({"nft", "delete", "table", family, name});
    }
  }
  if (helpers::TunnelExists()) {
    helpers::Complain(self, "the tunnel interface is still there");
    return helpers::kFailed;
  }
  return helpers::kDone;
}
