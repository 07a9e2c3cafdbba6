#pragma once
// Refetching an account profile's configuration, the budget of automatic reconnects and
// the small rules the main window applies around them.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "tunnels/store.hpp"
#include "vpn/state.hpp"

namespace quarn::cfgrefresh {

// Automatic reconnects since the last user-started connect, at most two. GTK thread only.
class Budget {
 public:
  static constexpr int kLimit = 2;
  // Counts one more when some are left.
  bool Take();
  int Left() const { return kLimit - used_; }
  void Reset() { used_ = 0; }

 private:
  int used_ = 0;
};

// The service's current configuration of one account server, by VPN user id.
using Fetcher =
    std::function<Result<std::string>(const Context& ctx, const std::string& vpn_user_id)>;

struct Refreshed {
  tunnels::SavedTunnel profile;  // as stored now (the given one when it is gone)
  bool changed = false;
};

// Refetches the profile's configuration within `limit` and stores it when it changed.
// A profile that does not apply, or no fetcher, gives the profile back unchanged without
// a call; so does a blank text. Fails with the fetch's error, with
// tunnels::kConfigScriptHook for a text carrying a script hook or tunnels::kNotConfig for
// one that is no configuration (nothing is stored; the latter is logged), or with the
// store's error. Returns by the deadline even when the fetcher does not: the fetcher
// then runs on by itself, so it must own what it uses; its late answer is dropped.
// Blocks; runs on the caller's (background) thread.
//
// Signature note: on failure the caller keeps its own copy of the profile.
Result<Refreshed> Refresh(const Context& ctx, tunnels::Store& store, const Fetcher& fetch,
                          std::chrono::nanoseconds limit, const tunnels::SavedTunnel& profile);

// An account profile with a VPN user id.
bool Applies(const tunnels::SavedTunnel& profile);
// After a refresh that followed a failed connect: the fetch worked and gave a new text.
// `fetch_failed` stands for the refresh's error (Refresh returned no value).
bool ShouldReconnect(bool fetch_failed, std::string_view before, std::string_view after);
// After an account sync: the connected profile's text changed and the tunnel needs it
// (moved to another server, no traffic, or standby).
bool SyncShouldReconnect(std::string_view stored, std::string_view running, bool moved,
                         bool no_traffic, bool standby);
bool MoveCardVisible(bool has_offer, bool relevant, bool auto_reconnect_running, bool move_running,
                     bool has_result_text);
// Service calls go around a tunnel that is up but not healthy.
bool UseOutside(vpn::State state, bool healthy);

}  // namespace quarn::cfgrefresh
