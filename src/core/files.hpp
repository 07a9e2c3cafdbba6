#pragma once
// File helpers. Errors carry the path; a missing file matches kNotFound.
#include <sys/types.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::core {

// Whole file; kNotFound when it does not exist.
Result<std::string> ReadFile(const std::string& path);
// Whole file, or "" when missing or unreadable.
std::string ReadFileOrEmpty(const std::string& path);
// Truncating write; `mode` applies only when the file is created (umask applies).
Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode);
// Creates missing folders with `mode`; existing ones keep theirs.
Status MkdirAll(const std::string& path, mode_t mode);
// Removes a file; a missing file is success.
Status RemoveIfExists(const std::string& path);
bool Exists(const std::string& path);
// Writes ".<name>.tmp-XXXXXX" in the same folder with `mode`, fsyncs it and renames it
// over `path`. On any failure the old file is left whole and the temp file removed. The
// temp file is locked (flock) while it is written, so a sweep tells a live writer from a
// killed one; the leftovers of killed replaces of `path` are swept first.
Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode = 0600);
// Removes what killed replaces of `path` left: its ".<name>.tmp-XXXXXX" files that are
// regular files of ours and that no writer holds locked, and, in a folder "quarn" of ours
// that others cannot write, the ".tmp-XXXXXX" of older versions once a minute old (they
// were written unlocked). Never follows a link; a file of another user is left alone.
void RemoveStaleTemps(const std::string& path);
// One process-wide mutex per path, for read-modify-write stores.
std::mutex& PathLock(const std::string& path);

// Folders and files that root or another local user could touch (runtime folder,
// TMPDIR fallbacks): the folder is created 0700 when missing and must then be a real
// folder (not a link) owned by us with no group or other bits.
Status EnsurePrivateDir(const std::string& dir);
// Removes a stale file at `path` and creates it anew with O_CREAT|O_EXCL|O_NOFOLLOW.
Status WriteExclusive(const std::string& path, std::string_view data, mode_t mode = 0600);
// The bound of a file that no caller gives a tighter one.
inline constexpr size_t kReadMax = 64 << 20;
// Reads a whole regular file of at most `max` bytes, never blocking in open: a FIFO,
// a device or a folder is refused, and so is a larger file, without reading it.
// kNotFound when missing.
Result<std::string> ReadRegular(const std::string& path, size_t max = kReadMax);
// ReadRegular without following a final symlink; the file must also be owned by us.
Result<std::string> ReadOwned(const std::string& path, size_t max = kReadMax);

}  // namespace quarn::core
