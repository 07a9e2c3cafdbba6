#pragma once
// One thread-safe line writer to stderr: "YYYY/MM/DD HH:MM:SS " in local time, then the
// message, which starts with its component prefix ("[quarn] ", "[quarn-mfa] ", ...).
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quarn::core {

void LogLine(std::string_view message);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  LogLine(fmt::format(f, std::forward<Args>(args)...));
}

// Formats a whole line as it would be written (time stamp included).
std::string FormatLogLine(std::string_view message);

// While alive, every line (with its time stamp) is also kept here; for tests.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const;
  // True when some line contains `needle`.
  bool Contains(std::string_view needle) const;

 private:
  mutable std::mutex mu_;  // guards lines_
  std::vector<std::string> lines_;
  friend void LogLine(std::string_view);
};

}  // namespace quarn::core
