/*
 * Tracks one start, the engine operations in flight and the teardown, and holds queued work back
 * until they allow it. beginOp counts an operation in; losing the last copy of its Op counts it
 * out through opEnded, which runs the afterOps queue and then runIfClear. Work queued by whenClear
 * also waits for the teardown to end. Ending a start makes its token stale, which is how a late
 * answer is recognised and dropped.
 */
#include "ui/base/connectroad.hpp"

#include "ui/base/host.hpp"
#include "ui/base/rules.hpp"

namespace quarn::ui {

ConnectRoad::ConnectRoad(std::function<void()> on_end) : onEnd_(std::move(on_end)) {}

void ConnectRoad::begin(const std::string& id) {
  start_.Begin();
  startFor_ = id;
}

void ConnectRoad::abandon() {
  start_.Cancel();
  waiting_ = false;
  timer_ = {};
  if (onEnd_) onEnd_();
}

void ConnectRoad::endWaits() {
  word_.Begin();
  // With an operation in flight the start's token stays valid, so the engine's answer still
  // counts; only the end callback runs.
  if (!inFlight()) {
    abandon();
    return;
  }
  if (onEnd_) onEnd_();
}

bool ConnectRoad::endStartsOf(const std::function<bool(const std::string&)>& gone) {
  // A wait no press began (the Xray try of a failure chain) is the caller's to end.
  if (!waiting_ || startFor_.empty() || !gone(startFor_)) return false;
  word_.Begin();
  abandon();
  return true;
}

void ConnectRoad::follow(const tunnels::RenameMap& renamed) {
  if (auto it = renamed.find(startFor_); it != renamed.end()) startFor_ = it->second;
}

ConnectRoad::Op::~Op() {
  // The token is checked before road_ is touched, because an Op may outlive the road and the
  // reference would then dangle.
  if (!alive_.expired()) road_.opEnded();
}

std::shared_ptr<ConnectRoad::Op> ConnectRoad::beginOp() {
  ++inFlight_;
  return std::shared_ptr<Op>(new Op(*this, life_.Token()));
}

void ConnectRoad::opEnded() {
  if (inFlight_ > 0) --inFlight_;
  if (inFlight_ > 0) return;
  // The queue is swapped out first, so a callback that calls afterOps again cannot disturb this
  // loop. With two operations in flight, the first to end returns above and the second gets here.
  std::vector<std::function<void()>> waiting;
  waiting.swap(afterOps_);
  for (auto& fn : waiting) fn();
  runIfClear();
}

void ConnectRoad::afterOps(std::function<void()> fn) {
  if (!inFlight()) {
    fn();
    return;
  }
  afterOps_.push_back(std::move(fn));
}

void ConnectRoad::whenClear(std::function<void()> fn) {
  whenClear_.push_back(std::move(fn));
  runIfClear();
}

void ConnectRoad::runIfClear() {
  // Each one may begin an operation of its own: the rest wait for it.
  while (!whenClear_.empty() && gateOpen()) {
    // Taken off the queue before it runs, since the call may re-enter this method and would
    // otherwise run twice.
    std::function<void()> fn = std::move(whenClear_.front());
    whenClear_.erase(whenClear_.begin());
    fn();
  }
}

void ConnectRoad::endTeardown(bool hold) {
  ending_ = false;
  if (!hold) runIfClear();
}

void ConnectRoad::beginLeftoverDrop() {
  ending_ = true;
  leftoverDrop_ = true;
}

std::optional<Liveness> ConnectRoad::endLeftoverDrop() {
  ending_ = false;
  leftoverDrop_ = false;
  std::optional<Liveness> launch = std::move(launchAfterDrop_);
  // A moved-from optional still counts as holding a value, so without this reset the next call
  // would return a spent token.
  launchAfterDrop_.reset();
  return launch;
}

void ConnectRoad::setRunning(const tunnels::SavedTunnel& profile,
                             std::optional<gateway::Portal> portal) {
  running_ = profile;
  portal_ = std::move(portal);
  runningWord_ = word_.Token();
}

void selectArrival(WindowHost& host, const WindowOwners& own, const tunnels::SavedTunnel& profile,
                   const Liveness* word) {
  const bool idle = own.engine->State() == vpn::Disconnected && !own.tunnel.startOnItsWay();
  if (idle && (word == nullptr || ConnectRoad::holds(*word))) {
    host.setSelectedID(profile.ID);
    own.store->SetLastSelected(profile.ID);
    host.reload();
    return;
  }
  host.reload();
  if (profile.ID == host.selectedID()) return;
  const std::string text = fillPlaceholder(own.tr.T("profile.added"), profile.Label);
  // A note lasts only beside a tunnel; with none the line says it until the next refresh.
  if (idle) {
    host.setStatusText(text);
  } else {
    host.showNote(text);
  }
}

}  // namespace quarn::ui
