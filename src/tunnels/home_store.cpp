// The home-profile operations of the profile store.
#include "tunnels/accountsync.hpp"
#include "tunnels/conftext.hpp"
#include "tunnels/home.hpp"
#include "tunnels/store.hpp"

namespace quarn::tunnels {

bool Store::HasHome(const std::string& node_id) const {
  if (node_id.empty()) return false;
  std::scoped_lock lock(mu_);
  for (const auto& t : list_) {
    if (t.HomeNodeID == node_id) return true;
  }
  return false;
}

std::pair<SavedTunnel, Status> Store::AddHome(const std::string& id, const std::string& label,
                                              const std::string& conf, const std::string& node_id,
                                              const std::string& environment,
                                              const std::string& account_email) {
  // The configuration comes from the service and awg-quick runs its hooks as root.
  if (HasScriptHook(conf)) return {SavedTunnel{}, Fail(kConfigScriptHook)};
  SavedTunnel t;
  t.ID = id;
  t.Label = label;
  t.Conf = conf;
  t.Source = std::string(kSourceImport);
  t.Enrolled = true;
  t.HomeNodeID = node_id;
  t.HomeEnvironment = environment;
  t.HomeAccount = NormalizeEmail(account_email);
  std::scoped_lock lock(mu_);
  list_.push_back(t);
  return {t, saveLocked()};
}

Status Store::SetHomeNodeID(const std::string& id, const std::string& node_id) {
  if (node_id.empty()) return {};
  std::scoped_lock lock(mu_);
  for (auto& t : list_) {
    if (t.ID != id) continue;
    if (t.HomeNodeID == node_id) return {};
    t.HomeNodeID = node_id;
    return saveLocked();
  }
  return {};
}

Status Store::SetHomeEnvironment(const std::string& id, const std::string& environment) {
  if (environment.empty()) return {};
  std::scoped_lock lock(mu_);
  for (auto& t : list_) {
    if (t.ID != id) continue;
    if (!t.HomeEnvironment.empty()) return {};
    t.HomeEnvironment = environment;
    return saveLocked();
  }
  return {};
}

std::pair<bool, Status> Store::FollowHomeNames(const std::map<std::string, std::string>& names) {
  if (names.empty()) return {false, {}};
  std::scoped_lock lock(mu_);
  auto [list, changed] = ApplyHomeNames(list_, names);
  if (!changed) return {false, {}};
  list_ = std::move(list);
  return {true, saveLocked()};
}

}  // namespace quarn::tunnels
