/*
 * Works out per-user, temporary and runtime folders from the environment, finds the running
 * program's own path, and joins or splits path text. The folder functions go through Env, which
 * treats an unset variable and an empty one alike. The path helpers work on text only and never
 * touch the file system, so "..", links and missing files make no difference to them.
 */
#include "core/paths.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarn::core {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::optional<std::string> XdgDir(const char* var, const char* home_suffix) {
  std::string dir = Env(var);
  // A relative value is ignored as if it were unset, and HOME decides.
  if (!dir.empty() && dir.front() == '/') return dir;
  std::string home = Env("HOME");
  if (home.empty()) return std::nullopt;
  return home + home_suffix;
}

}  // namespace

std::optional<std::string> UserConfigDir() { return XdgDir("XDG_CONFIG_HOME", "/.config"); }

std::optional<std::string> UserCacheDir() { return XdgDir("XDG_CACHE_HOME", "/.cache"); }

std::string TempDir() {
  std::string dir = Env("TMPDIR");
  return dir.empty() ? std::string("/tmp") : dir;
}

std::string RuntimeDir() {
  std::string base = Env("XDG_RUNTIME_DIR");
  if (base.empty()) base = TempDir();
  return JoinPath(base, "quarn");
}

Result<std::string> ExecutablePath() {
  // readlink cuts a long path short without an error and adds no NUL. A result that fills the
  // buffer may therefore be incomplete, and the read is repeated with twice the size.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) {
      std::string why = std::strerror(errno);
      for (char& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return Fail(Error("readlink /proc/self/exe: " + why));
    }
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A replaced binary still running reads back with this suffix.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.size() > kDeleted.size() && buf.ends_with(kDeleted)) {
    buf.resize(buf.size() - kDeleted.size());
  }
  return buf;
}

// Exactly one slash is left at the seam: "/a/" with "/b", "/a" with "b" and "/a" with "/b" all
// give "/a/b". An empty part adds no slash.
std::string JoinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (name.empty()) return std::string(dir);
  std::string out(dir);
  bool dir_slash = out.back() == '/';
  bool name_slash = name.front() == '/';
  if (dir_slash && name_slash) {
    name.remove_prefix(1);
  } else if (!dir_slash && !name_slash) {
    out.push_back('/');
  }
  out.append(name);
  return out;
}

// "/a/b" gives "/a", "/a" gives "/" and "a" gives ".". A trailing slash counts as a separator, so
// "/a/" gives "/a".
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  if (dir.empty()) return "/";
  return std::string(dir);
}

// Trailing slashes are dropped first, unlike in DirName: "/a/b/" gives "b". Text made of slashes
// alone gives "/", and empty text gives ".".
std::string BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

}  // namespace quarn::core
