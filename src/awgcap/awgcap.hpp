#pragma once
// Which AmneziaWG features the installed tools and kernel module both support. Keeps no
// state: every question runs the probes again. Blocking (each probe may run a program
// for up to 3 s); call from a background task.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarn::awgcap {

// The two version readers; with either one absent every answer is no.
struct Probes {
  std::function<std::string()> Tools;   // output of the tools' version command
  std::function<std::string()> Module;  // the kernel module's version

  // Both the tools and the module are version 3.1 (the module is read only when the
  // tools say yes).
  bool Supports31() const;
  // Both have the major version 3.
  bool SupportsTiming() const;
};

// The probes over the real system (through hooks()).
Probes DefaultProbes();
bool Supports31();
bool SupportsTiming();

// The version in the tools' output ("amneziawg-tools v3.1.0" gives "3.1.0"), or "".
std::string ToolsVersion(std::string_view output);
bool Is31(std::string_view version);
// Major version exactly 3 (4.0 is not).
bool IsAtLeast30(std::string_view version);
// Major and minor of "v3.1.2" style text; nullopt when they cannot be read.
std::optional<std::pair<long long, long long>> majorMinor(std::string_view version);

// The default readers.
std::string toolsOutput();
std::string moduleVersion();
// The program's standard output, or "" on any failure or after the time limit.
std::string commandOutput(const std::vector<std::string>& argv);

}  // namespace quarn::awgcap
