#pragma once
// The local set-up page for pairing a Quarn Box from a browser. Not built yet.
#include <string>
#include <vector>

#include "config/service_config.hpp"

namespace quarn::node {

// `quarn node setup [--api URL] [--addr :80]`; the exit code.
int cmdSetup(const config::Config& settings, const std::vector<std::string>& words);

}  // namespace quarn::node
