#pragma once
// The stay-connected preference: one process-wide flag, read from settings.json on first
// use and changed only through `setStayPref`. Any thread.
#include <atomic>

namespace quarn::ui {

std::atomic<bool>& stayFlag();
// Swaps the flag to `on` (nothing more when it already was), saves it in settings.json
// (a failure is logged) and sets the tray's check item.
void setStayPref(bool on);

}  // namespace quarn::ui
