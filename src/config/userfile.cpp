/*
 * Picks the path of a per-user file and guards reading, writing, testing and removing it. Each of
 * these operations first asks InSharedTemp whether the file sits directly in the temporary folder;
 * there the owner, and mostly the file type, is checked before the core file helpers act.
 * Elsewhere they go straight to the helpers. Callers get the path from UserFilePath and pass it
 * back in, and nothing is remembered between calls.
 */
#include "config/userfile.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace quarn::config {
namespace {

// A lone "/" is kept, so the root folder does not turn into an empty string.
std::string stripSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Why a planted file in TMPDIR is not ours to use; empty when it is ours or missing.
std::string refusal(const std::string& path) {
  struct stat st {};
  // A failed lstat gives no refusal, so a missing file can still be created by a write.
  if (lstat(path.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "is a symbolic link";
  if (st.st_uid != geteuid()) return "belongs to another user";
  return "";
}

void logRefused(const std::string& path, const std::string& why) {
  core::Logf("[quarn] {}: {}; not used", path, why);
}

}  // namespace

std::optional<std::string> UserFilePath(std::string_view name, Fallback fallback) {
  if (auto dir = core::UserConfigDir()) return core::JoinPath(core::JoinPath(*dir, "quarn"), name);
  switch (fallback) {
    case Fallback::Prefixed:
      return core::JoinPath(core::TempDir(), "quarn-" + std::string(name));
    case Fallback::QuarnFolder:
      return core::JoinPath(core::JoinPath(core::TempDir(), "quarn"), name);
    case Fallback::NotStored:
      break;
  }
  return std::nullopt;
}

bool InSharedTemp(const std::string& path) {
  // Both sides lose their trailing slashes because TMPDIR may be set as "/tmp/" as well as "/tmp".
  return stripSlashes(core::DirName(path)) == stripSlashes(core::TempDir());
}

std::string UserFileRefusal(const std::string& path) {
  return InSharedTemp(path) ? refusal(path) : std::string();
}

Result<std::string> ReadUserFileResult(const std::string& path, size_t max) {
  if (!InSharedTemp(path)) return core::ReadRegular(path, max);
  if (std::string why = refusal(path); !why.empty()) return Failf("{}: {}", path, why);
  return core::ReadOwned(path, max);
}

std::string ReadUserFile(const std::string& path, size_t max) {
  auto data = ReadUserFileResult(path, max);
  if (!data) {
    // A missing file is an ordinary state and stays out of the log.
    if (!data.error().Is(kNotFound)) core::Logf("[quarn] {}; not used", data.error());
    return "";
  }
  return *data;
}

Status WriteUserFile(const std::string& path, std::string_view data, mode_t mode) {
  if (InSharedTemp(path)) {
    if (std::string why = refusal(path); !why.empty()) {
      logRefused(path, why);
      return Failf("{}: {}", path, why);
    }
  }
  // A rename replaces a link planted in between instead of following it, and a writer
  // killed halfway leaves the old file whole.
  return core::AtomicReplace(path, data, mode);
}

Status WriteSecretUserFile(const std::string& path, std::string_view data) {
  return WriteUserFile(path, data, 0600);
}

bool UserFileExists(const std::string& path) {
  if (!InSharedTemp(path)) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
  }
  // refusal answers "" for a missing file as well as for one of ours, so this lstat has to settle
  // existence first.
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  if (std::string why = refusal(path); !why.empty()) {
    logRefused(path, why);
    return false;
  }
  return true;
}

Status RemoveUserFile(const std::string& path) {
  if (InSharedTemp(path)) {
    struct stat st {};
    // Unlike the other checks this one looks at the owner alone, so a link of our own goes on to
    // be removed.
    if (lstat(path.c_str(), &st) == 0 && st.st_uid != geteuid()) {
      logRefused(path, "belongs to another user");
      return {};
    }
  }
  core::RemoveStaleTemps(path);
  return core::RemoveIfExists(path);
}

}  // namespace quarn::config
