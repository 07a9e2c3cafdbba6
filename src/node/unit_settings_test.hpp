#pragma once
// What the unit's tests read of its text.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/text.hpp"

namespace quarn::node::unitcheck {

// The [Service] section's settings, each key's words in the order given.
inline std::map<std::string, std::vector<std::string>> ServiceSettings(const std::string& text) {
  std::map<std::string, std::vector<std::string>> out;
  bool service = false;
  for (std::string_view line : core::SplitLines(std::string_view(text))) {
    if (line.starts_with("[")) service = line == "[Service]";
    const size_t eq = line.find('=');
    if (!service || eq == std::string_view::npos) continue;
    for (std::string_view w : core::Fields(line.substr(eq + 1))) {
      out[std::string(line.substr(0, eq))].emplace_back(w);
    }
  }
  return out;
}

}  // namespace quarn::node::unitcheck
