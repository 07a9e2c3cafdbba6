#pragma once
// Small helpers shared by the config tests.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/files.hpp"

namespace quarn::config::testing {

// Sets (or unsets, with nullopt) one environment variable for the scope.
class EnvVar {
 public:
  EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline int ModeOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::string Slurp(const std::string& path) { return core::ReadFileOrEmpty(path); }

}  // namespace quarn::config::testing
