#pragma once
// What the capability probe reaches of the system; swapped in tests with quarn::Override.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarn::awgcap {

struct Hooks {
  // The program's path on the search path (a name with "/" is checked as it is), or "".
  std::function<std::string(const std::string&)> look_path;
  // A file's text, or nullopt when it cannot be read.
  std::function<std::optional<std::string>(const std::string&)> read_file;
  // Runs argv directly and gives its standard output, or nullopt on any failure (not
  // startable, non-zero exit, killed at the limit).
  std::function<std::optional<std::string>(const std::vector<std::string>&,
                                           std::chrono::milliseconds)>
      run;
  std::string module_version_file = "/sys/module/amneziawg/version";
  std::chrono::milliseconds command_limit{3000};
};

Hooks& hooks();

}  // namespace quarn::awgcap
