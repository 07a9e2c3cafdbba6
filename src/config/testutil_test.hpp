/*
 * Reads a file's permission bits and its text for assertions, turning a failure into a value that
 * a test can compare.
 */
#pragma once
// Small helpers shared by the config tests.
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/files.hpp"
#include "kit/kit.hpp"

namespace quarn::config::testing {

inline int ModeOf(const std::string& path) {
  struct stat st {};
  // lstat describes a link itself, and -1 equals no real mode.
  if (lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<int>(st.st_mode & 07777);
}

inline std::string Slurp(const std::string& path) { return core::ReadFileOrEmpty(path); }

}  // namespace quarn::config::testing
