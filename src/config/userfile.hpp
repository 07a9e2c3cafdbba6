#pragma once
// Per-user files. Without a user configuration directory some of them live in TMPDIR
// under fixed names, where another local user could plant a file or a link beforehand.
// A file whose folder is TMPDIR is therefore read only when it is a regular file of
// ours, and replaced only then (never through a link, never another user's file); a
// refusal is logged. Every write is an atomic replace, so a kill keeps the old file.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace quarn::config {

// Where a per-user file goes when there is no user configuration directory.
enum class Fallback {
  NotStored,    // nowhere: the file is not kept
  Prefixed,     // "quarn-<name>" directly in TMPDIR (else /tmp)
  QuarnFolder,  // "<name>" in the folder "quarn" of TMPDIR (else /tmp)
};
// "<name>" in the folder "quarn" of the user configuration directory, else where
// `fallback` puts it; nothing only for NotStored. Reads the environment on every call.
std::optional<std::string> UserFilePath(std::string_view name, Fallback fallback);

// True when `path` sits directly in TMPDIR (else /tmp).
bool InSharedTemp(const std::string& path);
// Why the file at `path` in TMPDIR is not ours to use ("is a symbolic link", "belongs to
// another user"); "" when it is ours, missing, or not in TMPDIR. Logs nothing.
std::string UserFileRefusal(const std::string& path);
// The bound of a per-user file read whole (the profile list has its own): the largest of
// them (settings with a kill switch per profile) holds a few KiB.
inline constexpr size_t kUserFileMax = 256 << 10;
// Every per-user file is read through here: the whole file, kNotFound when missing. The
// open never blocks and only a regular file of at most `max` bytes is read (a FIFO, a
// link to a device or a larger file is an error); in TMPDIR only a file of ours that is
// not a link. Logs nothing.
Result<std::string> ReadUserFileResult(const std::string& path, size_t max = kUserFileMax);
// The whole file, or "" when missing, unreadable or refused; a refusal is logged.
std::string ReadUserFile(const std::string& path, size_t max = kUserFileMax);
// Replaces the whole file atomically with `mode`, whatever mode an earlier file had (in
// TMPDIR once the file there is found ours). The folder must exist.
Status WriteUserFile(const std::string& path, std::string_view data, mode_t mode);
// WriteUserFile with 0600, for a file that holds a secret.
Status WriteSecretUserFile(const std::string& path, std::string_view data);
// Whether a status query on the path succeeds (any kind of file); in TMPDIR only a
// file of ours that is not a link counts.
bool UserFileExists(const std::string& path);
// Removes the file and the leftovers of its killed replaces; a missing one is success.
// In TMPDIR another user's file is left alone (it was never ours) and counts as removed.
Status RemoveUserFile(const std::string& path);

}  // namespace quarn::config
