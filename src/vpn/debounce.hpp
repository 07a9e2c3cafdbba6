#pragma once
// Keeps the connect screen from flickering: offline shows only after 6 s without a
// default route, and a connected display survives 6 s of failed probes. The empty
// record means online with no failure seen. Not thread-safe; the owner guards it.
#include <optional>

#include "vpn/hooks.hpp"

namespace quarn::vpn {

struct Debounce {
  std::optional<TimePoint> offlineSince;    // first seen without a default route
  std::optional<TimePoint> unhealthySince;  // probes first failed in this stretch

  void ObserveOffline(bool offline, TimePoint now);
  bool Offline(TimePoint now) const;
  // Whether a session still shows as connected: always after an answer, else only while
  // connected and less than 6 s into the failure.
  bool ShowsConnected(bool answered, bool connected, TimePoint now);
};

}  // namespace quarn::vpn
