#pragma once
// Per-profile kill-switch settings as the profile store sees them; the main window
// implements this over settings.json.
#include <string>

namespace quarn::tunnels {

class KillSwitches {
 public:
  virtual ~KillSwitches() = default;
  // Whether the kill switch is on for the profile id.
  virtual bool IsOn(const std::string& id) = 0;
  // Stores it; failures are the implementation's to log.
  virtual void Set(const std::string& id, bool on) = 0;
};

}  // namespace quarn::tunnels
