#pragma once
// The verbs that start and end a tunnel, beside the road: a press and its waits, the
// engine's start on a worker under the road's gate, the disconnect with the portal's end
// of a grant and the engine's teardown. Only they call the engine's connect and teardown;
// a feature that starts or ends a tunnel does it through them. The window's connect flow
// (ConnectFlow) is the one implementation. GTK thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "gateway/portal.hpp"
#include "tunnels/store.hpp"
#include "ui/base/rules.hpp"
#include "vpn/engine.hpp"

namespace quarn::gateway {
class Session;
}

namespace quarn::ui {

class TunnelControl {
 public:
  virtual ~TunnelControl() = default;

  // --- Starts.
  // The user's press: a start of the selected profile, a cancel of its wait, or a
  // disconnect.
  virtual void onConnect() = 0;
  // A press's work without raising the user's actions (a switch or a join that follows
  // one).
  virtual void connectFlow() = 0;
  // Starts now with a default route or the kill switch on, else waits up to 6 s for one.
  virtual void connectSelected(const tunnels::SavedTunnel& profile) = 0;
  // The engine's connect of one profile, run on a worker; `done` gets its answer on the
  // GTK thread (not when the window went first, nor when a teardown or a newer press
  // ended the start meanwhile). Whether the start began: a closed gate refuses it, and
  // `done` never runs then.
  virtual bool connectTunnel(const tunnels::SavedTunnel& profile,
                             std::function<void(Status)> done) = 0;
  // An engine start on a worker under the gate; `done` as for connectTunnel.
  virtual void runStart(std::function<Status(vpn::Engine&)> start,
                        std::function<void(Status)> done) = 0;
  // Whether the start the window is after still waits for a step before the engine's.
  virtual bool startOnItsWay() const = 0;
  virtual ProbePlan probesFor(const tunnels::SavedTunnel& profile) const = 0;

  // --- Ends.
  virtual void disconnect(bool user, std::function<void()> done, std::function<void()> failed) = 0;
  // A switch's teardown of the running tunnel (no portal grant to end): the engine's, on a
  // worker as a teardown of the road, keeping the kill-switch block up when `keep`; `done`
  // gets its answer once the start it cancelled came back.
  virtual void endForSwitch(bool keep, std::function<void(Status)> done) = 0;
  // Takes down the block a switch held when no tunnel came of it, as a teardown of the road.
  virtual void releaseBlock(std::function<void(Status)> done) = 0;
  // Disconnects, then shows the message (translated texts), notifying first when the
  // window is hidden or not active.
  virtual void endWithMessage(const std::string& title, const std::string& body,
                              const std::string& button, bool user) = 0;

  // --- The gateway session of the profile last started, and its guards.
  virtual void startMfa() = 0;
  virtual void stopMfa() = 0;
  virtual std::shared_ptr<gateway::Session> mfaSession() const = 0;
  virtual std::shared_ptr<gateway::HTTPClient> mfaClient() const = 0;
  // The consumer tunnel's and the gateway tunnel's stale guards.
  virtual void armConsumerStaleGuard() = 0;
  virtual void armStaleGuard() = 0;
};

}  // namespace quarn::ui
