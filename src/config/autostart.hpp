#pragma once
// Launch at login: "quarn.desktop" in the "autostart" folder of the user configuration
// directory. Without that directory the entry counts as absent and changes succeed.
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn::config {

std::optional<std::string> AutostartPath();
// Whether the entry is there and not empty.
bool AutostartEnabled();
// On: writes the entry for the running executable (folder 0755, file 0644).
// Off: removes it; a missing file is success.
Status SetAutostart(bool on);
// The six lines of the entry; the path is quoted for the Exec key.
std::string AutostartEntry(const std::string& executable);

}  // namespace quarn::config
