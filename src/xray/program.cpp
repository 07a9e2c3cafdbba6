/*
 * Finds the xray program in a fixed list of folders and checks that the helper's tools can be
 * found. FindProgram reaches the file system only through a FileLookup: it looks at each
 * candidate, resolves its links, judges the resolved file and returns that path.
 */
#include "xray/program.hpp"

#include <cstdlib>

#include <fmt/format.h>

namespace quarn::xray {

FileLookup RealFiles() {
  FileLookup f;
  f.lstat = [](const std::string& path) -> std::optional<struct ::stat> {
    struct ::stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
  };
  f.resolve = [](const std::string& path) -> std::optional<std::string> {
    // Given a null buffer, realpath allocates the result, which must be freed once copied.
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) return std::nullopt;
    std::string out(real);
    std::free(real);
    return out;
  };
  return f;
}

Result<std::string> FindProgram(const FileLookup& files) {
  for (const char* folder : kProgramFolders) {
    const std::string candidate = fmt::format("{}/xray", folder);
    if (!files.lstat(candidate)) continue;
    auto resolved = files.resolve(candidate);
    // A link's own status tells nothing of its target's owner or mode, so the resolved file is
    // looked up again.
    auto st = resolved ? files.lstat(*resolved) : std::nullopt;
    // A dangling link or one that points at a folder is no program here either.
    if (!st || !S_ISREG(st->st_mode) || (st->st_mode & 0111) == 0) continue;
    if (st->st_uid != 0) return Failf("xray: {} is not owned by root", *resolved);
    if ((st->st_mode & 022) != 0) {
      return Failf("xray: {} is writable by group or others", *resolved);
    }
    return *resolved;
  }
  return Failf("xray: not installed in /usr/local/bin, /usr/sbin, /usr/bin, /sbin or /bin");
}

Status HelperTools(const std::function<std::string(const std::string&)>& look_path) {
  for (const char* tool : kHelperTools) {
    if (look_path(tool).empty()) return Failf("xray: {} is not installed", tool);
  }
  return {};
}

}  // namespace quarn::xray
