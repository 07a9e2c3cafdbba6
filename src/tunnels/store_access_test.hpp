#pragma once
// Test access to the store's internal steps, and small helpers shared by its tests.
#include <sys/stat.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/files.hpp"
#include "tunnels/killswitches.hpp"
#include "tunnels/store.hpp"

namespace quarn::tunnels {

struct StoreTestAccess {
  // Installs a list the way account sync and import do (apply under the lock).
  static Result<RenameMap> Apply(Store& s, std::vector<SavedTunnel> list, RenameMap renames = {},
                                 KillSwitches* switches = nullptr) {
    std::scoped_lock lock(s.mu_);
    return s.applyLocked(std::move(list), std::move(renames), switches);
  }
  // Appends one profile under the lock, as an import does.
  static Status Add(Store& s, SavedTunnel t) {
    std::scoped_lock lock(s.mu_);
    std::vector<SavedTunnel> list = s.list_;
    list.push_back(std::move(t));
    auto r = s.applyLocked(std::move(list), {}, nullptr);
    return r ? Status{} : Status(Fail(r.error()));
  }
};

namespace testing_support {

// A kill-switch map that records every call.
class RecordingKillSwitches : public KillSwitches {
 public:
  explicit RecordingKillSwitches(std::map<std::string, bool> on = {}) : on_(std::move(on)) {}
  bool IsOn(const std::string& id) override {
    calls.push_back("IsOn " + id);
    auto it = on_.find(id);
    return it != on_.end() && it->second;
  }
  void Set(const std::string& id, bool on) override {
    calls.push_back("Set " + id + (on ? " on" : " off"));
    on_[id] = on;
  }
  bool On(const std::string& id) const {
    auto it = on_.find(id);
    return it != on_.end() && it->second;
  }
  std::vector<std::string> calls;

 private:
  std::map<std::string, bool> on_;
};

inline SavedTunnel Imported(const std::string& id, const std::string& conf,
                            const std::string& label = "Imported") {
  SavedTunnel t;
  t.ID = id;
  t.Label = label;
  t.Conf = conf;
  t.Source = "import";
  t.Imported = true;
  return t;
}

inline SavedTunnel Account(const std::string& vpn_user, const std::string& conf) {
  SavedTunnel t;
  t.ID = "acct:" + vpn_user;
  t.Label = "Server " + vpn_user;
  t.Conf = conf;
  t.Source = "account";
  return t;
}

// Identity and change time of a file, to tell whether it was written.
inline std::string Stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + ":" + std::to_string(st.st_size);
}

}  // namespace testing_support
}  // namespace quarn::tunnels
