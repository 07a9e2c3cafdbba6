// quarn-killswitch on <address> <port>[/tcp] ... | off
// Loads or removes the kill-switch block in one nft transaction.
#include <string>
#include <vector>

#include "common.hpp"
#include "core/text.hpp"
#include "killswitch/endpoint.hpp"
#include "killswitch/rules.hpp"

using namespace quarn;

int main(int argc, char** argv) {
  helpers::ResetEnvironment();
  const char* self = "quarn-killswitch";
  std::vector<std::string> words(argv + 1, argv + argc);
  std::string script;
  if (words.size() == 1 && words[0] == "off") {
    script = killswitch::RemoveRules();
  } else if (!words.empty() && words[0] == "on") {
    std::vector<std::string> pairs(words.begin() + 1, words.end());
    auto endpoints = killswitch::ParseArgs(pairs);
    if (!endpoints) {
      helpers::Complain(self, endpoints.error().Text());
      return helpers::kBadArgs;
    }
    // Only the one text that the client writes for an address is taken.
    for (size_t i = 0; i < pairs.size(); i += 2) {
      if (!helpers::CanonicalAddress(pairs[i])) {
        helpers::Complain(self, "bad address " + core::Quote(pairs[i]));
        return helpers::kBadArgs;
      }
    }
    script = killswitch::Rules(*endpoints);
  } else {
    helpers::Complain(self, "usage: on <ip> <port>[/tcp] ... | off");
    return helpers::kBadArgs;
  }
  if (auto loaded = helpers::LoadNft(script); !loaded) {
    helpers::Complain(self, loaded.error().Text());
    return helpers::kFailed;
  }
  return helpers::kDone;
}
