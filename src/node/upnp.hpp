#pragma once
// The router's UDP port mapping through UPnP. Not built yet: no router is asked, nothing
// is mapped and there is no report.
#include <chrono>
#include <cstdint>
#include <optional>

#include "api/node.hpp"

namespace quarn::node {

class natState {
 public:
  // Works at most once per 20 minutes.
  void refresh(int64_t listen_port, std::chrono::system_clock::time_point now);
  // The external port mapped, 0 when none.
  int64_t mappedPort() const;
  std::optional<api::HomeNodeNAT> report() const;
  // Removes the mapping, if any.
  void unmap();
};

}  // namespace quarn::node
