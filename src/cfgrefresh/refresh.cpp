/*
 * Fetches an account profile's current configuration, checks the text and hands it to the store,
 * and holds the rules for what may follow. Refresh reaches the store's update after its checks
 * have passed, so a refused text leaves the stored one alone. The rule functions work from their
 * arguments and keep nothing; the count of reconnects lives in Budget.
 */
#include "cfgrefresh/refresh.hpp"

#include "core/log.hpp"
#include "core/text.hpp"
#include "tunnels/accountsync.hpp"
#include "tunnels/conftext.hpp"

namespace quarn::cfgrefresh {
namespace {

// The fetcher may block past `ctx`; the caller is never held beyond it.
Result<std::string> fetchWithin(const Context& ctx, const Fetcher& fetch,
                                const std::string& vpn_user_id) {
  // The task captures copies, because it may still be running after this call has returned.
  return RunBlocking<std::string>(ctx,
                                  [fetch, ctx, vpn_user_id] { return fetch(ctx, vpn_user_id); });
}

}  // namespace

bool Budget::Take() {
  // A refused call is not counted, so used_ stops at kLimit and Left() does not fall below zero.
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
  // Comes before the validity check, so a text with a script hook is reported as such even if it
  // is no configuration either.
  if (tunnels::HasScriptHook(*text)) return Fail(tunnels::kConfigScriptHook);
  if (!tunnels::IsValid(*text)) {
    core::Logf("[quarn] config refresh: {} ({}): {}, keeping the stored one", profile.Label,
               profile.ID, tunnels::kNotConfig.text);
    return Fail(tunnels::kNotConfig);
  }
  auto changed = store.UpdateAccountConf(profile.ID, *text);
  if (!changed) return Fail(changed.error());
  // The profile can be gone by the time it is read back; the caller's copy then stands in.
  return Refreshed{store.Get(profile.ID).value_or(profile), *changed};
}

bool Applies(const tunnels::SavedTunnel& profile) { return !profile.AccountVpnUserID().empty(); }

bool ShouldReconnect(bool fetch_failed, std::string_view before, std::string_view after) {
  return !fetch_failed && !before.empty() && !after.empty() && before != after;
}

bool SyncShouldReconnect(std::string_view stored, std::string_view running, bool moved,
                         bool no_traffic, bool standby) {
  // Equal or missing texts outweigh the three reasons below.
  if (stored.empty() || running.empty() || stored == running) return false;
  return moved || no_traffic || standby;
}

bool MoveCardVisible(bool has_offer, bool relevant, bool auto_reconnect_running, bool move_running,
                     bool has_result_text) {
  if (!has_offer || auto_reconnect_running) return false;
  // A running move or its result keeps the card up even after the offer has stopped being
  // relevant.
  if (move_running || has_result_text) return true;
  return relevant;
}

bool UseOutside(vpn::State state, bool healthy) { return state != vpn::Disconnected && !healthy; }

}  // namespace quarn::cfgrefresh
