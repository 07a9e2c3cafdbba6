#pragma once
// The saved tunnel profiles: tunnels.json (the list), tunnels-pending.json (pending
// configuration texts per profile id) and last.txt (the last selected id).
#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"
#include "tunnels/killswitches.hpp"

namespace quarn::tunnels {

inline constexpr std::string_view kSourceAccount = "account";
inline constexpr std::string_view kSourceImport = "import";
// Ids: "acct:" + the service's VPN user id, or "imp:" + creation time in nanoseconds.
inline constexpr std::string_view kAccountIDPrefix = "acct:";
inline constexpr std::string_view kImportIDPrefix = "imp:";
// The largest tunnels.json or tunnels-pending.json read; a larger one is unreadable.
// Lists are made of service answers of at most 10 MiB each.
inline constexpr size_t kListFileMax = 64 << 20;
// At most this many earlier configuration texts are kept per profile.
inline constexpr size_t kMaxKnownConfs = 3;

// One saved profile; passed by value. Stored in tunnels.json under the JSON keys named
// below, in this order; every key after "source" is left out when empty or false.
struct SavedTunnel {
  std::string ID;               // "id"
  std::string Label;            // "label"
  std::string Conf;             // "conf": the current configuration text
  std::string Source;           // "source": "account" or "import"
  std::string Card;             // "card": signed activation card text
  bool Activated = false;       // "activated"
  std::string PendingKey;       // "pendingKey": private key of an unfinished activation
  std::string PendingID;        // "pendingId": the portal's id of that activation
  std::string HomeNodeID;       // "homeNodeId"
  std::string HomeEnvironment;  // "homeEnvironment": "production" or "qa"
  std::string HomeAccount;      // "homeAccount": lower-case e-mail
  bool Enrolled = false;        // "enrolled"
  bool Imported = false;        // "imported"
  bool Renamed = false;         // "renamed"
  std::vector<SavedTunnel> ReplacedImports;  // "replacedImports": kept whole
  std::vector<std::string> KnownConfs;       // "knownConfs": earlier texts, oldest first
  std::string OrderID;                       // "orderId"
  std::string CountryCode;                   // "countryCode", lower case

  // The VPN user id of an account profile ("acct:" id, source "account"), else empty.
  std::string AccountVpnUserID() const;
  // An activation card not yet activated.
  bool IsCard() const;
  // A home profile that came from the account (joined or enrolled), not from a file.
  bool IsEnrolledHome() const;
  bool BelongsToAccount() const;
  bool IsUserRemovable() const;
  bool IsUserRenamable() const;
  // Whether `conf` is this profile's text, one of its earlier texts, or runs one of the
  // imports it replaced. Exact byte comparison; an empty text runs nothing.
  bool Runs(std::string_view conf) const;

  bool operator==(const SavedTunnel&) const = default;
};

// The earlier texts after a change: `earlier` then `added`, without `current`, each text
// once (its last occurrence), the last kMaxKnownConfs of them.
std::vector<std::string> KnownConfsAfter(const std::vector<std::string>& earlier,
                                         const std::vector<std::string>& added,
                                         std::string_view current);

// The JSON form of a record, in its fixed key order.
core::Json ToJson(const SavedTunnel& t);
// A record read leniently: a field of the wrong type stays empty, unknown keys are
// ignored, a value that is not an object gives an empty record.
SavedTunnel FromJson(const core::Json& j);
// tunnels.json bytes: two-space indent, no final line feed, "[]" for an empty list.
std::string EncodeList(const std::vector<SavedTunnel>& list);
// The list in tunnels.json bytes; nullopt when the text is not a JSON array (JSON null
// is an empty list).
std::optional<std::vector<SavedTunnel>> DecodeList(std::string_view text);

// Old profile id -> new profile id.
using RenameMap = std::map<std::string, std::string>;

// What Store::Rename stored: the label (empty when nothing changed) and the save's result.
struct StoredLabel {
  std::string label;
  Status saved;
};

// Moves kill-switch settings along `renames`: every old id goes off, then each new id is on
// when it already came out on, or its own or its old id's switch is on. Every IsOn call
// happens before the first Set.
void KillSwitchAfter(const RenameMap& renames, KillSwitches& switches);

// The saved profiles of one main window. Shared by the GTK thread and the window's
// background tasks: every list operation holds one mutex from start to end, file writes
// included; readers get copies. LastSelected, SetLastSelected and FollowRunning take no
// lock of their own. Any method may block on file I/O; none calls out while locked except
// the KillSwitches handed to an account-list change.
class Store {
 public:
  // tunnels.json in the folder "quarn" of the user configuration directory, else
  // "quarn-tunnels.json" in TMPDIR (else /tmp). Reads the file once; never fails.
  static std::shared_ptr<Store> Open();
  // A store over `path`, with tunnels-pending.json and last.txt beside it.
  static std::shared_ptr<Store> OpenAt(const std::string& path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const std::string& Path() const { return path_; }
  const std::string& PendingPath() const { return pending_path_; }
  const std::string& LastPath() const { return last_path_; }

  std::vector<SavedTunnel> List() const;
  std::optional<SavedTunnel> Get(const std::string& id) const;
  // The profile behind a running configuration: the first whose Conf is the text, else
  // the first that Runs it.
  std::optional<SavedTunnel> EntryRunning(std::string_view conf) const;
  // The profile the running tunnel belongs to after ids were renamed: the renamed id (or
  // the id itself), else the one running `conf`. A non-empty `conf` replaces the copy's
  // Conf (the store is not changed).
  std::optional<SavedTunnel> FollowRunning(const std::string& id, std::string_view conf,
                                           const RenameMap& renames) const;

  // last.txt as it stands, or empty.
  std::string LastSelected() const;
  // Writes last.txt (mode 0600); an empty id removes it. Errors are ignored.
  void SetLastSelected(const std::string& id) const;

  // Gives the first renamable profile with the id the normalised label (an empty one
  // changes nothing).
  StoredLabel Rename(const std::string& id, std::string_view label);
  // Drops the user-removable profiles with the id and its pending entry (an entry that
  // stays is logged: the status is the list's).
  Status Remove(const std::string& id);
  // Drops the enrolled home profiles with the id (a home removed elsewhere).
  Status ForgetRemovedHome(const std::string& id);
  // Empties the list, every pending entry and last.txt; returns the ids it held. An entry
  // that stays fails it, though the list is written.
  std::pair<std::vector<std::string>, Status> ClearAll();

  Status SavePending(const std::string& id, const std::string& text);
  std::optional<std::string> Pending(const std::string& id) const;
  Status DropPending(const std::string& id);

  // Configuration replacement and card activation fields. When no profile fits they give
  // quarn::kNotFound.
  // Every profile with the id gets the text; then the id's pending entry is dropped.
  Status ReplaceConf(const std::string& id, const std::string& conf);
  // Only profiles whose Conf is exactly `expected`; whether one changed.
  Result<bool> ReplaceConfIf(const std::string& id, std::string_view expected,
                             const std::string& conf);
  // The account profile's new text, the old one kept among its earlier texts; undone in
  // memory when the save fails. Whether it changed.
  Result<bool> UpdateAccountConf(const std::string& id, const std::string& conf);
  // Records (or, with an empty key, clears) a started activation on a pending card.
  Status SetPendingActivation(const std::string& id, const std::string& key,
                              const std::string& activation_id);
  // The card's activated configuration; the profile is no longer a card afterwards.
  Status FinishActivation(const std::string& id, const std::string& conf);

  // Imports a signed profile file or activation card (import.cpp).
  std::pair<SavedTunnel, Status> Import(std::string_view bytes, std::string_view label);

  // Account sync (accountsync_store.cpp).
  Result<RenameMap> ReplaceAccount(std::vector<SavedTunnel> next,
                                   const std::vector<std::string>& keep, KillSwitches& switches);
  Result<RenameMap> ClearAccount(KillSwitches& switches);

  // Home profiles (home_store.cpp).
  bool HasHome(const std::string& node_id) const;
  std::pair<SavedTunnel, Status> AddHome(const std::string& id, const std::string& label,
                                         const std::string& conf, const std::string& node_id,
                                         const std::string& environment,
                                         const std::string& account_email);
  Status SetHomeNodeID(const std::string& id, const std::string& node_id);
  Status SetHomeEnvironment(const std::string& id, const std::string& environment);
  std::pair<bool, Status> FollowHomeNames(const std::map<std::string, std::string>& names);

 private:
  struct Files {
    std::string list;
    std::string pending;
    std::string last;
    // The files sit in a folder other users can write (the TMPDIR fallback): read only
    // files we own and never follow a planted link.
    bool shared_folder = false;
  };
  explicit Store(Files files);
  static std::shared_ptr<Store> openFiles(Files files);

  Result<std::string> readFile(const std::string& path) const;
  // The card path of Import.
  std::pair<SavedTunnel, Status> importCardLocked(std::string_view bytes, std::string_view label);
  // Writes tunnels.json from the list.
  Status saveLocked();
  // Moves an unreadable tunnels.json found at open aside before it is first replaced.
  Status keepUnreadableLocked();
  std::map<std::string, std::string> loadPendingLocked() const;
  Status setPendingLocked(const std::string& id, const std::string& text);
  Status writePrivateLocked(const std::string& path, std::string_view data);
  Status removeWhereLocked(const std::string& id, bool (*drop)(const SavedTunnel&));
  // Installs `list` and saves; on success moves kill switches (when given) and the last
  // selection along `renames`. A failed save puts the old list back.
  Result<RenameMap> applyLocked(std::vector<SavedTunnel> list, RenameMap renames,
                                KillSwitches* switches);
  // Moves last.txt along `renames`, one step.
  void selectionAfter(const RenameMap& renames) const;

  const std::string path_;
  const std::string pending_path_;
  const std::string last_path_;
  const bool shared_folder_;

  mutable std::mutex mu_;  // guards list_, unreadable_, unreadable_id_ and the two JSON files
  std::vector<SavedTunnel> list_;
  // tunnels.json existed at open but could not be read or parsed (dev, ino of that file).
  bool unreadable_ = false;
  std::pair<dev_t, ino_t> unreadable_id_{};

#ifdef QUARN_TESTING
  friend struct StoreTestAccess;
#endif
};

}  // namespace quarn::tunnels
