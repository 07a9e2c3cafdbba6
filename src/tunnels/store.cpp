/*
 * Keeps the saved profiles in memory and mirrors them to a JSON file, with pending texts and the
 * last selection in two files beside it. Opening reads the list once; later list queries are
 * answered from memory, while pending entries and the selection are read from disk on each call.
 * Changes take the mutex, edit the list and rewrite the whole file through saveLocked. Methods
 * ending in Locked expect the caller to hold that mutex, which is not recursive. A list file that
 * could not be used at open is moved aside before the first save, so that its content is not
 * overwritten.
 */
#include "tunnels/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "config/userfile.hpp"
#include "core/clock.hpp"
#include "core/files.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::tunnels {
namespace {

// Nested replaced imports deeper than this are not read: our own files never come close,
// and a crafted file must not exhaust the stack.
constexpr int kMaxNesting = 32;

// Fields are read one at a time into a default record, so a missing key leaves its default. The
// depth counts how far this record sits inside replacedImports, with 0 for an entry of the list
// itself.
SavedTunnel fromJson(const core::Json& j, int depth) {
  SavedTunnel t;
  if (!j.is_object()) return t;
  core::ReadField(j, "id", t.ID);
  core::ReadField(j, "label", t.Label);
  core::ReadField(j, "conf", t.Conf);
  core::ReadField(j, "source", t.Source);
  core::ReadField(j, "card", t.Card);
  core::ReadField(j, "activated", t.Activated);
  core::ReadField(j, "pendingKey", t.PendingKey);
  core::ReadField(j, "pendingId", t.PendingID);
  core::ReadField(j, "homeNodeId", t.HomeNodeID);
  core::ReadField(j, "homeEnvironment", t.HomeEnvironment);
  core::ReadField(j, "homeAccount", t.HomeAccount);
  core::ReadField(j, "enrolled", t.Enrolled);
  core::ReadField(j, "imported", t.Imported);
  core::ReadField(j, "renamed", t.Renamed);
  // A record at depth 31 still reads its children, at depth 32; those keep their own fields but
  // lose any replacedImports of their own.
  if (auto it = j.find("replacedImports"); it != j.end() && it->is_array() && depth < kMaxNesting) {
    for (const auto& e : *it) t.ReplacedImports.push_back(fromJson(e, depth + 1));
  }
  if (auto it = j.find("knownConfs"); it != j.end() && it->is_array()) {
    // An element that is not a string becomes an empty text. It matches no configuration, because
    // Runs rejects an empty text first.
    for (const auto& e : *it) t.KnownConfs.push_back(e.is_string() ? e.get<std::string>() : "");
  }
  core::ReadField(j, "orderId", t.OrderID);
  core::ReadField(j, "countryCode", t.CountryCode);
  return t;
}

bool isBlank(std::string_view s) { return core::TrimSpace(s).empty(); }

// Plain functions, because removeWhereLocked takes a function pointer and a member function does
// not convert to one.
bool userRemovable(const SavedTunnel& t) { return t.IsUserRemovable(); }
bool enrolledHome(const SavedTunnel& t) { return t.IsEnrolledHome(); }

}  // namespace

// --- SavedTunnel ---

std::string SavedTunnel::AccountVpnUserID() const {
  // Both the source and the prefix must fit, so "acct:42" gives "42" only on a record whose source
  // is the account.
  if (Source != kSourceAccount || !ID.starts_with(kAccountIDPrefix)) return "";
  return ID.substr(kAccountIDPrefix.size());
}

bool SavedTunnel::IsCard() const { return !Card.empty() && !Activated; }

bool SavedTunnel::IsEnrolledHome() const {
  // A home configuration alone is not enough: it must not be imported, and needs at least one sign
  // of the account, which is the enrolled flag, an account or a node id.
  return IsHome(Conf, HomeNodeID) && !Imported &&
         (Enrolled || !HomeAccount.empty() || !HomeNodeID.empty());
}

bool SavedTunnel::BelongsToAccount() const { return Source == kSourceAccount || IsEnrolledHome(); }

bool SavedTunnel::IsUserRemovable() const { return !BelongsToAccount(); }

bool SavedTunnel::IsUserRenamable() const { return Source == kSourceImport; }

bool SavedTunnel::Runs(std::string_view conf) const {
  if (conf.empty()) return false;
  if (conf == Conf) return true;
  if (std::find(KnownConfs.begin(), KnownConfs.end(), conf) != KnownConfs.end()) return true;
  // The search recurses, so a text known to an import that was itself replaced by a replaced
  // import is found too.
  return std::any_of(ReplacedImports.begin(), ReplacedImports.end(),
                     [&](const SavedTunnel& r) { return r.Runs(conf); });
}

std::vector<std::string> KnownConfsAfter(const std::vector<std::string>& earlier,
                                         const std::vector<std::string>& added,
                                         std::string_view current) {
  std::vector<std::string> all = earlier;
  all.insert(all.end(), added.begin(), added.end());
  // Walk from the newest, keeping each text's last occurrence.
  std::vector<std::string> newest_first;
  // The views point into the strings of all, which must therefore stay unchanged until the loop
  // ends.
  std::set<std::string_view> seen;
  for (auto it = all.rbegin(); it != all.rend() && newest_first.size() < kMaxKnownConfs; ++it) {
    // The current text and repeats are skipped before they count towards the limit. With earlier
    // {"A", "B", "A", "C"}, nothing added and current "C", the walk keeps "A" and "B", and the
    // result is {"B", "A"}.
    if (*it == current || !seen.insert(*it).second) continue;
    newest_first.push_back(*it);
  }
  return {newest_first.rbegin(), newest_first.rend()};
}

// --- JSON ---

core::Json ToJson(const SavedTunnel& t) {
  core::Json j = core::Json::object();
  j["id"] = t.ID;
  j["label"] = t.Label;
  j["conf"] = t.Conf;
  j["source"] = t.Source;
  // Keys left out here read back as empty or false in fromJson, so a record survives the round
  // trip. A new field has to be added in both functions.
  core::PutIfNotEmpty(j, "card", t.Card);
  core::PutIfTrue(j, "activated", t.Activated);
  core::PutIfNotEmpty(j, "pendingKey", t.PendingKey);
  core::PutIfNotEmpty(j, "pendingId", t.PendingID);
  core::PutIfNotEmpty(j, "homeNodeId", t.HomeNodeID);
  core::PutIfNotEmpty(j, "homeEnvironment", t.HomeEnvironment);
  core::PutIfNotEmpty(j, "homeAccount", t.HomeAccount);
  core::PutIfTrue(j, "enrolled", t.Enrolled);
  core::PutIfTrue(j, "imported", t.Imported);
  core::PutIfTrue(j, "renamed", t.Renamed);
  if (!t.ReplacedImports.empty()) {
    core::Json list = core::Json::array();
    for (const auto& r : t.ReplacedImports) list.push_back(ToJson(r));
    j["replacedImports"] = std::move(list);
  }
  if (!t.KnownConfs.empty()) j["knownConfs"] = t.KnownConfs;
  core::PutIfNotEmpty(j, "orderId", t.OrderID);
  core::PutIfNotEmpty(j, "countryCode", t.CountryCode);
  return j;
}

SavedTunnel FromJson(const core::Json& j) { return fromJson(j, 0); }

std::string EncodeList(const std::vector<SavedTunnel>& list) {
  core::Json arr = core::Json::array();
  for (const auto& t : list) arr.push_back(ToJson(t));
  return core::DumpJson(arr, true);
}

std::optional<std::vector<SavedTunnel>> DecodeList(std::string_view text) {
  auto j = core::ParseJson(text);
  // Invalid UTF-8 inside strings reads as U+FFFD rather than losing the whole list.
  if (!j && !core::IsValidUtf8(text)) j = core::ParseJson(core::ToValidUtf8(text));
  if (!j) return std::nullopt;
  std::vector<SavedTunnel> list;
  // Returning an empty list rather than nullopt matters to openFiles, which treats nullopt as an
  // unusable file.
  if (j->is_null()) return list;
  if (!j->is_array()) return std::nullopt;
  for (const auto& e : *j) list.push_back(fromJson(e, 0));
  return list;
}

// Results are gathered in a map first and applied at the end, so a switch turned off for one
// rename cannot hide its old value from another.
void KillSwitchAfter(const RenameMap& renames, KillSwitches& switches) {
  std::map<std::string, bool> outcome;
  // Old ids start as off, and one that is also a new id is overwritten below. For a to b with a
  // on, the map ends as a off, b on.
  for (const auto& [old_id, new_id] : renames) outcome[old_id] = false;
  for (const auto& [old_id, new_id] : renames) {
    auto it = outcome.find(new_id);
    // The first term covers several old ids merging into one: with a and b both going to c and
    // only a on, the second pass must not turn c off again.
    bool on = (it != outcome.end() && it->second) || switches.IsOn(new_id) || switches.IsOn(old_id);
    outcome[new_id] = on;
  }
  for (const auto& [id, on] : outcome) switches.Set(id, on);
}

// --- Store: opening and files ---

Store::Store(Files files)
    : path_(std::move(files.list)),
      pending_path_(std::move(files.pending)),
      last_path_(std::move(files.last)),
      shared_folder_(files.shared_folder) {}

std::shared_ptr<Store> Store::Open() {
  std::string list = *config::UserFilePath("tunnels.json", config::Fallback::Prefixed);
  // The folder and the shared flag are worked out before the next statement moves list away.
  const std::string dir = core::DirName(list);
  const bool shared = config::InSharedTemp(list);
  return openFiles({std::move(list), core::JoinPath(dir, "tunnels-pending.json"),
                    *config::UserFilePath("last.txt", config::Fallback::Prefixed), shared});
}

std::shared_ptr<Store> Store::OpenAt(const std::string& path) {
  const std::string dir = core::DirName(path);
  return openFiles(
      {path, core::JoinPath(dir, "tunnels-pending.json"), core::JoinPath(dir, "last.txt"), false});
}

// A missing or blank file gives an empty, usable list. A file that cannot be read or decoded also
// gives an empty list, but is marked so that the first save moves it aside.
std::shared_ptr<Store> Store::openFiles(Files files) {
  // Temp files of writers killed mid-replace hold private keys: gone at the next open.
  for (const std::string& p : {files.list, files.pending, files.last}) core::RemoveStaleTemps(p);
  // The constructor is private, so std::make_shared could not call it.
  std::shared_ptr<Store> s(new Store(std::move(files)));
  auto text = s->readFile(s->path_);
  std::optional<std::vector<SavedTunnel>> list;
  if (text) {
    list = DecodeList(*text);
    if (!list && isBlank(*text)) list.emplace();
  } else if (text.error().Is(kNotFound)) {
    list.emplace();
  } else {
    core::Logf("[quarn] profile list: {}", text.error());
  }
  if (list) {
    s->list_ = std::move(*list);
    return s;
  }
  // It exists but cannot be used: start empty, and keep the file for the user. A FIFO or
  // a link of ours is moved aside too; another user's file in a shared folder is not ours.
  struct stat st {};
  // lstat describes the entry itself and not a link's target, and the owner check leaves other
  // users' files unmarked.
  if (::lstat(s->path_.c_str(), &st) == 0 && st.st_uid == ::geteuid()) {
    s->unreadable_ = true;
    // Device and inode identify this very file, so a later save can tell whether the path still
    // holds it.
    s->unreadable_id_ = {st.st_dev, st.st_ino};
  }
  return s;
}

Result<std::string> Store::readFile(const std::string& path) const {
  // In the shared folder the file must also be ours. Both readers get the same size limit.
  return shared_folder_ ? core::ReadOwned(path, kListFileMax)
                        : core::ReadRegular(path, kListFileMax);
}

// The folder is created for the owner only, and just when missing, so an existing folder keeps its
// mode.
Status Store::writePrivateLocked(const std::string& path, std::string_view data) {
  const std::string dir = core::DirName(path);
  if (!core::Exists(dir)) {
    if (auto made = core::MkdirAll(dir, 0700); !made) return made;
  }
  return core::AtomicReplace(path, data, 0600);
}

Status Store::keepUnreadableLocked() {
  if (!unreadable_) return {};
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 ||
      std::pair<dev_t, ino_t>{st.st_dev, st.st_ino} != unreadable_id_) {
    unreadable_ = false;  // someone else has replaced or removed it already
    return {};
  }
  auto now = core::SystemClock().Now();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The suffix is the time in whole seconds since the epoch, so a save at second 100 would give a
  // name ending in ".corrupt-100".
  const std::string aside = path_ + ".corrupt-" + std::to_string(secs);
  if (::rename(path_.c_str(), aside.c_str()) != 0) {
    // The flag stays set on failure, so this save stops without touching the file and the next one
    // tries again.
    return Failf("keep unreadable profile list {}: {}", path_, std::strerror(errno));
  }
  if (S_ISREG(st.st_mode)) ::chmod(aside.c_str(), 0600);  // a link's target is not ours to change
  unreadable_ = false;
  core::Logf("[quarn] profile list {} could not be read; kept as {}", path_, aside);
  return {};
}

Status Store::saveLocked() {
  // This must come before the write, which would otherwise replace the unreadable file.
  if (auto kept = keepUnreadableLocked(); !kept) return kept;
  return writePrivateLocked(path_, EncodeList(list_));
}

// Nothing is cached: each call reads the file again, and a missing or unusable file counts as no
// entries.
std::map<std::string, std::string> Store::loadPendingLocked() const {
  std::map<std::string, std::string> out;
  auto text = readFile(pending_path_);
  if (!text) return out;
  auto j = core::ParseJson(*text);
  if (!j || !j->is_object()) return out;
  for (const auto& [k, v] : j->items()) {
    // One value that is not a string makes the whole map count as empty, entries already copied
    // included.
    if (!v.is_string()) return {};
    out[k] = v.get<std::string>();
  }
  return out;
}

// An empty text means removal, so an empty entry is not stored.
Status Store::setPendingLocked(const std::string& id, const std::string& text) {
  auto map = loadPendingLocked();
  if (!text.empty()) {
    map[id] = text;
  } else if (map.erase(id) == 0) {
    // There was nothing to remove, so the file is neither rewritten nor created.
    return {};
  }
  if (map.empty()) return core::RemoveIfExists(pending_path_);
  core::Json j = core::Json::object();
  for (const auto& [k, v] : map) j[k] = v;  // sorted: std::map order
  return writePrivateLocked(pending_path_, core::DumpJson(j, true));
}

// --- Store: operations ---

std::vector<SavedTunnel> Store::List() const {
  std::scoped_lock lock(mu_);
  return list_;
}

std::optional<SavedTunnel> Store::Get(const std::string& id) const {
  std::scoped_lock lock(mu_);
  // Ids can repeat in the list; the first match wins.
  for (const auto& t : list_) {
    if (t.ID == id) return t;
  }
  return std::nullopt;
}

std::optional<SavedTunnel> Store::EntryRunning(std::string_view conf) const {
  if (conf.empty()) return std::nullopt;
  std::scoped_lock lock(mu_);
  // Two passes let a current text beat an earlier one. If the first profile has "X" among its
  // known texts and the second has it as Conf, the second is returned.
  for (const auto& t : list_) {
    if (t.Conf == conf) return t;
  }
  for (const auto& t : list_) {
    if (t.Runs(conf)) return t;
  }
  return std::nullopt;
}

std::optional<SavedTunnel> Store::FollowRunning(const std::string& id, std::string_view conf,
                                                const RenameMap& renames) const {
  auto renamed = renames.find(id);
  // Get and EntryRunning lock for themselves, so taking mu_ here as well would deadlock.
  std::optional<SavedTunnel> t = Get(renamed != renames.end() ? renamed->second : id);
  if (!t) t = EntryRunning(conf);
  if (t && !conf.empty()) t->Conf = std::string(conf);
  return t;
}

std::string Store::LastSelected() const { return readFile(last_path_).value_or(""); }

// Taking no lock is what lets ClearAll and selectionAfter call this while mu_ is already held.
void Store::SetLastSelected(const std::string& id) const {
  if (id.empty()) {
    (void)core::RemoveIfExists(last_path_);  // errors ignored, as documented
    return;
  }
  const std::string dir = core::DirName(last_path_);
  if (!core::Exists(dir)) (void)core::MkdirAll(dir, 0700);  // the write below fails instead
  // Replaced, never truncated: a writer killed halfway leaves the old id. The rename
  // replaces a link planted in a shared folder rather than following it.
  // Best effort: a lost selection only picks the default at the next start.
  (void)core::AtomicReplace(last_path_, id, 0600);
}

StoredLabel Store::Rename(const std::string& id, std::string_view label) {
  std::string normalized = NormalizeLabel(label);
  if (normalized.empty()) return {"", {}};
  std::scoped_lock lock(mu_);
  for (auto& t : list_) {
    if (t.ID != id || !t.IsUserRenamable()) continue;
    // The new label stays in memory even when the save fails; the caller sees the failure in the
    // returned status.
    t.Label = normalized;
    t.Renamed = true;
    return {normalized, saveLocked()};
  }
  return {"", {}};
}

Status Store::removeWhereLocked(const std::string& id, bool (*drop)(const SavedTunnel&)) {
  auto gone = std::remove_if(list_.begin(), list_.end(),
                             [&](const SavedTunnel& t) { return t.ID == id && drop(t); });
  // With no match, neither the list file nor the pending file is touched, and the result is
  // success.
  if (gone == list_.end()) return {};
  list_.erase(gone, list_.end());
  // The profile is gone either way, so the caller's clean-up goes on; an entry that
  // stays may hold a key, and is told.
  if (auto dropped = setPendingLocked(id, ""); !dropped) {
    core::Logf("[quarn] pending entry of removed profile {} stays: {}", id, dropped.error());
  }
  return saveLocked();
}

Status Store::Remove(const std::string& id) {
  std::scoped_lock lock(mu_);
  return removeWhereLocked(id, userRemovable);
}

Status Store::ForgetRemovedHome(const std::string& id) {
  std::scoped_lock lock(mu_);
  return removeWhereLocked(id, enrolledHome);
}

std::pair<std::vector<std::string>, Status> Store::ClearAll() {
  std::scoped_lock lock(mu_);
  std::vector<std::string> ids;
  // The ids are copied first, because the loop below and the return value need them after the list
  // is emptied.
  for (const auto& t : list_) ids.push_back(t.ID);
  Status dropped;
  for (const auto& id : ids) {
    // The loop carries on after a failure and keeps the first error only.
    if (auto d = setPendingLocked(id, ""); !d && dropped) dropped = d;
  }
  list_.clear();
  SetLastSelected("");
  Status saved = saveLocked();
  // A failed list save outranks a failed pending removal, and the ids are returned in either case.
  return {std::move(ids), saved ? dropped : saved};
}

Status Store::SavePending(const std::string& id, const std::string& text) {
  std::scoped_lock lock(mu_);
  return setPendingLocked(id, text);
}

std::optional<std::string> Store::Pending(const std::string& id) const {
  // The lock is needed although list_ is not read, because mu_ also guards the pending file
  // against a write in progress.
  std::scoped_lock lock(mu_);
  auto map = loadPendingLocked();
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second;
}

Status Store::DropPending(const std::string& id) {
  std::scoped_lock lock(mu_);
  return setPendingLocked(id, "");
}

// The save decides: switches and the last selection move only once the new ids are on disk. If it
// fails they keep the old ids, which match the restored list.
Result<RenameMap> Store::applyLocked(std::vector<SavedTunnel> list, RenameMap renames,
                                     KillSwitches* switches) {
  // The old list is moved out rather than copied, and stays whole for the failure branch.
  std::vector<SavedTunnel> old = std::exchange(list_, std::move(list));
  if (auto saved = saveLocked(); !saved) {
    list_ = std::move(old);
    return Fail(saved.error());
  }
  if (!renames.empty() && switches != nullptr) KillSwitchAfter(renames, *switches);
  if (!renames.empty()) selectionAfter(renames);
  return renames;
}

void Store::selectionAfter(const RenameMap& renames) const {
  const std::string last = LastSelected();
  if (last.empty()) return;
  // The lookup is not repeated: with a to b and b to c, a selection of a becomes b, not c. An id
  // that maps to itself causes no write.
  auto it = renames.find(last);
  if (it != renames.end() && it->second != last) SetLastSelected(it->second);
}

}  // namespace quarn::tunnels
