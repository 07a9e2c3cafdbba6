/*
 * Stores profile ids as the "pending" array of a JSON file. Queries load the file afresh without
 * the lock and rely on atomic replacement to see it whole. A change holds the path's lock from
 * load to replacement, so each one builds on the last.
 */
#include "config/mfapending.hpp"

#include <algorithm>
#include <mutex>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace quarn::config {
namespace {

std::vector<std::string> loadFrom(const std::string& path) {
  std::vector<std::string> ids;
  auto json = core::ParseJson(ReadUserFile(path));
  if (!json || !json->is_object()) return ids;
  auto it = json->find("pending");
  if (it == json->end() || !it->is_array()) return ids;
  for (const auto& v : *it) {
    // Elements that are not strings are skipped, and so are gone after the next rewrite.
    if (v.is_string()) ids.push_back(v.get<std::string>());
  }
  return ids;
}

}  // namespace

std::optional<std::string> PendingPath() {
  return UserFilePath("mfa-pending.json", Fallback::NotStored);
}

std::vector<std::string> PendingSessionEnds() {
  auto path = PendingPath();
  if (!path) return {};
  return loadFrom(*path);
}

bool PendingSessionEnd(const std::string& profile_id) {
  if (profile_id.empty()) return false;
  auto ids = PendingSessionEnds();
  return std::find(ids.begin(), ids.end(), profile_id) != ids.end();
}

Status SetPendingSessionEnd(const std::string& profile_id, bool on) {
  auto path = PendingPath();
  // With no place to store, or no id, the call succeeds and writes nothing.
  if (!path || profile_id.empty()) return {};
  // Taken before the load: two writers starting from the same list would drop one id.
  std::scoped_lock lock(core::PathLock(*path));
  auto ids = loadFrom(*path);
  bool listed = std::find(ids.begin(), ids.end(), profile_id) != ids.end();
  if (on == listed) return {};
  if (on) {
    ids.push_back(profile_id);
  } else {
    // Erases every copy: "x" taken from ["x","y","x"] leaves ["y"].
    std::erase(ids, profile_id);
  }
  if (ids.empty()) return core::RemoveIfExists(*path);
  core::Json j = core::Json::object();
  j["pending"] = ids;
  if (auto made = core::MkdirAll(core::DirName(*path), 0755); !made) return made;
  return core::AtomicReplace(*path, core::DumpJson(j, true), 0600);
}

}  // namespace quarn::config
