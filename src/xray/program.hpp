#pragma once
// Where the xray program is taken from. The Xray helper runs it as root and the engine
// offers the transport only when the helper will find it, so both ask this one function.
#include <array>
#include <functional>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "core/error.hpp"

namespace quarn::xray {

// The folders searched, in this order: root's own program folders, /usr/local/bin among
// them because Xray's own installer puts the program there.
inline constexpr std::array<const char*, 5> kProgramFolders = {"/usr/local/bin", "/usr/sbin",
                                                               "/usr/bin", "/sbin", "/bin"};

// What the search asks of the file system; replaceable for tests.
struct FileLookup {
  // The file's own status, links not followed; none when it does not exist.
  std::function<std::optional<struct ::stat>(const std::string& path)> lstat;
  // The path with every link resolved; none when that fails.
  std::function<std::optional<std::string>(const std::string& path)> resolve;
};
FileLookup RealFiles();

// The first "xray" in `kProgramFolders` that is an executable file, its links resolved.
// A found one that is not owned by root or is writable by group or others is refused
// (a later folder is not tried then): whoever can change it would run code as root.
Result<std::string> FindProgram(const FileLookup& files = RealFiles());

// The other programs the Xray helper runs: it refuses to start without them.
inline constexpr std::array<const char*, 2> kHelperTools = {"systemd-run", "resolvconf"};

// Fails with the first of `kHelperTools` that `look_path` does not find (an empty answer).
Status HelperTools(const std::function<std::string(const std::string&)>& look_path);

}  // namespace quarn::xray
