#pragma once
// Runs a program from an argument vector (never a shell), with a deadline.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace quarn::core {

struct RunOptions {
  // Written to the child's stdin, then closed. Without it stdin is /dev/null.
  std::optional<std::string> input;
  // Capture stdout/stderr; when false they go to this process's own streams.
  bool capture = true;
  // Extra "NAME=value" entries added to the environment.
  std::vector<std::string> env;
  std::optional<std::chrono::milliseconds> timeout;
};

struct RunResult {
  int exit_code = 0;  // -signal when killed by a signal
  std::string out;
  std::string err;
};

// Payload of the Error for a non-zero exit, found with Error::As<ExitError>().
struct ExitError {
  int exit_code;
  std::string out;
  std::string err;
};

inline constexpr Sentinel kExitStatus{"exec: non-zero exit status"};
inline constexpr Sentinel kNotExecutable{"exec: executable file not found"};

}  // namespace quarn::core

namespace quarn::core {

// The child starts with an empty signal mask and default dispositions; it is killed
// (SIGKILL) when the context or timeout ends. A non-zero exit is an Error that matches
// kExitStatus ("exit status N", "signal: killed") and carries ExitError.
Result<RunResult> Run(const Context& ctx, const std::vector<std::string>& argv,
                      const RunOptions& opts = {});
// Like Run, but a non-zero exit is returned in RunResult, not as an Error.
Result<RunResult> RunAny(const Context& ctx, const std::vector<std::string>& argv,
                         const RunOptions& opts = {});
// Starts argv as Run does, stdin from /dev/null and the output the process's own, and
// returns at once: a program that cannot start is an Error here; the caller reaps the child.
Result<pid_t> Start(const std::vector<std::string>& argv);
// Finds an executable on PATH ("" when missing); a name with "/" is checked as it is.
std::string LookPath(const std::string& name);

}  // namespace quarn::core
