/*
 * Holds the rules for home profiles: whether one is shown, which label it carries, whether joining
 * is offered, and how its configuration text gets a new endpoint and MTU. The functions keep no
 * state and leave their arguments unchanged; results come back as values or copies. What counts as
 * home for display is left to IsHome, and names from the server pass through NormalizeLabel before
 * they are compared or used.
 */
#include "tunnels/home.hpp"

#include "core/text.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::tunnels {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isNameChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

}  // namespace

std::string Subtitle(const SavedTunnel& t) {
  if (IsHome(t.Conf, t.HomeNodeID)) return "";
  return EndpointHost(t.Conf);
}

std::string NormalizeEmail(std::string_view email) {
  return core::UnicodeLower(core::TrimSpace(email));
}

// The order matters: the sign-in rule binds only enrolled homes, while environment and account are
// checked for every home. An empty environment, account or email means unknown and does not hide
// the profile.
bool HomeVisible(bool is_home, bool is_enrolled_home, std::string_view home_environment,
                 std::string_view home_account, std::string_view current_environment,
                 bool signed_in, std::string_view email) {
  if (!is_home) return true;
  if (is_enrolled_home && !signed_in) return false;
  if (!home_environment.empty() && home_environment != current_environment) return false;
  if (home_account.empty() || email.empty()) return true;
  return NormalizeEmail(home_account) == NormalizeEmail(email);
}

bool VisibleIn(const SavedTunnel& t, std::string_view current_environment, bool signed_in,
               std::string_view email) {
  return HomeVisible(IsHome(t.Conf, t.HomeNodeID), t.IsEnrolledHome(), t.HomeEnvironment,
                     t.HomeAccount, current_environment, signed_in, email);
}

// Accepts "host:port" or "[address]:port" after trimming. The bracketed part is checked for its
// characters only, not parsed as an address.
bool ValidHomeEndpoint(std::string_view endpoint) {
  std::string_view s = core::TrimSpace(endpoint);
  size_t colon;
  if (!s.empty() && s.front() == '[') {
    size_t close = s.find(']');
    // A closing bracket at index 1 means "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    for (size_t i = 1; i < close; ++i) {
      if (!isHex(s[i]) && s[i] != ':' && s[i] != '.') return false;
    }
    colon = close + 1;
    if (colon >= s.size() || s[colon] != ':') return false;
  } else {
    // Takes the first colon, so IPv6 without brackets fails: "fd00::5:51820" leaves ":5:51820" as
    // the port.
    colon = s.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    for (size_t i = 0; i < colon; ++i) {
      if (!isNameChar(s[i])) return false;
    }
  }
  std::string_view port = s.substr(colon + 1);
  // Five digits at most keep the value at 99999 or less, so the int cannot overflow.
  if (port.empty() || port.size() > 5) return false;
  int value = 0;
  for (char c : port) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// Gives nothing when an argument is out of range, no peer has an Endpoint line, or a needed MTU
// line has no place. An mtu of 0 removes the MTU lines of the interface section.
std::optional<std::string> PatchHomeEndpoint(std::string_view text, std::string_view endpoint,
                                             int64_t mtu) {
  if (!ValidHomeEndpoint(endpoint)) return std::nullopt;
  if (mtu != 0 && (mtu < 576 || mtu > 9000)) return std::nullopt;

  // CRLF becomes LF, and the result stays that way; a lone CR is kept.
  std::string lf;
  lf.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    lf.push_back(text[i]);
  }
  std::vector<std::string> out;
  std::string section;
  // Index in out of the header that follows the interface section. It stays correct because out
  // only grows until the insert below.
  std::optional<size_t> interface_end;
  bool endpoint_done = false;
  bool mtu_done = false;
  const std::string endpoint_line = "Endpoint = " + std::string(core::TrimSpace(endpoint));
  const std::string mtu_line = "MTU = " + std::to_string(mtu);

  for (std::string_view line : core::SplitLines(lf)) {
    std::string_view tr = core::TrimSpace(line);
    if (tr.starts_with('[') && tr.ends_with(']') && tr.size() >= 2) {
      if (section == "interface") interface_end = out.size();
      section = core::UnicodeLower(core::TrimSpace(tr.substr(1, tr.size() - 2)));
      out.emplace_back(line);
      continue;
    }
    std::string key;
    if (size_t eq = tr.find('='); eq != std::string_view::npos && eq > 0) {
      key = core::UnicodeLower(core::TrimSpace(tr.substr(0, eq)));
    }
    if (section == "peer" && key == "endpoint") {
      // The first Endpoint line is replaced and later ones are dropped, in further peer sections
      // too.
      if (!endpoint_done) out.push_back(endpoint_line);
      endpoint_done = true;
      continue;
    }
    if (section == "interface" && key == "mtu") {
      if (mtu != 0 && !mtu_done) out.push_back(mtu_line);
      mtu_done = true;
      continue;
    }
    out.emplace_back(line);
  }
  if (!endpoint_done) return std::nullopt;
  if (mtu != 0 && !mtu_done) {
    if (!interface_end) return std::nullopt;
    // Steps back over blank lines so that the MTU joins the section's last entry. For
    // "[Interface]", "Address = a", "", "[Peer]" it moves from 3 to 2.
    size_t at = *interface_end;
    while (at > 0 && core::TrimSpace(out[at - 1]).empty()) --at;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), mtu_line);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined.push_back('\n');
    joined += out[i];
  }
  return joined;
}

// The server's name wins only for a profile with a node id that is not marked Renamed. The flag
// tells whether the label really changes.
HomeLabel HomeLabelFromServer(const SavedTunnel& t, std::string_view name) {
  std::string normalized = NormalizeLabel(name);
  if (!t.HomeNodeID.empty() && !t.Renamed && !normalized.empty() && normalized != t.Label) {
    return {normalized, true};
  }
  return {t.Label, false};
}

std::pair<std::vector<SavedTunnel>, bool> ApplyHomeNames(
    const std::vector<SavedTunnel>& list, const std::map<std::string, std::string>& names) {
  std::vector<SavedTunnel> out = list;
  bool changed = false;
  for (auto& t : out) {
    // An empty node id could match an empty key, but HomeLabelFromServer then reports no change.
    auto it = names.find(t.HomeNodeID);
    if (it == names.end()) continue;
    auto [label, differs] = HomeLabelFromServer(t, it->second);
    if (!differs) continue;
    t.Label = std::move(label);
    changed = true;
  }
  return {std::move(out), changed};
}

// Only the role "member" is dropped once enrolled; other roles stay listed.
bool HomeListedToJoin(const HomeAvailability& home) {
  return home.Status == "active" && !(home.Role == "member" && home.Enrolled);
}

// The checks run in order, so a home joined before is joined silently even if it was also seen
// before.
JoinAction HomeJoinAction(const HomeAvailability& home, bool on_device, bool joined_before,
                          bool seen_before) {
  if (home.Status != "active" || on_device) return JoinAction::JoinNothing;
  if (home.Role == "member" && home.Enrolled) return JoinAction::JoinNothing;
  if (joined_before) return JoinAction::JoinSilently;
  if (seen_before) return JoinAction::JoinNothing;
  return JoinAction::JoinOffer;
}

// Returns the active profile when its ID is not among those shown, so that it is not overlooked.
std::optional<SavedTunnel> RunningHidden(const std::optional<SavedTunnel>& running, bool active,
                                         const std::vector<SavedTunnel>& shown) {
  if (!running || !active) return std::nullopt;
  for (const auto& t : shown) {
    if (t.ID == running->ID) return std::nullopt;
  }
  return running;
}

bool ShowConnectHome(size_t shown, bool hidden_runs) { return shown > 0 || hidden_runs; }

}  // namespace quarn::tunnels
