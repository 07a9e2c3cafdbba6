#include "node/node.hpp"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <string_view>

#include "config/service_config.hpp"
#include "node/hooks.hpp"

namespace quarn::node {
namespace {

constexpr std::array<std::string_view, 7> kCommands = {"run",    "pair",    "setup",   "enable",
                                                       "status", "disable", "selftest"};

void usage() { std::fputs(UsageText().c_str(), stderr); }

}  // namespace

Hooks& GetHooks() {
  static Hooks hooks{.effective_uid = [] { return geteuid(); }};
  return hooks;
}

std::string UsageText() {
  return "Quarn Home node commands:\n"
         "  sudo quarn node pair <PAIRING-CODE> [--api URL] [name]   pair this machine with "
         "your order\n"
         "  sudo quarn node enable <PAIRING-CODE> [--api URL] [name] pair + install as a boot "
         "service\n"
         "  sudo quarn node disable                                  stop service, tear down, "
         "unpair\n"
         "  sudo quarn node run                                      run the node (heartbeat + "
         "tunnel)\n"
         "  sudo quarn node setup [--api URL] [--addr :80]           serve the local pairing "
         "page (Quarn Box)\n"
         "  sudo quarn node status                                   show pairing state and "
         "peer map\n"
         "  sudo quarn node selftest                                 check that devices can "
         "reach this Home\n";
}

int Main(const std::vector<std::string>& args) {
  if (args.empty()) {
    usage();
    return 2;
  }
  if (GetHooks().effective_uid() != 0) {
    std::fputs("quarn node must run as root (sudo quarn node ...)\n", stderr);
    return 1;
  }
  [[maybe_unused]] const config::Config settings = config::Load();
  const std::string& word = args.front();
  for (std::string_view command : kCommands) {
    if (word == command) {
      // The command handlers come with the node itself.
      std::fprintf(stderr, "quarn node %s: not available in this build\n", word.c_str());
      return 1;
    }
  }
  usage();
  return 2;
}

}  // namespace quarn::node
