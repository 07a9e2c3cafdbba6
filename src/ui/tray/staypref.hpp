#pragma once
// The stay-connected preference: one process-wide flag, filled from settings.json by the
// first loadStayPref and changed only through setStayPref. It is shown by the tray's
// check item and the main window's drawer switch. Any thread.
#include <atomic>

namespace quarn::ui {

std::atomic<bool>& stayFlag();
// Fills the flag from settings.json, once per process.
void loadStayPref();
// Swaps the flag to `on` (nothing more when it already was), saves it, checks the tray's
// item and calls the window's hook on the GTK thread.
void setStayPref(bool on);
// What shows the flag in the main window; called on the GTK thread after each change.
// The window sets it; nullptr for none.
void setStayPrefShown(void (*shown)(bool on));

}  // namespace quarn::ui
