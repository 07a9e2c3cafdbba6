/*
 * Swaps the running profile for a replacement obtained through a gateway session, on a background
 * task. startReclaim copies the running profile, joins portal, stored replacement and engine into
 * a Reclaimer, and hands it to the session's Reclaim call. One cancel context is shared by the
 * flow, that call and the tunnel wrapper, so a cancel from any of them stops the whole reclaim.
 * The result comes back on the GTK thread, where success refreshes the running profile from the
 * store.
 */
#include "ui/gateway/reclaimflow.hpp"
#include "reclaim/engine_tunnel.hpp"
#include "reclaim/reclaimer.hpp"
#include "ui/base/connectroad.hpp"
#include "ui/base/host.hpp"

namespace quarn::ui {
namespace {

// The stored replacement of one saved profile.
class ReclaimProfiles : public reclaim::Profiles {
 public:
  // The id is fixed here, so later calls stay with the profile that was running at the start,
  // whatever runs by then.
  ReclaimProfiles(std::shared_ptr<tunnels::Store> store, std::string id)
      : store_(std::move(store)), id_(std::move(id)) {}
  Status DropPending() override { return store_->DropPending(id_); }
  std::optional<std::string> Pending() override { return store_->Pending(id_); }
  Status Promote(const std::string& conf) override { return store_->ReplaceConf(id_, conf); }
  Status SavePending(const std::string& conf) override { return store_->SavePending(id_, conf); }

 private:
  std::shared_ptr<tunnels::Store> store_;
  std::string id_;
};

// The reclaim's switch is a start that follows the word the reclaim began under: once a
// newer word came (a sign-out, another environment, a deletion) it switches nothing, and
// the reclaim ends as a cancelled one does.
class WordTunnel : public reclaim::Tunnel {
 public:
  WordTunnel(std::shared_ptr<reclaim::Tunnel> inner, Liveness word, Context cancel)
      : inner_(std::move(inner)), word_(std::move(word)), cancel_(std::move(cancel)) {}
  bool Handshake(const Context& ctx, std::chrono::nanoseconds within) override {
    return inner_->Handshake(ctx, within);
  }
  // The word is checked at the last moment before the engine is touched. A lost word cancels the
  // shared context rather than failing this step alone, and the Err test below also catches a
  // cancel that came from elsewhere.
  Status Switch(const Context& ctx, const std::string& conf) override {
    if (!ConnectRoad::holds(word_)) cancel_.Cancel();
    if (auto err = cancel_.Err()) return Fail(*err);
    return inner_->Switch(ctx, conf);
  }

 private:
  std::shared_ptr<reclaim::Tunnel> inner_;
  Liveness word_;
  Context cancel_;
};

}  // namespace

// Harmless when no reclaim runs. The cancel has to come before the reset, since dropping the
// context alone would let the task run on.
void ReclaimFlow::cancelReclaim() {
  if (reclaimCancel_) reclaimCancel_->Cancel();
  reclaimCancel_.reset();
  reclaiming_ = false;
}

bool ReclaimFlow::reclaimResumable() const {
  const std::optional<tunnels::SavedTunnel>& conn = road_.running();
  return conn && own_.store->Pending(conn->ID).has_value();
}

bool ReclaimFlow::startReclaim(const std::shared_ptr<gateway::Session>& s, const std::string& code,
                               Liveness owner, std::function<void(const gateway::Result&)> done) {
  AssertGtkThread("startReclaim");
  if (!road_.running() || !own_.tunnel.mfaClient() || !s) return false;
  // A copy, because running() refers to state that can change while the task works.
  const tunnels::SavedTunnel profile = *road_.running();
  reclaim::Reclaimer r;
  r.Portal = reclaim::PortalOf(own_.tunnel.mfaClient());
  r.Profiles = std::make_shared<ReclaimProfiles>(own_.store, profile.ID);
  r.OldConf = profile.Conf;
  Context ctx = TaskContext().WithCancel();
  const Liveness word = road_.word();
  r.Tunnel = std::make_shared<WordTunnel>(
      std::make_shared<reclaim::ReclaimTunnel>(own_.engine, own_.tunnel.probesFor(profile).probes),
      word, ctx);
  // An earlier reclaim is cancelled before its context is overwritten; afterwards nothing here
  // could reach it.
  if (reclaimCancel_) reclaimCancel_->Cancel();
  reclaiming_ = true;
  reclaimCancel_ = ctx;
  // Its switch is an engine start: the gate counts it until the task is back.
  std::shared_ptr<ConnectRoad::Op> op = road_.beginOp();
  RunTask<gateway::Result>(
      own_.alive,
      [s, ctx, code, r]() -> Result<gateway::Result> {
        return s->Reclaim(ctx, code,
                          [r](const Context& c, const std::string& k) { return r.Run(c, k); });
      },
      [this, s, ctx, owner, op, id = profile.ID,
       done = std::move(done)](Result<gateway::Result> res) mutable {
        ctx.Cancel();
        // The early returns leave only this inner lambda, so the op below is given back on each of
        // these paths.
        [&] {
          if (s != own_.tunnel.mfaSession() || owner.expired()) return;
          reclaiming_ = false;
          reclaimCancel_.reset();
          if (!res) return;
          // The running profile is refreshed before `done` hears of the success. Other outcomes
          // skip afterReclaim, so the connect style is redrawn for them after `done`.
          if (res->Outcome == gateway::Outcome::OutcomeOK) afterReclaim(id);
          done(*res);
          if (res->Outcome != gateway::Outcome::OutcomeOK)
            host_.applyConnectStyle(own_.engine->State());
        }();
        op.reset();
      });
  return true;
}

// Takes the entry as the store now has it, with the promoted configuration. If the id is no longer
// listed, the running profile stays as it was and the screen is still reloaded.
void ReclaimFlow::afterReclaim(const std::string& id) {
  for (const tunnels::SavedTunnel& t : own_.store->List()) {
    if (t.ID == id) road_.renameRunning(t);
  }
  host_.reload();
  host_.applyConnectStyle(own_.engine->State());
}

}  // namespace quarn::ui
