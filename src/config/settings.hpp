#pragma once
// settings.json: connect on launch, stay connected and each profile's kill switch.
// Written from the GTK thread and from the tray's click task: every read-modify-write
// holds the file's process-wide lock, and the file is replaced atomically, so a reader
// never sees a half-written file and two writers never lose each other's change.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn::config {

struct Settings {
  bool ConnectOnLaunch = false;
  bool StayConnected = false;
  std::map<std::string, bool> KillSwitch;  // only true entries are written by us

  // Folder 0755, file 0644; nothing is stored (and success) without a user
  // configuration directory.
  Status Save() const;
};

// "settings.json" in the "quarn" folder; none without a user configuration directory.
std::optional<std::string> SettingsPath();

// The settings from the file; missing, unreadable or invalid files give the defaults,
// a file with fields of other types keeps the fields that decoded.
Settings LoadSettings();
// Loads, lets `change` edit the record and saves it, all under the file's lock.
Status UpdateSettings(const std::function<void(Settings&)>& change);

// Nothing for an empty id; writes only when the stored value differs.
Status SetKillSwitch(const std::string& profile_id, bool on);
bool KillSwitchOn(const std::string& profile_id);

}  // namespace quarn::config
