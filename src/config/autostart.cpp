#include "config/autostart.hpp"

#include <sys/stat.h>

#include "config/hooks.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"

namespace quarn::config {
namespace {

// A quoted Exec argument: inside quotes `"`, backquote, `$` and backslash take a
// backslash, and the key's own string escapes apply on top (so a backslash is written
// twice); `%` is doubled so it is not read as a field code.
std::string quoteExec(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += "\"";
  return out;
}

}  // namespace

std::optional<std::string> AutostartPath() {
  auto dir = core::UserConfigDir();
  if (!dir) return std::nullopt;
  return core::JoinPath(core::JoinPath(*dir, "autostart"), "quarn.desktop");
}

std::string AutostartEntry(const std::string& executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Quarn\n"
         "Exec=" +
         quoteExec(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool AutostartEnabled() {
  auto path = AutostartPath();
  if (!path) return false;
  // An empty file is no entry (a write that never finished, say).
  struct stat st {};
  return stat(path->c_str(), &st) == 0 && st.st_size > 0;
}

Status SetAutostart(bool on) {
  auto path = AutostartPath();
  if (!path) return {};
  if (!on) return core::RemoveIfExists(*path);
  auto exe = GetHooks().executable_path();
  if (!exe) return std::unexpected(exe.error());
  if (auto made = core::MkdirAll(core::DirName(*path), 0755); !made) return made;
  return core::AtomicReplace(*path, AutostartEntry(*exe), 0644);
}

}  // namespace quarn::config
