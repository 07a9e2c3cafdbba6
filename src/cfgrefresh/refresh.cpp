#include "cfgrefresh/refresh.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/text.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::cfgrefresh {
namespace {

// The fetch's answer, shared with the thread that runs it.
struct Pending {
  std::mutex mu;  // guards answer
  std::condition_variable done;
  std::optional<Result<std::string>> answer;
};

// Runs the fetcher on its own thread and waits for its answer or for `ctx` to end.
Result<std::string> fetchWithin(const Context& ctx, const Fetcher& fetch,
                                const std::string& vpn_user_id) {
  auto pending = std::make_shared<Pending>();
  std::thread([pending, fetch, ctx, vpn_user_id] {
    Result<std::string> r = fetch(ctx, vpn_user_id);
    std::scoped_lock lock(pending->mu);
    pending->answer = std::move(r);
    pending->done.notify_all();
  }).detach();

  // A cancel wakes the wait below; the deadline ends it by itself.
  std::stop_callback wake(ctx.Token(), [pending] {
    std::scoped_lock lock(pending->mu);
    pending->done.notify_all();
  });
  const auto deadline = ctx.Deadline();
  std::unique_lock lock(pending->mu);
  while (!pending->answer) {
    if (auto err = ctx.Err()) return Fail(*err);
    if (deadline) {
      pending->done.wait_until(lock, *deadline);
    } else {
      pending->done.wait(lock);
    }
  }
  return std::move(*pending->answer);
}

}  // namespace

bool Budget::Take() {
  if (used_ >= kLimit) return false;
  ++used_;
  return true;
}

Result<Refreshed> Refresh(const Context& ctx, tunnels::Store& store, const Fetcher& fetch,
                          std::chrono::nanoseconds limit, const tunnels::SavedTunnel& profile) {
  if (!Applies(profile) || !fetch) return Refreshed{profile, false};
  Context limited = ctx.WithTimeout(limit);
  auto text = fetchWithin(limited, fetch, profile.AccountVpnUserID());
  limited.Cancel();
  if (!text) return Fail(text.error());
  if (core::TrimSpace(*text).empty()) return Refreshed{profile, false};
  if (tunnels::HasScriptHook(*text)) return Fail(tunnels::kConfigScriptHook);
  auto changed = store.UpdateAccountConf(profile.ID, *text);
  if (!changed) return Fail(changed.error());
  return Refreshed{store.Get(profile.ID).value_or(profile), *changed};
}

bool Applies(const tunnels::SavedTunnel& profile) { return !profile.AccountVpnUserID().empty(); }

bool ShouldReconnect(bool fetch_failed, std::string_view before, std::string_view after) {
  return !fetch_failed && !before.empty() && !after.empty() && before != after;
}

bool SyncShouldReconnect(std::string_view stored, std::string_view running, bool moved,
                         bool no_traffic, bool standby) {
  if (stored.empty() || running.empty() || stored == running) return false;
  return moved || no_traffic || standby;
}

bool MoveCardVisible(bool has_offer, bool relevant, bool auto_reconnect_running, bool move_running,
                     bool has_result_text) {
  if (!has_offer || auto_reconnect_running) return false;
  if (move_running || has_result_text) return true;
  return relevant;
}

bool UseOutside(vpn::State state, bool healthy) { return state != vpn::Disconnected && !healthy; }

}  // namespace quarn::cfgrefresh
