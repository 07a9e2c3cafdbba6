/*
 * Keeps a tunnel session as plain fields under mu_ and moves them as starts, teardowns and the
 * Fire calls come in. A start enters Connecting, calls the state callback, then waits in
 * finishStart for a release or a cancel. A teardown marks the starts begun so far as cancelled,
 * waits for the running one to finish and only then enters Disconnected. Callbacks are copied
 * under mu_ and called after it is released, so they can read the engine's state without a
 * deadlock. The presets under startMu are copied by the constructor, so they must be set before
 * the engine is made.
 */
#include "gui/fake_engine.hpp"

namespace quarn::testkit {
namespace {
// Counts constructions; the destructor does not lower it.
std::atomic<int> made{0};
std::mutex startMu;
vpn::ExistingTunnel startExisting;
bool startHold = false;
Status startKs;
}  // namespace

void FakeEngine::SetStartExisting(vpn::ExistingTunnel t, bool hold_drop) {
  std::scoped_lock lock(startMu);
  startExisting = std::move(t);
  startHold = hold_drop;
}

vpn::ExistingTunnel FakeEngine::Existing() const {
  std::scoped_lock lock(mu_);
  return existing_;
}

void FakeEngine::ReleaseDrop() {
  {
    std::scoped_lock lock(mu_);
    dropHeld_ = false;
  }
  // Held starts, held teardowns and the drop task wait on this one variable with different
  // conditions, so all are woken and each checks its own.
  released_.notify_all();
}

void FakeEngine::SetDisconnectResult(Status st) {
  std::scoped_lock lock(mu_);
  disconnectResult_ = std::move(st);
}

FakeEngine::FakeEngine(std::function<void(vpn::State)> on_change)
    : onChange_(std::move(on_change)) {
  ++made;
  // Guards the presets, not this object: no other thread can know the engine yet, so mu_ is not
  // needed.
  std::scoped_lock lock(startMu);
  existing_ = startExisting;
  dropHeld_ = startHold;
  ksResult_ = startKs;
}

void FakeEngine::SetStartKillSwitchResult(Status st) {
  std::scoped_lock lock(startMu);
  startKs = std::move(st);
}
FakeEngine::~FakeEngine() = default;

int FakeEngine::Made() { return made.load(); }

// The join makes the thread's write of id visible here and means fn has returned before the caller
// goes on. So fn must not wait for the calling thread.
std::thread::id FakeEngine::onThread(std::function<void()> fn) {
  std::thread::id id;
  std::thread t([&] {
    id = std::this_thread::get_id();
    fn();
  });
  t.join();
  return id;
}

std::thread::id FakeEngine::FireState(vpn::State s) {
  std::function<void(vpn::State)> cb;
  return onThread([&] {
    {
      std::scoped_lock lock(mu_);
      state_ = s;
      // Latches: neither a teardown nor a failed start clears it.
      if (s == vpn::Connected) ever_ = true;
      cb = onChange_;
    }
    // Called even when s equals the old state, unlike the starts and teardowns, which report
    // changes only. State() already answers s inside the callback.
    if (cb) cb(s);
  });
}

// The member pointer picks the callback, which is read on the new thread under mu_. With none set
// the thread still runs and its id is returned.
std::thread::id FakeEngine::fireFlag(std::function<void(bool)> FakeEngine::*cb, bool value) {
  return onThread([&] {
    std::function<void(bool)> f;
    {
      std::scoped_lock lock(mu_);
      f = this->*cb;
    }
    if (f) f(value);
  });
}

std::thread::id FakeEngine::FireSlow(bool slow) { return fireFlag(&FakeEngine::onSlow_, slow); }
std::thread::id FakeEngine::FireNoTraffic(bool stuck) {
  {
    // Stored before the callback fires, so a callback that asks NoTraffic gets the new value.
    std::scoped_lock lock(mu_);
    noTraffic_ = stuck;
  }
  return fireFlag(&FakeEngine::onNoTraffic_, stuck);
}
bool FakeEngine::NoTraffic() const {
  std::scoped_lock lock(mu_);
  return noTraffic_;
}

std::vector<std::string> FakeEngine::Calls() const {
  std::scoped_lock lock(mu_);
  return calls_;
}

// Takes mu_ itself, and the mutex is not recursive: call it before locking mu_ or after releasing
// it.
void FakeEngine::record(std::string call) {
  std::scoped_lock lock(mu_);
  calls_.push_back(std::move(call));
}

vpn::State FakeEngine::State() const {
  std::scoped_lock lock(mu_);
  return state_;
}
vpn::Health FakeEngine::Health() const {
  std::scoped_lock lock(mu_);
  return state_ == vpn::Connected ? vpn::HealthGood : vpn::HealthUnknown;
}
bool FakeEngine::EverConnected() const {
  std::scoped_lock lock(mu_);
  return ever_;
}
vpn::ConnectFailure FakeEngine::Failure() const {
  std::scoped_lock lock(mu_);
  return failure_;
}
void FakeEngine::SetFailure(vpn::ConnectFailure f) {
  std::scoped_lock lock(mu_);
  failure_ = f;
}

void FakeEngine::SetConnectCallbacks(std::function<void(bool)> on_slow,
                                     std::function<void()> on_failed) {
  std::scoped_lock lock(mu_);
  onSlow_ = std::move(on_slow);
  onFailed_ = std::move(on_failed);
}
void FakeEngine::SetStuckCallback(std::function<void()> on_stuck) {
  std::scoped_lock lock(mu_);
  onStuck_ = std::move(on_stuck);
}
void FakeEngine::SetNoTrafficCallback(std::function<void(bool)> on_no_traffic) {
  std::scoped_lock lock(mu_);
  onNoTraffic_ = std::move(on_no_traffic);
}
void FakeEngine::SetDataProbe(std::vector<std::string>) { record("SetDataProbe"); }

Status FakeEngine::ConnectWith(std::string_view conf, const std::vector<std::string>& probes,
                               bool kill_switch) {
  record("ConnectWith");
  std::function<void(vpn::State)> cb;
  {
    std::scoped_lock lock(mu_);
    // Set together with the new start number, so a teardown arriving before finishStart, even
    // during the Connecting callback, already knows there is a start to wait for.
    running_ = true;
    connectCalls_.push_back({std::string(conf), probes, kill_switch, std::this_thread::get_id()});
    cb = enterConnectingLocked();
  }
  if (cb) cb(vpn::Connecting);
  // Passed by reference and read only after the wait in finishStart, so a SetConnectResult made
  // while the start is held still decides the answer.
  return finishStart(connectResult_);
}

// Needs mu_ held. After Adopt has left the state at Connecting, a start gets no callback to call
// but still takes a new number, which cancelling relies on.
std::function<void(vpn::State)> FakeEngine::enterConnectingLocked() {
  const bool changed = state_ != vpn::Connecting;
  state_ = vpn::Connecting;
  ++starts_;
  return changed ? onChange_ : nullptr;
}

Status FakeEngine::finishStart(const Status& answer) {
  std::function<void(vpn::State)> cb;
  Status st;
  {
    std::unique_lock lock(mu_);
    // Numbers tell an old cancel from a new one. The first start has number 1; a teardown then
    // sets cancelled_ to 1, and 1 >= 1 ends that start. The next has number 2, and 1 >= 2 is
    // false, so it runs on.
    const int mine = starts_;
    released_.wait(lock, [&] { return !held_ || cancelled_ >= mine; });
    if (cancelled_ >= mine) {
      // A teardown came first: the start undid itself.
      st = Fail(Error("vpn: start cancelled"));
    } else {
      st = answer;
      // A failure goes to Disconnected and a success with handshake_ to Connected, both reported.
      // A success without it stays Connecting and calls nothing. A cancelled start reports nothing
      // either, as its teardown does that.
      if (!st || handshake_) {
        state_ = st ? vpn::Connected : vpn::Disconnected;
        if (st) ever_ = true;
        cb = onChange_;
      }
    }
    running_ = false;
  }
  // Wakes a teardown waiting in cancelStartLocked for running_ to clear.
  released_.notify_all();
  if (cb) cb(st ? vpn::Connected : vpn::Disconnected);
  return st;
}

void FakeEngine::SetHandshakeOnStart(bool on) {
  std::scoped_lock lock(mu_);
  handshake_ = on;
}

// Needs mu_ held through `lock`; the wait gives it up so that finishStart can take it. With no
// start running it returns at once, and the mark does not touch later starts, whose numbers are
// higher.
void FakeEngine::cancelStartLocked(std::unique_lock<std::mutex>& lock) {
  cancelled_ = starts_;
  released_.notify_all();
  // Returns only when nothing of the start is up.
  released_.wait(lock, [&] { return !running_; });
}
bool FakeEngine::EngineAvailable() const {
  std::scoped_lock lock(mu_);
  return available_;
}
void FakeEngine::SetEngineAvailable(bool on) {
  std::scoped_lock lock(mu_);
  available_ = on;
}
void FakeEngine::SetConnectResult(Status st) {
  std::scoped_lock lock(mu_);
  connectResult_ = std::move(st);
}
void FakeEngine::HoldConnects() {
  std::scoped_lock lock(mu_);
  held_ = true;
}
void FakeEngine::ReleaseConnects() {
  std::scoped_lock lock(mu_);
  held_ = false;
  released_.notify_all();
}
void FakeEngine::HoldDisconnects() {
  std::scoped_lock lock(mu_);
  downHeld_ = true;
}
void FakeEngine::ReleaseDisconnects() {
  std::scoped_lock lock(mu_);
  downHeld_ = false;
  released_.notify_all();
}
std::vector<FakeEngine::ConnectCall> FakeEngine::ConnectCalls() const {
  std::scoped_lock lock(mu_);
  return connectCalls_;
}
Status FakeEngine::ConnectXray(const xray::Profile& profile, const std::string&,
                               const std::vector<std::string>&, bool) {
  record("ConnectXray");
  std::function<void(vpn::State)> cb;
  Status answer;
  {
    std::scoped_lock lock(mu_);
    running_ = true;
    xrayCalls_.push_back(profile.Address);
    xrayThreads_.push_back(std::this_thread::get_id());
    cb = enterConnectingLocked();
    // Copied before the wait, unlike ConnectWith's answer: a SetXrayResult made while this start
    // is held counts only for later calls.
    answer = xrayResult_;
  }
  if (cb) cb(vpn::Connecting);
  Status st = finishStart(answer);
  if (st) {
    std::scoped_lock lock(mu_);
    xray_ = true;
  }
  return st;
}

std::vector<std::thread::id> FakeEngine::XrayThreads() const {
  std::scoped_lock lock(mu_);
  return xrayThreads_;
}

bool FakeEngine::KillSwitchHeld() const {
  std::scoped_lock lock(mu_);
  return held_ks_;
}

bool FakeEngine::XrayActive() const {
  std::scoped_lock lock(mu_);
  return xray_;
}

void FakeEngine::SetKillSwitchHeld(bool on) {
  std::scoped_lock lock(mu_);
  held_ks_ = on;
}

void FakeEngine::SetKillSwitchResult(Status st) {
  std::scoped_lock lock(mu_);
  ksResult_ = std::move(st);
}

void FakeEngine::SetXrayResult(Status st) {
  std::scoped_lock lock(mu_);
  xrayResult_ = std::move(st);
}

std::vector<std::string> FakeEngine::XrayCalls() const {
  std::scoped_lock lock(mu_);
  return xrayCalls_;
}

std::thread::id FakeEngine::fireVoid(std::function<void()> FakeEngine::*cb) {
  return onThread([&] {
    std::function<void()> f;
    {
      std::scoped_lock lock(mu_);
      f = this->*cb;
    }
    if (f) f();
  });
}

std::thread::id FakeEngine::FireStuck() { return fireVoid(&FakeEngine::onStuck_); }

std::thread::id FakeEngine::FireStandby(bool on) {
  standby_ = on;
  return fireFlag(&FakeEngine::onStandby_, on);
}

std::thread::id FakeEngine::FireStale() { return fireVoid(&FakeEngine::onStale_); }
void FakeEngine::ShareOneLock(std::chrono::milliseconds down) {
  // Stored before shared_, so an operation that sees sharing turned on also sees the duration.
  downMs_ = down.count();
  shared_ = true;
}

// The caller keeps the result for its whole operation, since destroying it ends the turn. An empty
// one tests false, which also skips the teardown's sleep. opLock_ is taken before mu_ throughout.
// With a `down` of 50 ms, a SetKillSwitch coming 20 ms into the sleep waits at least the other 30.
std::unique_lock<std::mutex> FakeEngine::turn() {
  if (!shared_) return {};
  return std::unique_lock(opLock_);
}

std::vector<std::thread::id> FakeEngine::KillSwitchThreads() const {
  std::scoped_lock lock(mu_);
  return ksThreads_;
}

// Needs mu_ held. Standby and Xray are cleared even if the state was already Disconnected; the
// block in held_ks_ is left alone.
std::function<void(vpn::State)> FakeEngine::enterDisconnectedLocked() {
  const bool changed = state_ != vpn::Disconnected;
  standby_ = false;
  state_ = vpn::Disconnected;
  xray_ = false;
  return changed ? onChange_ : nullptr;
}

Status FakeEngine::Disconnect() {
  record("Disconnect");
  std::unique_lock<std::mutex> op = turn();
  if (op) std::this_thread::sleep_for(std::chrono::milliseconds(downMs_.load()));
  std::function<void(vpn::State)> cb;
  {
    std::unique_lock lock(mu_);
    // The hold comes before the cancel, so a start in progress goes on undisturbed until
    // ReleaseDisconnects.
    released_.wait(lock, [&] { return !downHeld_; });
    // Read after the hold, so a result set meanwhile counts. A failure returns before anything is
    // cancelled or cleared.
    if (!disconnectResult_) return disconnectResult_;
    cancelStartLocked(lock);
    existing_ = {};
    cb = enterDisconnectedLocked();
  }
  // As the engine's teardown: the end of the session is reported.
  if (cb) onThread([&] { cb(vpn::Disconnected); });
  return {};
}
Status FakeEngine::DisconnectKeepingBlock() {
  record("DisconnectKeepingBlock");
  std::unique_lock<std::mutex> op = turn();
  if (op) std::this_thread::sleep_for(std::chrono::milliseconds(downMs_.load()));
  std::function<void(vpn::State)> cb;
  {
    std::unique_lock lock(mu_);
    released_.wait(lock, [&] { return !downHeld_; });
    // Unlike Disconnect, this does not consult disconnectResult_ and leaves existing_ as it is.
    cancelStartLocked(lock);
    cb = enterDisconnectedLocked();
  }
  // The callback has returned before this teardown does, but it runs while `op` is still held
  // under ShareOneLock.
  if (cb) onThread([&] { cb(vpn::Disconnected); });
  return {};
}
Status FakeEngine::SetKillSwitch(bool on) {
  record(on ? "SetKillSwitch on" : "SetKillSwitch off");
  std::unique_lock<std::mutex> op = turn();
  std::scoped_lock lock(mu_);
  ksThreads_.push_back(std::this_thread::get_id());
  // Off always clears the block and a successful on sets it. A failed on changes nothing, so a
  // block already held stays held.
  if (!on || ksResult_) held_ks_ = on && ksResult_.has_value();
  return ksResult_;
}
void FakeEngine::ArmStaleGuard(std::function<vpn::Duration()> window,
                               std::function<void()> on_stale) {
  record("ArmStaleGuard");
  // The three Arm calls share staleWindow_ and onStale_, so the last one armed replaces the
  // others' window and stale callback.
  std::scoped_lock lock(mu_);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
}

vpn::Duration FakeEngine::StaleWindow() const {
  std::function<vpn::Duration()> f;
  {
    std::scoped_lock lock(mu_);
    f = staleWindow_;
  }
  // The window is worked out anew on each call, outside mu_, so it follows whatever the armed
  // function reads.
  return f ? f() : vpn::Duration::zero();
}
void FakeEngine::ArmConsumerStaleGuard(std::function<vpn::Duration()> window,
                                       std::function<void()> on_stale) {
  record("ArmConsumerStaleGuard");
  std::scoped_lock lock(mu_);
  staleWindow_ = std::move(window);
  onStale_ = std::move(on_stale);
}
void FakeEngine::ArmStandby(std::function<vpn::Duration()> window,
                            std::function<void(bool)> on_standby, std::function<void()> on_stale) {
  record("ArmStandby");
  std::scoped_lock lock(mu_);
  staleWindow_ = std::move(window);
  onStandby_ = std::move(on_standby);
  onStale_ = std::move(on_stale);
}
void FakeEngine::Adopt(const std::vector<std::string>&, bool kill_switch) {
  record("Adopt");
  {
    // As SetKillSwitch: the block holds when it could be installed. As the engine's own
    // adoption, the session is Connecting once Adopt returns.
    std::scoped_lock lock(mu_);
    // Unlike a failed SetKillSwitch on, a failed result here clears a block held before.
    held_ks_ = kill_switch && ksResult_.has_value();
    // Set before the thread below starts, so it cannot overwrite the Connected reported there.
    // This Connecting calls no callback. The thread is detached and uses the engine, which must
    // outlive it.
    state_ = vpn::Connecting;
  }
  // The engine's monitor reports the adopted tunnel up.
  std::thread([this] { FireState(vpn::Connected); }).detach();
}
Status FakeEngine::DropExisting() {
  // Only records: existing_ keeps its value here.
  record("DropExisting");
  return {};
}
// Returns at once and leaves the work to a detached thread, so the engine must outlive it. `done`
// is called unchecked and must hold a function.
void FakeEngine::StartDropExisting(std::function<void(Status)> done) {
  record("StartDropExisting");
  std::thread([this, done = std::move(done)] {
    {
      std::unique_lock lock(mu_);
      released_.wait(lock, [&] { return !dropHeld_; });
      existing_ = {};
    }
    // Recorded before `done` runs, so a callback or a test it wakes finds the entry in Calls.
    record("DropExisting done");
    done({});
  }).detach();
}

}  // namespace quarn::testkit
