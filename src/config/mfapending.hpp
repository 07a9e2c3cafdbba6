#pragma once
// mfa-pending.json: profiles whose per-connection portal session end is still to be
// confirmed. Written from the GTK thread, the disconnect task and the gateway session's
// task: each change holds the file's process-wide lock and replaces the file atomically.
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace quarn::config {

// "mfa-pending.json" in the "quarn" folder; none without a user configuration directory.
std::optional<std::string> PendingPath();
// The stored ids in order (empty when missing or invalid).
std::vector<std::string> PendingSessionEnds();
// False for an empty id; else whether the id is stored.
bool PendingSessionEnd(const std::string& profile_id);
// Adds or removes the id; the file goes once the list is empty (folder 0755, file 0600).
Status SetPendingSessionEnd(const std::string& profile_id, bool on);

}  // namespace quarn::config
