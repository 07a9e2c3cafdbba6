/*
 * Implements the Profiles store with plain public fields, so a test can plant a stored replacement
 * beforehand and inspect afterwards what was promoted.
 */
#pragma once
// A saved profile's stored replacement kept in memory, for the reclaim tests.
#include <optional>
#include <string>

#include "reclaim/reclaimer.hpp"

namespace quarn::reclaim {

class MemProfiles : public Profiles {
 public:
  std::optional<std::string> pending;
  std::optional<std::string> promoted;
  int saves = 0;
  bool fail_save = false;

  quarn::Status DropPending() override {
    pending.reset();
    return {};
  }
  std::optional<std::string> Pending() override { return pending; }
  quarn::Status Promote(const std::string& conf) override {
    promoted = conf;
    pending.reset();
    return {};
  }
  quarn::Status SavePending(const std::string& conf) override {
    ++saves;
    // The attempt is counted before it can fail, and a failed save leaves the earlier pending text
    // in place.
    if (fail_save) return Failf("tunnels: disk full");
    pending = conf;
    return {};
  }
};

}  // namespace quarn::reclaim
