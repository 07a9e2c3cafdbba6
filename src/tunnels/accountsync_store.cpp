// The account-list changes of the profile store.
#include "tunnels/accountsync.hpp"
#include "tunnels/store.hpp"

namespace quarn::tunnels {

Result<RenameMap> Store::ReplaceAccount(std::vector<SavedTunnel> next,
                                        const std::vector<std::string>& keep,
                                        KillSwitches& switches) {
  // Locked before list_ is read, so no other holder of the lock can change the list between the
  // merge and its installation.
  std::scoped_lock lock(mu_);
  Merged m = accountReplacement(list_, std::move(next), keep);
  return applyLocked(std::move(m.list), std::move(m.renames), &switches);
}

Result<RenameMap> Store::ClearAccount(KillSwitches& switches) {
  std::scoped_lock lock(mu_);
  // An account profile that replaced no import disappears without an entry in the renames.
  Merged m = RestoreAccount(list_);
  return applyLocked(std::move(m.list), std::move(m.renames), &switches);
}

}  // namespace quarn::tunnels
