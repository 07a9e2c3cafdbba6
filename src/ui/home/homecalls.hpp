#pragma once
// What the home row and the home actions share of their service calls. Any thread.
#include <chrono>
#include <optional>
#include <string>

#include "api/client.hpp"
#include "homestatus/homestatus.hpp"

namespace quarn::ui {

// Each home diagnosis, endpoint and failure-report call gets this long.
inline constexpr auto kHomeCallLimit = std::chrono::seconds(4);

inline homestatus::Time homeWallNow() { return std::chrono::system_clock::now(); }

// The service says the profile's endpoint is out of date.
inline bool isStale(const std::optional<homestatus::Diagnosis>& d) {
  return d && d->ReasonCode == "stale_config";
}

// The home's current endpoint and the profile text patched with it; both empty when
// there is nothing to follow (not stale, the call failed, or the patch was refused).
struct HomeFollow {
  std::string endpoint;
  std::string patched;
};
HomeFollow askHomeEndpoint(const api::Client& client, const std::string& key, bool stale,
                           const std::string& conf);

}  // namespace quarn::ui
