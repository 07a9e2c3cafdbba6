#pragma once
// What the client remembers about the Xray fallback: the networks on which only Xray got
// through, the outcome of the last Xray attempt not yet reported to the service, the
// last Xray profile per account profile, and a pause after the service said Xray is not
// available. Kept in connect-methods.json; nothing here reports an error.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "xray/profile.hpp"

namespace quarn::xray {

using WallTime = std::chrono::system_clock::time_point;

// 32 lower-case hex digits naming a network, or "" when every part is empty.
std::string NetworkKey(const std::vector<std::string>& parts);

// "connect-methods.json" in the "quarn" folder of the user configuration folder; "" when
// there is none. Reads the environment.
std::string MemoryPath();

class Memory;
// Reads the file (a missing or damaged one gives an empty memory) and prunes; writes
// nothing. An empty path keeps the memory for this process only. Without a clock the
// system clock is used.
std::shared_ptr<Memory> OpenMemory(std::string path, std::function<WallTime()> now = {});

// Every method holds `mu_` for its whole run, so the window's background tasks and the
// GTK thread may share one memory. Changes are saved at once; a failed save is silent.
class Memory {
 public:
  // One remembered network. A missing time is the zero time.
  struct Entry {
    std::string Method;
    std::optional<WallTime> At;
    std::optional<WallTime> AwgTriedAt;
  };
  // The record of the file.
  struct State {
    std::map<std::string, Entry> Networks;
    std::optional<WallTime> UnavailableUntil;
    std::string PendingResult;
    std::map<std::string, Profile> Profiles;
  };

  Memory(std::string path, std::function<WallTime()> now);
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Whether this connect on the network should start with Xray.
  bool StartWithXray(const std::string& network);
  // A connect worked with `method` ("xray" or "awg").
  void Worked(const std::string& network, const std::string& method);
  // Xray came up but carried no traffic.
  void XrayFailed(const std::string& network);
  std::string Pending() const;
  // The service received `result`; clears it only when it is still the pending one.
  void Reported(const std::string& result);
  bool Available() const;
  void MarkUnavailable();
  void SaveProfile(const std::string& vpn_user_id, const Profile& p);
  // The stored profile after `Normalize`; nullopt when none or it no longer passes.
  std::optional<Profile> SavedProfile(const std::string& vpn_user_id) const;
  void ForgetProfile(const std::string& vpn_user_id);

  // The compact JSON text of a record, as the file holds it.
  static std::string Encode(const State& st);
  // Decodes what it can; a damaged text gives an empty or partly filled record.
  static State Decode(std::string_view text);

 private:
  friend std::shared_ptr<Memory> OpenMemory(std::string, std::function<WallTime()>);
  void pruneLocked();
  void saveLocked();

  mutable std::mutex mu_;  // guards st_
  const std::string path_;
  const std::function<WallTime()> now_;
  State st_;
};

// The window's record of one connect attempt; only the GTK thread touches it.
struct Attempt {
  std::string Network;
  bool Tried = false;       // Xray was tried in this attempt
  bool Active = false;      // the attempt runs through Xray now
  bool Remembered = false;  // it began with Xray because the memory said so

  void Reset(const std::string& network);
  // Xray not tried yet, a memory present and Xray available.
  bool MayTry(const Memory* m) const;
};

// The class of the answer to an Xray profile request.
enum class StatusClass : int {
  ClassOK = 0,           // 200 to 299
  ClassUnavailable = 1,  // 404, 503
  ClassConflict = 2,     // 409
  ClassRetry = 3,        // 502
  ClassOther = 4,        // anything else, and no status (0)
};
using enum StatusClass;

StatusClass ClassifyStatus(int status);
// Whether a request that ended with `status` delivered the pending result.
bool ReportedBy(int status);

}  // namespace quarn::xray
