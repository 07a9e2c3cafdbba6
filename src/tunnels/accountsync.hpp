#pragma once
// Account sync: the account's servers become account profiles. An account profile takes
// over the user's imported profiles that share its private key (kept whole inside it) and
// gives them back when the account no longer covers that key; earlier configuration texts,
// user-given labels, kill switches and the selection follow every id that changes.
//
// Everything here is pure except the two Store methods at the end. PlanAccountSync runs
// on a background task over a copy of the list; the store methods run on the GTK thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "tunnels/store.hpp"

namespace quarn::tunnels {

// A configuration from the service that carries a PreUp, PostUp, PreDown or PostDown line.
// awg-quick would run it as root, so it is never stored.
inline constexpr quarn::Sentinel kConfigScriptHook{"tunnels: configuration carries a script hook"};
// An answer from the service that is no tunnel configuration (an error page, a JSON
// refusal): storing it would replace a working profile with one that cannot connect.
inline constexpr quarn::Sentinel kNotConfig{"tunnels: not a tunnel configuration"};

// One server of the account, copied field by field from the service's server list.
struct AccountLocation {
  std::string OrderID;
  std::string VpnUserID;
  std::string CountryCode;
  std::string CountryName;
  std::string ServerName;
  std::string Status;
  bool operator==(const AccountLocation&) const = default;
};

struct AccountPlan {
  std::vector<SavedTunnel> Next;     // the account profiles to install
  std::vector<std::string> Keeping;  // ids whose stored profile stays (no usable config)
  std::vector<std::string> Moved;    // ids whose server is now in another country
};

// The configuration text of one server, by VPN user id. Called on the caller's thread.
using AccountFetch = std::function<Result<std::string>(const std::string& vpn_user_id)>;

// A new list and the ids that changed on the way (old id -> new id).
struct Merged {
  std::vector<SavedTunnel> list;
  RenameMap renames;
};

// The account profiles for `locations` (only "active" ones with a VPN user id, each id
// once), fetching each configuration in list order. A failed fetch, a blank text, a text
// with a script hook or one that is no configuration keeps the stored profile instead (the
// last two are logged).
AccountPlan PlanAccountSync(const std::vector<SavedTunnel>& stored,
                            const std::vector<AccountLocation>& locations,
                            const AccountFetch& fetch);

// The server of an account profile now lies in another country of the same order.
bool CountryMoved(const SavedTunnel& profile, const AccountLocation& location);

// The first location whose VPN user id is the account profile's; none for other profiles.
std::optional<AccountLocation> FindLocation(const std::vector<AccountLocation>& locations,
                                            const SavedTunnel& profile);

// The stored list with `next` as its account profiles.
Merged MergeAccount(const std::vector<SavedTunnel>& stored, const std::vector<SavedTunnel>& next);

// The stored list without account profiles, their replaced imports given back.
Merged RestoreAccount(const std::vector<SavedTunnel>& stored);

// What ReplaceAccount installs: `next`, plus the stored account profiles named in `keep`
// that `next` lacks, merged with the stored list.
Merged accountReplacement(const std::vector<SavedTunnel>& stored, std::vector<SavedTunnel> next,
                          const std::vector<std::string>& keep);

// Copies of the imports an account profile replaced, in order. With `inherit` the first
// also counts the account profile's configurations among its earlier ones, so a tunnel
// still running them is recognised as that import.
std::vector<SavedTunnel> giveBack(bool inherit, const SavedTunnel& account);
inline std::vector<SavedTunnel> GiveBack(const SavedTunnel& account) {
  return giveBack(true, account);
}

// A profile updated by a newer signed file: the new text (the old one kept among the
// earlier texts), the new label unless the user renamed it, marked imported and no longer
// enrolled to an account. Other fields, the id among them, are kept.
SavedTunnel reimported(const SavedTunnel& profile, const std::string& conf,
                       const std::string& label);

// Whether sign-out (or account deletion) must first take the running tunnel down.
bool DisconnectOnSessionEnd(const std::optional<SavedTunnel>& running, bool active, bool ending);

// Store methods defined in accountsync_store.cpp (declared in store.hpp):
//   Result<RenameMap> Store::ReplaceAccount(std::vector<SavedTunnel> next,
//                                           const std::vector<std::string>& keep,
//                                           KillSwitches& switches);
//   Result<RenameMap> Store::ClearAccount(KillSwitches& switches);
// Both hold the store's lock through the merge, the save, the kill-switch moves and the
// selection move; a failed save keeps the previous list and returns the error.

}  // namespace quarn::tunnels
