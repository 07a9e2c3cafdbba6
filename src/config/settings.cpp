/*
 * Keeps the user settings as one JSON record that is loaded afresh on each read and written back
 * whole. UpdateSettings and SetKillSwitch hold the path's lock across load, edit and save, so no
 * change is lost between them. Plain reads take no lock and rely on atomic replacement. Without a
 * settings path, reads give defaults and writes succeed without storing.
 */
#include "config/settings.hpp"

#include <mutex>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace quarn::config {
namespace {

Settings decode(const std::string& text) {
  Settings s;
  auto json = core::ParseJson(text);
  if (!json || !json->is_object()) return s;
  core::ReadField(*json, "connectOnLaunch", s.ConnectOnLaunch);
  core::ReadField(*json, "stayConnected", s.StayConnected);
  if (auto it = json->find("killSwitch"); it != json->end() && it->is_object()) {
    for (const auto& [id, value] : it->items()) {
      // Entries of other types are skipped: {"a":true,"b":"on"} yields only "a".
      if (value.is_boolean()) s.KillSwitch[id] = value.get<bool>();
    }
  }
  return s;
}

Settings loadFrom(const std::string& path) { return decode(ReadUserFile(path)); }

// Caller holds PathLock(path).
Status saveLocked(const Settings& s, const std::string& path) {
  // Built from nothing, so keys that Settings does not hold are gone after a save.
  core::Json j = core::Json::object();
  j["connectOnLaunch"] = s.ConnectOnLaunch;
  j["stayConnected"] = s.StayConnected;
  if (!s.KillSwitch.empty()) {
    core::Json ks = core::Json::object();
    for (const auto& [id, on] : s.KillSwitch) ks[id] = on;  // std::map: sorted keys
    j["killSwitch"] = std::move(ks);
  }
  if (auto made = core::MkdirAll(core::DirName(path), 0755); !made) return made;
  return core::AtomicReplace(path, core::DumpJson(j, true), 0644);
}

}  // namespace

std::optional<std::string> SettingsPath() {
  return UserFilePath("settings.json", Fallback::NotStored);
}

// Writes this record as it stands, over any change stored since it was loaded; to alter one field,
// use UpdateSettings.
Status Settings::Save() const {
  auto path = SettingsPath();
  if (!path) return {};
  std::scoped_lock lock(core::PathLock(*path));
  return saveLocked(*this, *path);
}

Settings LoadSettings() {
  auto path = SettingsPath();
  if (!path) return {};
  return loadFrom(*path);
}

Status UpdateSettings(const std::function<void(Settings&)>& change) {
  auto path = SettingsPath();
  if (!path) return {};
  std::scoped_lock lock(core::PathLock(*path));
  Settings s = loadFrom(*path);
  // Runs under the lock, so `change` should only edit the record and not call Save or
  // SetKillSwitch, which take the same lock.
  change(s);
  return saveLocked(s, *path);
}

Status SetKillSwitch(const std::string& profile_id, bool on) {
  if (profile_id.empty()) return {};
  auto path = SettingsPath();
  if (!path) return {};
  std::scoped_lock lock(core::PathLock(*path));
  Settings s = loadFrom(*path);
  auto it = s.KillSwitch.find(profile_id);
  // An absent entry and a stored false both count as off.
  bool stored = it != s.KillSwitch.end() && it->second;
  if (stored == on) return {};
  if (on) {
    s.KillSwitch[profile_id] = true;
  } else {
    // Erased, not set to false, so the map does not keep profiles that are off.
    s.KillSwitch.erase(profile_id);
  }
  return saveLocked(s, *path);
}

bool KillSwitchOn(const std::string& profile_id) {
  if (profile_id.empty()) return false;
  Settings s = LoadSettings();
  auto it = s.KillSwitch.find(profile_id);
  return it != s.KillSwitch.end() && it->second;
}

}  // namespace quarn::config
