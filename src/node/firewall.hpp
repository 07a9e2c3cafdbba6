#pragma once
// The host firewall exception for the node's UDP port. Not built yet: nothing is
// checked or changed, and there is no exception to report or remove.
#include <cstdint>
#include <optional>
#include <string>

#include "api/node.hpp"

namespace quarn::node {

std::optional<api::HomeNodeFirewall> ensureFirewall(int64_t port);
// Removes the exception the marker file records.
void removeLinuxFirewall();
std::optional<api::HomeNodeTools> toolVersions(const std::string& quick);

}  // namespace quarn::node
