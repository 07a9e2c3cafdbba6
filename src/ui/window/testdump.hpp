#pragma once
// Test builds only: lets a process-level test read what the real program's main window
// shows, without a screen reader on the bus.
#include <string>

namespace quarn::ui {

#ifdef QUARN_TESTING
// Once the live main window is mapped, writes its title and the texts of its visible
// labels, one per line, to `path` (through a temporary file and a rename). GTK thread.
void DumpWindowTextsWhenShown(const std::string& path);
#endif

}  // namespace quarn::ui
