#include "node/upnp.hpp"

namespace quarn::node {

void natState::refresh(int64_t, std::chrono::system_clock::time_point) {}

int64_t natState::mappedPort() const { return 0; }

std::optional<api::HomeNodeNAT> natState::report() const { return std::nullopt; }

void natState::unmap() {}

}  // namespace quarn::node
