/*
 * Brings the stored tunnel profiles in line with the locations of the user's account.
 * PlanAccountSync sorts the locations into new profiles and ids whose stored profile should stay;
 * accountReplacement turns such ids back into profiles, and MergeAccount builds the new list.
 * Profiles are matched by id for their history and by private key for imports: an import with the
 * same key as an account profile is held inside it and comes back when that profile goes. The
 * merges return a new list and a map from vanished ids to their successors, leaving the stored
 * list untouched.
 */
#include "tunnels/accountsync.hpp"

#include <map>
#include <set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::tunnels {
namespace {

std::string keyOf(const SavedTunnel& t) { return PrivateKeyValue(t.Conf); }

// The result points into the stored list, so it is valid only while that list is unchanged.
const SavedTunnel* storedAccount(const std::vector<SavedTunnel>& stored, const std::string& id) {
  for (const auto& t : stored) {
    if (t.Source == kSourceAccount && t.ID == id) return &t;
  }
  return nullptr;
}

// Adds `t` to `list` unless a profile with its id is there already.
void addOnce(std::vector<SavedTunnel>& list, const SavedTunnel& t) {
  for (const auto& have : list) {
    if (have.ID == t.ID) return;
  }
  list.push_back(t);
}

}  // namespace

AccountPlan PlanAccountSync(const std::vector<SavedTunnel>& stored,
                            const std::vector<AccountLocation>& locations,
                            const AccountFetch& fetch) {
  AccountPlan plan;
  std::set<std::string> handled;
  for (const auto& loc : locations) {
    if (loc.Status != "active" || core::TrimSpace(loc.VpnUserID).empty()) continue;
    const std::string id = std::string(kAccountIDPrefix) + loc.VpnUserID;
    // The first active location with an id decides; later duplicates are skipped even if its fetch
    // fails.
    if (!handled.insert(id).second) continue;
    // Noted before the fetch, so an id can be in both Moved and Keeping when the new configuration
    // does not arrive.
    if (const SavedTunnel* old = storedAccount(stored, id); old && CountryMoved(*old, loc)) {
      plan.Moved.push_back(id);
    }
    Result<std::string> conf =
        fetch ? fetch(loc.VpnUserID) : Result<std::string>(Fail(Error("no fetch")));
    // A failed fetch and a blank configuration are treated alike: the id goes to Keeping, so a
    // passing failure does not cost the user a working profile.
    if (!conf || core::TrimSpace(*conf).empty()) {
      plan.Keeping.push_back(id);
      continue;
    }
    if (HasScriptHook(*conf)) {
      core::Logf("[quarn] account sync: {}: {}", id, kConfigScriptHook.text);
      plan.Keeping.push_back(id);
      continue;
    }
    const std::string label = loc.CountryName.empty() ? loc.ServerName : loc.CountryName;
    if (!IsValid(*conf)) {
      const SavedTunnel* old = storedAccount(stored, id);
      core::Logf("[quarn] account sync: {} ({}): {}, keeping the stored one",
                 old ? old->Label : label, id, kNotConfig.text);
      plan.Keeping.push_back(id);
      continue;
    }
    // Names, history and imports from the stored profile are not copied here; MergeAccount adds
    // them.
    SavedTunnel t;
    t.Source = std::string(kSourceAccount);
    t.ID = id;
    t.Label = label;
    t.Conf = std::move(*conf);
    t.OrderID = loc.OrderID;
    t.CountryCode = core::UnicodeLower(loc.CountryCode);
    plan.Next.push_back(std::move(t));
  }
  return plan;
}

bool CountryMoved(const SavedTunnel& profile, const AccountLocation& location) {
  // A country unknown on either side is no evidence of a move.
  if (profile.CountryCode.empty() || location.CountryCode.empty()) return false;
  if (!profile.OrderID.empty() && !location.OrderID.empty() &&
      profile.OrderID != location.OrderID) {
    return false;  // another order, not a move
  }
  return !core::EqualFold(profile.CountryCode, location.CountryCode);
}

std::optional<AccountLocation> FindLocation(const std::vector<AccountLocation>& locations,
                                            const SavedTunnel& profile) {
  const std::string vpn = profile.AccountVpnUserID();
  if (vpn.empty()) return std::nullopt;
  for (const auto& loc : locations) {
    // The status is not looked at, so an inactive location is found too.
    if (loc.VpnUserID == vpn) return loc;
  }
  return std::nullopt;
}

std::vector<SavedTunnel> giveBack(bool inherit, const SavedTunnel& account) {
  std::vector<SavedTunnel> out = account.ReplacedImports;
  if (inherit && !out.empty()) {
    // Only the first import inherits the account profile's configurations, the current one
    // included. It is also the one that callers name as the successor.
    std::vector<std::string> added = account.KnownConfs;
    added.push_back(account.Conf);
    out.front().KnownConfs = KnownConfsAfter(out.front().KnownConfs, added, out.front().Conf);
  }
  return out;
}

Merged MergeAccount(const std::vector<SavedTunnel>& stored, const std::vector<SavedTunnel>& next) {
  std::set<std::string> next_keys;
  std::set<std::string> next_ids;
  for (const auto& n : next) {
    // Profiles without a key stay out of the set. An empty key therefore matches nothing, and
    // imports without a key are not absorbed by accident.
    if (auto k = keyOf(n); !k.empty()) next_keys.insert(k);
    next_ids.insert(n.ID);
  }

  // The imports each next profile takes over, by key.
  std::map<std::string, std::vector<SavedTunnel>> by_key;
  for (const auto& t : stored) {
    if (t.Source != kSourceAccount) continue;
    for (const auto& r : t.ReplacedImports) {
      // Filed under the import's own key, not that of the profile holding it, so it can move to a
      // different account profile.
      if (auto k = keyOf(r); next_keys.count(k) != 0) addOnce(by_key[k], r);
    }
  }
  std::set<std::string> absorbed;
  std::vector<SavedTunnel> kept;
  for (const auto& t : stored) {
    if (t.Source == kSourceAccount) continue;
    if (auto k = keyOf(t); next_keys.count(k) != 0) {
      // Imports already held were added first, so for the same id the held copy wins over the one
      // in the list. The order also matters later, when the first renamed import gives its name.
      addOnce(by_key[k], t);
      absorbed.insert(t.ID);
    } else {
      kept.push_back(t);
    }
  }

  Merged out;
  std::vector<SavedTunnel> installed = next;
  for (auto& n : installed) {
    if (const SavedTunnel* old = storedAccount(stored, n.ID)) {
      // A changed configuration puts the old one into the history. With an unchanged one the old
      // history is carried over, unless the next profile already brings its own.
      if (old->Conf != n.Conf) {
        n.KnownConfs = KnownConfsAfter(old->KnownConfs, {old->Conf}, n.Conf);
      } else if (n.KnownConfs.empty()) {
        n.KnownConfs = old->KnownConfs;
      }
    }
    const std::string k = keyOf(n);
    auto it = k.empty() ? by_key.end() : by_key.find(k);
    if (it == by_key.end() || it->second.empty()) continue;
    n.ReplacedImports = it->second;
    for (const auto& r : n.ReplacedImports) {
      // A name the user chose for an import survives on the account profile; the first renamed one
      // wins, and Renamed is set with it.
      if (!r.Renamed) continue;
      n.Label = r.Label;
      n.Renamed = true;
      break;
    }
    for (const auto& r : n.ReplacedImports) {
      // Only imports that stood in the list themselves get a rename. Those already held inside an
      // account profile had no entry of their own to redirect.
      if (r.ID != n.ID && absorbed.count(r.ID) != 0) out.renames[r.ID] = n.ID;
    }
  }

  // Account profiles whose key no next profile has give their imports back. One whose
  // configuration lost its key gives back those no next profile takes over by their own
  // key, rather than losing them.
  std::vector<SavedTunnel> given;
  for (const auto& t : stored) {
    if (t.Source != kSourceAccount) continue;
    const std::string k = keyOf(t);
    if (next_keys.count(k) != 0) continue;
    // A profile whose id stays but whose key changed still gives its imports back, but passes on
    // neither history nor id, since it lives on itself.
    const bool gone = next_ids.count(t.ID) == 0;
    std::vector<SavedTunnel> back;
    if (k.empty()) {
      SavedTunnel rest = t;
      std::erase_if(rest.ReplacedImports,
                    [&](const SavedTunnel& r) { return next_keys.count(keyOf(r)) != 0; });
      back = giveBack(gone, rest);
    } else {
      back = giveBack(gone, t);
    }
    // References to the vanished account profile go to the first import given back. With no import
    // to take over there is no entry.
    if (gone && !back.empty()) out.renames[t.ID] = back.front().ID;
    given.insert(given.end(), back.begin(), back.end());
  }

  std::set<std::string> kept_ids;
  for (const auto& t : kept) kept_ids.insert(t.ID);
  out.list = std::move(kept);
  for (auto& t : given) {
    // An import whose id is still in the list is not added a second time; the listed one wins. The
    // result runs from untouched profiles to returned imports to account profiles.
    if (kept_ids.count(t.ID) == 0) out.list.push_back(std::move(t));
  }
  out.list.insert(out.list.end(), installed.begin(), installed.end());
  return out;
}

Merged RestoreAccount(const std::vector<SavedTunnel>& stored) {
  Merged out;
  std::vector<SavedTunnel> given;
  std::set<std::string> other_ids;
  for (const auto& t : stored) {
    if (t.Source != kSourceAccount) {
      out.list.push_back(t);
      other_ids.insert(t.ID);
      continue;
    }
    std::vector<SavedTunnel> back = GiveBack(t);
    // An account profile that replaced nothing simply disappears, without a rename.
    if (back.empty()) continue;
    out.renames[t.ID] = back.front().ID;
    given.insert(given.end(), back.begin(), back.end());
  }
  // Returned imports wait until the whole list has been read, because a profile with the same id
  // may come after the account profile.
  for (auto& t : given) {
    if (other_ids.count(t.ID) == 0) out.list.push_back(std::move(t));
  }
  return out;
}

Merged accountReplacement(const std::vector<SavedTunnel>& stored, std::vector<SavedTunnel> next,
                          const std::vector<std::string>& keep) {
  const std::set<std::string> keep_ids(keep.begin(), keep.end());
  std::set<std::string> next_ids;
  for (const auto& n : next) next_ids.insert(n.ID);
  std::vector<SavedTunnel> combined = std::move(next);
  for (const auto& t : stored) {
    // A new profile wins over keeping the stored one with the same id, and an id with nothing
    // stored adds nothing. Kept profiles must join the next ones, because MergeAccount drops
    // stored account profiles that are not among them.
    if (t.Source == kSourceAccount && keep_ids.count(t.ID) != 0 && next_ids.count(t.ID) == 0) {
      combined.push_back(t);
    }
  }
  return MergeAccount(stored, combined);
}

SavedTunnel reimported(const SavedTunnel& profile, const std::string& conf,
                       const std::string& label) {
  SavedTunnel t = profile;
  std::vector<std::string> added;
  // Importing the same configuration again adds nothing to the history.
  if (profile.Conf != conf) added.push_back(profile.Conf);
  t.KnownConfs = KnownConfsAfter(profile.KnownConfs, added, conf);
  // A name chosen by the user outlasts the import; otherwise the new label applies.
  if (!t.Renamed) t.Label = label;
  t.Conf = conf;
  t.Enrolled = false;
  t.HomeAccount.clear();
  t.Imported = true;
  return t;
}

bool DisconnectOnSessionEnd(const std::optional<SavedTunnel>& running, bool active, bool ending) {
  // The has_value test must come first, as the last condition reads the profile. An end already
  // under way gives false, so it does not trigger a second disconnect.
  return running.has_value() && active && !ending && running->BelongsToAccount();
}

}  // namespace quarn::tunnels
