#pragma once
// home_enroll.json: what this device remembers about the homes and Boxes of the account
// (joined, declined, removed, joined without asking, Box offers put off).
//
// A read-modify-write store: each Mark and SetDismissedOffers takes the file's
// process-wide lock, reads the file again, applies its change to what is stored and
// replaces the file atomically, so two changes never lose each other. The value they are
// called on is not changed (load again to see the new state). Nothing reports an error: a
// state that cannot be written is simply not remembered. Without a user configuration
// directory nothing is stored and loading gives the empty state.
#include <map>
#include <set>
#include <string>
#include <vector>

namespace quarn::config {

struct HomeEnrollState {
  std::vector<std::string> Enrolled;                   // "enrolled", null when empty
  std::vector<std::string> Declined;                   // "declined", null when empty
  std::vector<std::string> Removed;                    // "removed", left out when empty
  std::vector<std::string> AutoAdded;                  // "autoAdded", left out when empty
  std::map<std::string, std::string> DismissedOffers;  // "dismissedOffers": Box id -> time stamp

  bool Seen(const std::string& node_id) const;
  bool JoinedBefore(const std::string& node_id) const;

  void MarkEnrolled(const std::string& node_id) const;
  void MarkDeclined(const std::string& node_id) const;
  void MarkAutoAdded(const std::string& node_id) const;
  void MarkRemoved(const std::string& node_id) const;
  // The home was deleted on the service: it leaves Enrolled only.
  void MarkDeletedInAdmin(const std::string& node_id) const;
  void SetDismissedOffers(const std::map<std::string, std::string>& offers) const;
  // Writes this state whole (folder 0700, file 0600); failures are ignored.
  void save() const;

  bool operator==(const HomeEnrollState&) const = default;
};

// "home_enroll.json" in the "quarn" folder; empty without a user configuration directory.
std::string HomeEnrollPath();
// The file's content; a missing, unreadable or invalid file gives the empty state, and a
// field of the wrong type is left empty while the others are kept.
HomeEnrollState LoadHomeEnroll();
// The file's bytes for a state.
std::string EncodeHomeEnroll(const HomeEnrollState& s);
std::set<std::string> IDs(const std::vector<std::string>& ids);

}  // namespace quarn::config
