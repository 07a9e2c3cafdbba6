/*
 * Decides whether the environment switch shows, from a build flag, an unlock kept in memory and a
 * marker file that is looked up again while neither of those holds.
 */
#include "config/devmode.hpp"

#include "config/environment.hpp"
#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace quarn::config {

bool DeveloperMode::IsUnlocked() const {
  return devBuild_ || sessionUnlocked_ || UserFileExists(path_);
}

bool DeveloperMode::ShowsEnvironment(std::string_view environment) const {
  return IsUnlocked() || environment != kProduction;
}

int DeveloperMode::OnVersionTap(std::string_view environment) {
  if (ShowsEnvironment(environment)) return 2;
  // Only taps made while the switch is hidden get here: with kUnlockTaps at 7, taps one to six
  // return 0 and the seventh unlocks.
  if (++taps_ < kUnlockTaps) return 0;
  taps_ = 0;
  sessionUnlocked_ = true;
  // A failed marker write only keeps the unlock to this process.
  if (core::MkdirAll(core::DirName(path_), 0700)) (void)WriteUserFile(path_, "1", 0600);
  return 1;
}

std::string DeveloperModePath() { return *UserFilePath("developer-mode", Fallback::Prefixed); }

DeveloperMode NewDeveloperMode(std::string path, bool dev_build) {
  return DeveloperMode(std::move(path), dev_build);
}

}  // namespace quarn::config
