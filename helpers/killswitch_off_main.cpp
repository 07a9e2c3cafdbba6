// quarn-killswitch-off: removes the kill-switch block.
#include "common.hpp"
#include "killswitch/rules.hpp"

using namespace quarn;

// Loads the same removal script as "quarn-killswitch off" and reports a failed load through the
// exit status.
int main(int argc, char** /*argv*/) {
  helpers::ResetEnvironment();
  const char* self = "quarn-killswitch-off";
  // The program name counts as one, so any extra word is refused before the rules are touched.
  if (argc != 1) {
    helpers::Complain(self, "takes no arguments");
    return helpers::kBadArgs;
  }
  if (auto removed = helpers::LoadNft(killswitch::RemoveRules()); !removed) {
    helpers::Complain(self, removed.error().Text());
    return helpers::kFailed;
  }
  return helpers::kDone;
}
