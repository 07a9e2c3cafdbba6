#pragma once
// The connect road: the one owner of a start's life. It holds the start the window is
// after and the wait before it, the engine operations in flight and what waits for them,
// the teardown, the profile and portal of the running or starting tunnel, and the
// generation of the user's actions that a server switch belongs to. The window and every
// feature reach this state only through its verbs and questions; nothing hands out a
// reference to it. No GTK here beyond the wait's timer. GTK thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gateway/portal.hpp"
#include "tunnels/store.hpp"
#include "ui/base/idle.hpp"
#include "ui/base/records.hpp"
#include "ui/base/scoped_connection.hpp"

namespace quarn::ui {

class ConnectRoad {
 public:
  // `on_end`: what else ends with a start (the Xray request it sent).
  explicit ConnectRoad(std::function<void()> on_end);
  ConnectRoad(const ConnectRoad&) = delete;
  ConnectRoad& operator=(const ConnectRoad&) = delete;

  // --- The start the window is after. A press begins one; a cancel, a pick, a teardown,
  // a sign-out or the loss of its profile ends it. Every wait before a start and the
  // start's own answer carry its token: an answer of an ended one never acts.
  void begin(const std::string& id);
  int generation() const { return start_.Value(); }
  bool current(int gen) const { return start_.Current(gen); }
  Liveness token() const { return start_.Token(); }
  // Ends the start: its waits and its answer are dropped. The user's word stays: the
  // program's own end of a tunnel is no word of theirs (the caller that acts for the
  // user raises it).
  void abandon();
  // The user's end of the waits before a start (a pick, a sign-out, another
  // environment): a newer word; an engine start in flight goes on.
  void endWaits();

  // --- The wait before a start (a check, a refetch, a home's gate, a route): the screen
  // shows Connecting meanwhile.
  void beginWait() { waiting_ = true; }
  void endWait() { waiting_ = false; }
  bool waiting() const { return waiting_; }
  // The wait for a route, ended with the start.
  void holdTimer(ScopedConnection timer) { timer_ = std::move(timer); }
  // Ends the start when it still waits and its profile is `gone` (a deletion, a wipe, a
  // sign-out, another environment): a newer word; whether it did.
  bool endStartsOf(const std::function<bool(const std::string&)>& gone);
  // A start still waiting follows its profile to a new id.
  void follow(const tunnels::RenameMap& renamed);

  // --- The gate of every path that starts or ends a tunnel.
  // Whether a start may begin now: no engine operation in flight and no teardown.
  bool gateOpen() const { return inFlight_ == 0 && !ending_; }
  bool inFlight() const { return inFlight_ > 0; }
  // An engine start, or a reclaim, activation or block change, in flight: it ends when
  // the last copy goes, on whichever path, and never after the road itself went.
  class Op {
   public:
    Op(const Op&) = delete;
    Op& operator=(const Op&) = delete;
    ~Op();

   private:
    friend class ConnectRoad;
    Op(ConnectRoad& road, Liveness alive) : road_(road), alive_(std::move(alive)) {}
    ConnectRoad& road_;
    Liveness alive_;
  };
  std::shared_ptr<Op> beginOp();
  // Runs `fn` now when nothing is in flight, else once the last operation came back.
  void afterOps(std::function<void()> fn);
  // Runs `fn` now when the gate is open, else once it is.
  void whenClear(std::function<void()> fn);

  // --- The teardown.
  bool ending() const { return ending_; }
  void beginTeardown() { ending_ = true; }
  // The teardown is over; what waits for a clear road follows unless `hold`.
  void endTeardown(bool hold = false);
  // Runs what waits for a clear road when it is clear.
  void runIfClear();
  // The start-up teardown of an earlier run's tunnel, and the connect on launch it holds.
  void beginLeftoverDrop();
  bool leftoverDrop() const { return leftoverDrop_; }
  // The connect on launch waits, with the word it was decided under.
  void holdLaunch(Liveness word) { launchAfterDrop_ = std::move(word); }
  // Ends the start-up teardown; the word of a connect on launch that waited for it.
  std::optional<Liveness> endLeftoverDrop();

  // --- The running (or starting) tunnel.
  std::optional<tunnels::SavedTunnel> running() const { return running_; }
  std::string runningID() const { return running_ ? running_->ID : ""; }
  bool runs(const std::string& id) const { return running_ && running_->ID == id; }
  std::optional<gateway::Portal> portal() const { return portal_; }
  bool hasPortal() const { return portal_.has_value(); }
  // Also notes the user's word the tunnel starts under.
  void setRunning(const tunnels::SavedTunnel& profile, std::optional<gateway::Portal> portal);
  // The word the running (or starting) tunnel began under: stale once the user asked for
  // another tunnel or for none since. The press that started it spoke before it.
  Liveness runningWord() const { return runningWord_; }
  // The same tunnel under the profile that now stands for it.
  void renameRunning(const tunnels::SavedTunnel& profile) { running_ = profile; }

  // --- The user's actions: each press or pick raises it; a switch belongs to the one it
  // began under.
  int userAction() {
    word_.Begin();
    return actions_.Begin();
  }
  // The profile already chosen picked again: an action, but no newer word.
  int pickAgain() { return actions_.Begin(); }
  int actions() const { return actions_.Value(); }
  // Expires at the next press or pick.
  Liveness actionToken() const { return actions_.Token(); }

  // --- The user's last word: a press, a cancel, a pick, a disconnect, a sign-out, an
  // environment switch or a deletion. What the program does for the user (the connect on
  // launch, an automatic reconnect, its own teardowns) leaves it. A start that is not a
  // press (a reconnect, a join, a follow-up) carries the word of the action it follows
  // and does nothing once a newer one came.
  Liveness word() const { return word_.Token(); }
  static bool holds(const Liveness& word) { return !word.expired(); }
  // A user's act that is not a press or pick (a cancel, a disconnect, a sign-out, another
  // environment, a deletion): what their earlier actions began is over.
  void newWord() { word_.Begin(); }

 private:
  friend struct ConnectWindowProbe;
  void opEnded();

  std::function<void()> onEnd_;
  Generation start_;
  std::string startFor_;  // the profile the start was pressed for
  bool waiting_ = false;
  ScopedConnection timer_;
  int inFlight_ = 0;
  std::vector<std::function<void()>> afterOps_;
  std::vector<std::function<void()>> whenClear_;
  bool ending_ = false;
  bool leftoverDrop_ = false;
  std::optional<Liveness> launchAfterDrop_;
  std::optional<tunnels::SavedTunnel> running_;
  std::optional<gateway::Portal> portal_;
  Liveness runningWord_;
  Generation actions_;
  Generation word_;
  Lifeline life_;  // what an Op checks before it ends itself
};

}  // namespace quarn::ui
