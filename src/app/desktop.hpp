#pragma once
// The desktop client's entry, in the module the executable opens in desktop mode.

// Sets up and runs the GTK application with the process's arguments; ends the process
// with the application's status. Runs on the main thread, before any other thread.
extern "C" int QuarnDesktopMain(int argc, char** argv);

namespace quarn::app {
// The entry's symbol name, as the executable looks it up.
inline constexpr const char* kDesktopEntry = "QuarnDesktopMain";
// The package that installs the module.
inline constexpr const char* kDesktopPackage = "quarn";
}  // namespace quarn::app
