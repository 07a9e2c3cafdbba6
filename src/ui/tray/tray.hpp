#pragma once
// The tray icon and its menu: one per process, started by the first main window and
// kept until the process ends. The menu acts on the window that last called
// `startTray`; its texts keep the language they were built in.
#include <string>

namespace quarn::ui {

// The tray item's bus name once the tray was started, else "". Any thread.
std::string TrayBusName();
// Sets the stay-connected item's check once the menu is built. Any thread.
void TraySetStayChecked(bool on);

}  // namespace quarn::ui
