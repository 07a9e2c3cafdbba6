#pragma once
// Home profiles: profiles leading to a home computer or Box. Which of them the list shows,
// the line under a profile, the patch of a home configuration with the home's current
// endpoint, labels that follow the names the service gives the homes, and whether to offer
// joining a home. Pure functions; the Store methods are listed at the end.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/home.hpp"
#include "tunnels/store.hpp"

namespace quarn::tunnels {

// One home the account may join, as the service lists it.
using api::HomeAvailability;

enum class JoinAction : int {
  JoinNothing = 0,
  JoinOffer = 1,     // a home never seen before: ask
  JoinSilently = 2,  // joined before: join again without asking
};

// Empty for a home profile, else the endpoint host of its configuration.
std::string Subtitle(const SavedTunnel& t);
// Trimmed and lower-cased.
std::string NormalizeEmail(std::string_view email);
bool HomeVisible(bool is_home, bool is_enrolled_home, std::string_view home_environment,
                 std::string_view home_account, std::string_view current_environment,
                 bool signed_in, std::string_view email);
// HomeVisible for a saved profile; `email` is the session's e-mail (empty when signed out).
bool VisibleIn(const SavedTunnel& t, std::string_view current_environment, bool signed_in,
               std::string_view email);

// "host:port" or "[address]:port" (surrounding blanks ignored), port 1 to 65535.
bool ValidHomeEndpoint(std::string_view endpoint);
// The text with its first [Peer] Endpoint set to `endpoint` (later Endpoint lines dropped)
// and its [Interface] MTU set to `mtu` (0: every MTU line dropped), CR LF ends made LF.
// Nothing when the endpoint or MTU (0 or 576 to 9000, taken at the service's full width) is
// not valid, the text has no peer Endpoint line, or an MTU line is needed but the interface
// section is not followed by another section.
std::optional<std::string> PatchHomeEndpoint(std::string_view text, std::string_view endpoint,
                                             int64_t mtu);

// The label a home profile gets from the name the service gives the home; `changed` when
// that name replaces the label.
struct HomeLabel {
  std::string label;
  bool changed = false;
  bool operator==(const HomeLabel&) const = default;
};
HomeLabel HomeLabelFromServer(const SavedTunnel& t, std::string_view name);
// A copy of the list with HomeLabelFromServer applied by node id; whether a label changed.
std::pair<std::vector<SavedTunnel>, bool> ApplyHomeNames(
    const std::vector<SavedTunnel>& list, const std::map<std::string, std::string>& names);

// Listed as joinable: active, and not already joined by the account as a member.
bool HomeListedToJoin(const HomeAvailability& home);
// The order of the facts: already on this device (HasHome), joined before and seen before
// (both from the home enrolment memory).
JoinAction HomeJoinAction(const HomeAvailability& home, bool on_device, bool joined_before,
                          bool seen_before);

// The running profile when a tunnel is active and the shown list lacks it.
std::optional<SavedTunnel> RunningHidden(const std::optional<SavedTunnel>& running, bool active,
                                         const std::vector<SavedTunnel>& shown);
bool ShowConnectHome(size_t shown, bool hidden_runs);

// Store methods defined in home_store.cpp (declared in store.hpp); each holds the store's lock:
//   bool Store::HasHome(node id) const                      false for an empty id
//   std::pair<SavedTunnel, Status> Store::AddHome(id, label, conf, node id, environment,
//                                                 account e-mail)
//       appends an enrolled home profile (source "import"); it stays in the list when the
//       save fails. A configuration with a script hook is refused (kConfigScriptHook) and
//       nothing is stored.
//   Status Store::SetHomeNodeID(id, node id)               writes only on a change
//   Status Store::SetHomeEnvironment(id, environment)      only while it has none
//   std::pair<bool, Status> Store::FollowHomeNames(names by node id)

}  // namespace quarn::tunnels
