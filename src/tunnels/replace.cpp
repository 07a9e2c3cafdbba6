// Changes of one profile's configuration text or card activation fields in place.
#include "tunnels/store.hpp"

namespace quarn::tunnels {

// Edits go to list_ first and then to disk, so a failed save leaves the new text in memory and the
// pending entry in place.
Status Store::ReplaceConf(const std::string& id, const std::string& conf) {
  std::scoped_lock lock(mu_);
  bool changed = false;
  for (auto& t : list_) {
    if (t.ID != id) continue;
    t.Conf = conf;
    changed = true;
  }
  if (!changed) return Fail(kNotFound);
  if (auto saved = saveLocked(); !saved) return saved;
  // Dropping the pending entry comes last: until the list is saved, that entry may be the only
  // copy of the text on disk.
  return setPendingLocked(id, "");
}

Result<bool> Store::ReplaceConfIf(const std::string& id, std::string_view expected,
                                  const std::string& conf) {
  std::scoped_lock lock(mu_);
  bool changed = false;
  for (auto& t : list_) {
    // Comparing and assigning under the one lock means no other list operation can change the text
    // in between.
    if (t.ID != id || t.Conf != expected) continue;
    t.Conf = conf;
    changed = true;
  }
  // An unknown id and a text that differs both end here as a plain false, without a write.
  if (!changed) return false;
  if (auto saved = saveLocked(); !saved) return Fail(saved.error());
  return true;
}

Result<bool> Store::UpdateAccountConf(const std::string& id, const std::string& conf) {
  if (conf.empty()) return false;
  std::scoped_lock lock(mu_);
  for (auto& t : list_) {
    if (t.ID != id || t.Source != kSourceAccount) continue;
    if (t.Conf == conf) return false;
    // This copy is taken before either field changes, so a failed save restores the text and its
    // history together.
    SavedTunnel kept = t;
    // This must run before Conf is overwritten, because it files the old text. With known {"A"}
    // and current "A2", going back to "A" gives {"A2"}.
    t.KnownConfs = KnownConfsAfter(t.KnownConfs, {t.Conf}, conf);
    t.Conf = conf;
    if (auto saved = saveLocked(); !saved) {
      t = std::move(kept);
      return Fail(saved.error());
    }
    return true;
  }
  return Fail(kNotFound);
}

Status Store::SetPendingActivation(const std::string& id, const std::string& key,
                                   const std::string& activation_id) {
  std::scoped_lock lock(mu_);
  for (auto& t : list_) {
    if (t.ID != id || !t.IsCard()) continue;
    t.PendingKey = key;
    // An activation id is stored only together with a key, so clearing the key clears both.
    t.PendingID = key.empty() ? "" : activation_id;
    return saveLocked();
  }
  return Fail(kNotFound);
}

Status Store::FinishActivation(const std::string& id, const std::string& conf) {
  std::scoped_lock lock(mu_);
  for (auto& t : list_) {
    // Setting Activated makes IsCard false, so a second call for the same profile ends in
    // kNotFound.
    if (t.ID != id || !t.IsCard()) continue;
    t.Conf = conf;
    t.Activated = true;
    t.PendingKey.clear();
    t.PendingID.clear();
    return saveLocked();
  }
  return Fail(kNotFound);
}

}  // namespace quarn::tunnels
