#pragma once
// Standby, the fresh-port rebind and the hold of the engine's session.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "vpn/hooks.hpp"
#include "vpn/statelock.hpp"

namespace quarn::vpn {

struct EngineView;

// The fields are guarded by the engine's state lock; the monitor reads them through its
// view. The steps taking an `EngineView` act for that view's session only, and take the
// state lock themselves (those that run the helper take the interface lock first).
struct Standby {
  bool armed = false;  // a confirmed failure stands by rather than gives up
  bool on = false;     // standing by
  std::function<void(bool)> onStandby;
  std::vector<std::string> probeAddrs;  // the addresses that answered, newest first
  std::optional<TimePoint> since;       // standing by (or held) since, or the last network change
  std::string net;                      // the route key of the network standby began on
  bool silentRebindDone = false;
  std::optional<TimePoint> rebindAt;
  Duration rebindWait{};
  bool held = false;  // the kill switch holds the failing tunnel

  void Arm(const StateLock&, bool armed_now, std::function<void(bool)> on_standby);
  // A new session: nothing armed, nothing standing by.
  void Begin(const StateLock&);
  // Forgets standby and hold; the standby callback to call with false when a standby
  // ended.
  std::function<void(bool)> Drop(const StateLock&);
  void RestartRebind(const StateLock&, TimePoint t);
  void EndHold(const StateLock&);

  void NoteProbeAddr(const EngineView& e, const std::string& addr);
  // Whether standby holds (false: give up). Takes the interface lock.
  bool EnterIn(const EngineView& e, const Context& ctx);
  // True once the engine no longer stands by.
  bool LeaveIn(const EngineView& e, const Context& ctx);
  void NoteNetwork(const EngineView& e, TimePoint t);
  Duration ProbeWait(const EngineView& e, TimePoint t) const;
  // Whether the helper gave the tunnel a new local port. Takes the interface lock.
  bool RebindIn(const EngineView& e, const Context& ctx, const char* reason);
  bool SilentRebindDue(const EngineView& e, TimePoint t);
  bool RebindDue(const EngineView& e, TimePoint t);
};

}  // namespace quarn::vpn
