#pragma once
// Where per-user and runtime files live. Each call reads the environment again.
#include <optional>
#include <string>

#include "core/error.hpp"

namespace quarn::core {

// The system's program folders: the only ones searched for what runs as root (the
// programs handed to pkexec, and the tools the privileged helpers run), whatever PATH
// the user has. /usr/local is left out: what is installed there by hand is not trusted.
// The one exception is the xray program, which Debian does not ship and Xray's own
// installer puts in /usr/local/bin; it is found by `xray::FindProgram` alone.
inline constexpr const char* kSystemSearchPath = "/usr/sbin:/usr/bin:/sbin:/bin";

// XDG_CONFIG_HOME when set and absolute, else $HOME/.config, else none.
std::optional<std::string> UserConfigDir();
// XDG_CACHE_HOME when set and absolute, else $HOME/.cache, else none.
std::optional<std::string> UserCacheDir();
// TMPDIR when set and non-empty, else "/tmp".
std::string TempDir();
// "quarn" under XDG_RUNTIME_DIR, else TMPDIR, else /tmp (not created here).
std::string RuntimeDir();
// The running executable (/proc/self/exe resolved).
Result<std::string> ExecutablePath();
// `dir` + "/" + `name` (no doubled slash).
std::string JoinPath(std::string_view dir, std::string_view name);
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

}  // namespace quarn::core
