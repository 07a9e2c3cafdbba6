#pragma once
// Developer mode: whether the main window shows the environment switch. Belongs to one
// main window and is used on the GTK main thread only.
#include <string>
#include <string_view>

namespace quarn::config {

// A development build has developer mode always unlocked. Only a build made with
// QUARN_DEV_BUILD=1 is one; every other build is a release build.
#if defined(QUARN_DEV_BUILD) && QUARN_DEV_BUILD == 1
inline constexpr bool kDevelopmentBuild = true;
#else
inline constexpr bool kDevelopmentBuild = false;
#endif

// Taps on the version label that unlock developer mode.
inline constexpr int kUnlockTaps = 7;

class DeveloperMode {
 public:
  DeveloperMode(std::string path, bool dev_build) : path_(std::move(path)), devBuild_(dev_build) {}

  // A development build, unlocked by taps in this process, or the marker file exists.
  bool IsUnlocked() const;
  // IsUnlocked, or `environment` is not exactly "production".
  bool ShowsEnvironment(std::string_view environment) const;
  // 0 a tap counted, 1 unlocked by this tap, 2 the switch was already shown.
  int OnVersionTap(std::string_view environment);

 private:
  std::string path_;
  bool devBuild_;
  int taps_ = 0;
  bool sessionUnlocked_ = false;
};

// The marker file: "developer-mode" in the "quarn" folder of the user configuration
// directory, else "quarn-developer-mode" in TMPDIR (else /tmp).
std::string DeveloperModePath();
DeveloperMode NewDeveloperMode(std::string path, bool dev_build);

}  // namespace quarn::config
