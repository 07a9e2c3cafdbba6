/*
 * Keeps the remembered home and Box ids in one JSON file. LoadHomeEnroll decodes it into a plain
 * value, while most changing methods pass a small edit to update(), which holds the path's lock
 * across read, edit and replace. Because such an edit works on the freshly decoded state and not
 * on the object it was called on, a caller with an old copy cannot undo newer changes.
 */
#include "config/homeenroll.hpp"

#include <algorithm>
#include <functional>
#include <mutex>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"

namespace quarn::config {
namespace {

bool contains(const std::vector<std::string>& list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

void readList(const core::Json& j, const char* key, std::vector<std::string>& out) {
  auto it = j.find(key);
  // An empty enrolled or declined list is stored as null, which fails is_array() and so loads as
  // empty again. Elements that are not strings are skipped below: ["d1", 7] gives just d1.
  if (it == j.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
}

HomeEnrollState decode(const std::string& text) {
  HomeEnrollState s;
  auto j = core::ParseJson(text);
  if (!j || !j->is_object()) return s;
  readList(*j, "enrolled", s.Enrolled);
  readList(*j, "declined", s.Declined);
  readList(*j, "removed", s.Removed);
  readList(*j, "autoAdded", s.AutoAdded);
  if (auto it = j->find("dismissedOffers"); it != j->end() && it->is_object()) {
    for (const auto& [id, at] : it->items()) {
      if (at.is_string()) s.DismissedOffers[id] = at.get<std::string>();
    }
  }
  return s;
}

core::Json listOrNull(const std::vector<std::string>& list) {
  return list.empty() ? core::Json(nullptr) : core::Json(list);
}

// Caller holds PathLock(path).
void saveLocked(const HomeEnrollState& s, const std::string& path) {
  if (!core::MkdirAll(core::DirName(path), 0700)) return;
  // Best effort: a failed write only loses this change at the next start.
  (void)core::AtomicReplace(path, EncodeHomeEnroll(s), 0600);
}

// Reads the stored state, lets `change` edit it and writes it back, under the file's lock.
void update(const std::function<void(HomeEnrollState&)>& change) {
  const std::string path = HomeEnrollPath();
  if (path.empty()) return;
  // The lock spans the read and the write; taken for each alone, two threads could start from the
  // same list and the later write would drop the other's id. `change` runs under it, so it should
  // touch only the state it is handed.
  std::scoped_lock lock(core::PathLock(path));
  HomeEnrollState s = decode(ReadUserFile(path));
  change(s);
  saveLocked(s, path);
}

}  // namespace

std::string HomeEnrollPath() {
  return UserFilePath("home_enroll.json", Fallback::NotStored).value_or("");
}

HomeEnrollState LoadHomeEnroll() {
  const std::string path = HomeEnrollPath();
  if (path.empty()) return {};
  std::scoped_lock lock(core::PathLock(path));
  return decode(ReadUserFile(path));
}

std::string EncodeHomeEnroll(const HomeEnrollState& s) {
  core::Json j = core::Json::object();
  j["enrolled"] = listOrNull(s.Enrolled);
  j["declined"] = listOrNull(s.Declined);
  if (!s.Removed.empty()) j["removed"] = s.Removed;
  if (!s.AutoAdded.empty()) j["autoAdded"] = s.AutoAdded;
  if (!s.DismissedOffers.empty()) {
    core::Json offers = core::Json::object();
    for (const auto& [id, at] : s.DismissedOffers) offers[id] = at;  // sorted: std::map order
    j["dismissedOffers"] = std::move(offers);
  }
  return core::DumpJson(j, true);
}

std::set<std::string> IDs(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

bool HomeEnrollState::Seen(const std::string& node_id) const {
  return contains(Enrolled, node_id) || contains(Declined, node_id);
}

// The empty id needs its own check, since MarkEnrolled does not refuse it and the stored list may
// hold one.
bool HomeEnrollState::JoinedBefore(const std::string& node_id) const {
  return !node_id.empty() && contains(Enrolled, node_id);
}

void HomeEnrollState::MarkEnrolled(const std::string& node_id) const {
  update([&](HomeEnrollState& s) {
    // Seen also looks at Declined, so the first answer stands: marking a declined id as enrolled
    // alters neither list.
    if (!s.Seen(node_id)) s.Enrolled.push_back(node_id);
  });
}

void HomeEnrollState::MarkDeclined(const std::string& node_id) const {
  update([&](HomeEnrollState& s) {
    if (!s.Seen(node_id)) s.Declined.push_back(node_id);
  });
}

void HomeEnrollState::MarkAutoAdded(const std::string& node_id) const {
  update([&](HomeEnrollState& s) {
    // The two lists are checked separately: an id declined earlier stays out of Enrolled but still
    // enters AutoAdded.
    if (!s.Seen(node_id)) s.Enrolled.push_back(node_id);
    if (!contains(s.AutoAdded, node_id)) s.AutoAdded.push_back(node_id);
  });
}

void HomeEnrollState::MarkRemoved(const std::string& node_id) const {
  if (node_id.empty()) return;
  const std::string path = HomeEnrollPath();
  if (path.empty()) return;
  std::scoped_lock lock(core::PathLock(path));
  HomeEnrollState s = decode(ReadUserFile(path));
  // Locking and reading are done here instead of through update(), which always writes; an id
  // already listed returns with the file untouched.
  if (contains(s.Removed, node_id)) return;
  s.Removed.push_back(node_id);
  saveLocked(s, path);
}

void HomeEnrollState::MarkDeletedInAdmin(const std::string& node_id) const {
  if (node_id.empty()) return;
  // Once out of Enrolled, an id that is not in Declined is no longer Seen and can be enrolled or
  // declined afresh.
  update([&](HomeEnrollState& s) { std::erase(s.Enrolled, node_id); });
}

void HomeEnrollState::SetDismissedOffers(const std::map<std::string, std::string>& offers) const {
  // Replaces the whole map, so offers missing from the argument are forgotten and an empty map
  // drops the key from the file.
  update([&](HomeEnrollState& s) { s.DismissedOffers = offers; });
}

// Unlike the Marks this does not read first, so changes stored since this value was loaded are
// overwritten.
void HomeEnrollState::save() const {
  const std::string path = HomeEnrollPath();
  if (path.empty()) return;
  std::scoped_lock lock(core::PathLock(path));
  saveLocked(*this, path);
}

}  // namespace quarn::config
