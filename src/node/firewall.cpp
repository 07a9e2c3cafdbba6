#include "node/firewall.hpp"

namespace quarn::node {

std::optional<api::HomeNodeFirewall> ensureFirewall(int64_t) { return std::nullopt; }

void removeLinuxFirewall() {}

std::optional<api::HomeNodeTools> toolVersions(const std::string&) { return std::nullopt; }

}  // namespace quarn::node
