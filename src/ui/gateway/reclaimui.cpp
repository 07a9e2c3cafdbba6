/*
 * Runs the reclaim of the connected profile from inside the connect window, with the window's own
 * members as its state. The task works on copies of the profile, the session and the Reclaimer,
 * and reaches the store and the engine only through the adapters given to that Reclaimer. Its
 * cancel context stays in the window, so cancelReclaim or a newer reclaim can stop it. The
 * completion goes back to the window's state only for the current session and a living owner.
 */
#include "reclaim/engine_tunnel.hpp"
#include "reclaim/reclaimer.hpp"
#include "ui/window/connect.hpp"

namespace quarn::ui {
namespace {

// The stored replacement of one saved profile.
class ReclaimProfiles : public reclaim::Profiles {
 public:
  // Binds the store's per-profile calls to one id, so the Reclaimer never has to name a profile.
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

}  // namespace

// Can be called at any time: without a context it only clears the flag.
void ConnectWindow::cancelReclaim() {
  if (reclaimCancel_) reclaimCancel_->Cancel();
  reclaimCancel_.reset();
  reclaiming_ = false;
}

bool ConnectWindow::reclaimResumable() const {
  return connTunnel_ && store_->Pending(connTunnel_->ID).has_value();
}

bool ConnectWindow::startReclaim(const std::shared_ptr<gateway::Session>& s,
                                 const std::string& code, Liveness owner,
                                 std::function<void(const gateway::Result&)> done) {
  AssertGtkThread("startReclaim");
  // Checked before anything is changed, so a false return leaves a running reclaim and its cancel
  // untouched.
  if (!connTunnel_ || !mfaClient_ || !s) return false;
  const tunnels::SavedTunnel profile = *connTunnel_;
  reclaim::Reclaimer r;
  r.Portal = reclaim::PortalOf(mfaClient_);
  r.Tunnel = std::make_shared<reclaim::reclaimTunnel>(tunnel_, probesFor(profile).probes);
  r.Profiles = std::make_shared<ReclaimProfiles>(store_, profile.ID);
  r.OldConf = profile.Conf;
  Context ctx = TaskContext().WithCancel();
  if (reclaimCancel_) reclaimCancel_->Cancel();
  reclaiming_ = true;
  reclaimCancel_ = ctx;
  // Its switch is an engine start: the gate counts it until the task is back.
  opBegun();
  RunTask<gateway::Result>(
      alive(),
      [s, ctx, code, r]() -> Result<gateway::Result> {
        return s->Reclaim(ctx, code,
                          [r](const Context& c, const std::string& k) { return r.Run(c, k); });
      },
      [this, s, ctx, owner, id = profile.ID, done = std::move(done)](Result<gateway::Result> res) {
        ctx.Cancel();
        // Wrapped in a lambda so that its early returns still reach opEnded, which has to balance
        // the opBegun above or the gate would go on counting this start.
        [&] {
          if (s != mfa_ || owner.expired()) return;
          reclaiming_ = false;
          reclaimCancel_.reset();
          if (!res) return;
          if (res->Outcome == gateway::Outcome::OutcomeOK) afterReclaim(id);
          done(*res);
          // afterReclaim has already redrawn the style on success; this covers the outcomes that
          // leave the old profile in place.
          if (res->Outcome != gateway::Outcome::OutcomeOK) applyConnectStyle(tunnel_->State());
        }();
        opEnded();
      });
  return true;
}

// Without this the window would keep the copy from before the promotion, with the old
// configuration.
void ConnectWindow::afterReclaim(const std::string& id) {
  for (const tunnels::SavedTunnel& t : store_->List()) {
    if (t.ID == id) connTunnel_ = t;
  }
  reload();
  applyConnectStyle(tunnel_->State());
}

}  // namespace quarn::ui
