#include "core/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "core/fd.hpp"
#include "core/paths.hpp"

namespace quarn::core {

namespace {

// "op path: reason", lower-case like the rest of our texts; ENOENT matches kNotFound.
Error SysError(std::string_view op, std::string_view path, int err) {
  std::string why = std::strerror(err);
  for (char& c : why) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string text = fmt::format("{} {}: {}", op, path, why);
  if (err == ENOENT) return Error(std::move(text), kNotFound);
  return Error(std::move(text));
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Reads to the end; errno on failure.
bool ReadAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Result<std::string> ReadFd(int fd, const std::string& path) {
  std::string out;
  if (!ReadAll(fd, out)) return Fail(SysError("read", path, errno));
  return out;
}

// A regular file of at most `max` bytes; the size is checked again while reading, as
// the file may grow after the stat.
Result<std::string> ReadRegularFd(int fd, const std::string& path, size_t max,
                                  const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", path);
  if (static_cast<unsigned long long>(st.st_size) > max) {
    return Failf("read {}: larger than {} bytes", path, max);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<size_t>(n) > max) {
      return Failf("read {}: larger than {} bytes", path, max);
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

// O_NONBLOCK: a planted FIFO must not hang the open; the regular-file check refuses it.
Result<std::string> ReadBounded(const std::string& path, size_t max, bool owned) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (owned ? O_NOFOLLOW : 0);
  Fd fd(OpenRetry(path.c_str(), flags));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (owned && S_ISREG(st.st_mode) && st.st_uid != ::geteuid()) {
    return Failf("read {}: owned by uid {}, not {}", path, st.st_uid, ::geteuid());
  }
  return ReadRegularFd(fd.get(), path, max, st);
}

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  return ReadFd(fd.get(), path);
}

std::string ReadFileOrEmpty(const std::string& path) { return ReadFile(path).value_or(""); }

Status WriteFileMode(const std::string& path, std::string_view data, mode_t mode) {
  Fd fd(OpenRetry(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (!WriteAll(fd.get(), data)) return Fail(SysError("write", path, errno));
  if (fd.Close() != 0) return Fail(SysError("close", path, errno));
  return {};
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Parents first, then this one.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  std::string parent = DirName(trimmed);
  if (parent != trimmed && parent != "." && parent != "/") {
    if (auto st_parent = MkdirAll(parent, mode); !st_parent) return st_parent;
  }
  if (::mkdir(trimmed.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(trimmed.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

Status RemoveIfExists(const std::string& path) {
  if (::remove(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", path, errno));
  }
  return {};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

namespace {

// ".tmp-" and the six letters or digits mkostemp puts in place of "XXXXXX".
bool tempSuffix(std::string_view rest) {
  if (rest.size() != 11 || !rest.starts_with(".tmp-")) return false;
  for (char c : rest.substr(5)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int flockRetry(int fd, int op) {
  int rc;
  do {
    rc = ::flock(fd, op);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Removes `name` in the folder `dir_fd` when it is a regular file of ours that no writer
// holds; a legacy one (written unlocked) only once it is a minute old.
void removeIfStale(int dir_fd, const char* name, bool legacy) {
  Fd fd(::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
  if (legacy) {
    const auto age = std::chrono::system_clock::now() -
                     std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (age < std::chrono::minutes(1)) return;
  }
  if (flockRetry(fd.get(), LOCK_EX | LOCK_NB) != 0) return;  // its writer is alive
  // Still the file we locked, not one renamed into place or made anew since.
  struct stat now;
  if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st)) return;
  (void)::unlinkat(dir_fd, name, 0);  // a sweep: whatever stays is tried at the next one
}

}  // namespace

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = DirName(path);
  // Appended, not "." + name: GCC 12 warns falsely (-Wrestrict) on the latter at -O3.
  std::string prefix = ".";
  prefix += BaseName(path);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const int dir_fd = ::dirfd(d);
  // Only in a folder of ours can an unnamed ".tmp-XXXXXX" be nobody else's: one named
  // "quarn" (never a system folder, even for root) that only we can write.
  struct stat ds;
  const bool own_folder = BaseName(dir) == "quarn" && ::fstat(dir_fd, &ds) == 0 &&
                          ds.st_uid == ::geteuid() && (ds.st_mode & 022) == 0;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(prefix) && tempSuffix(name.substr(prefix.size()))) {
      removeIfStale(dir_fd, e->d_name, false);
    } else if (own_folder && tempSuffix(name)) {
      removeIfStale(dir_fd, e->d_name, true);
    }
  }
  ::closedir(d);
}

Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode) {
  RemoveStaleTemps(path);
  const std::string dir = DirName(path);
  std::string name = ".";
  name += BaseName(path);
  name += ".tmp-XXXXXX";
  const std::string pattern = JoinPath(dir, name);
  std::string tmp;
  std::optional<Fd> fd;
  // A sweep elsewhere may take a file made an instant ago for a killed writer's before
  // its lock is held; a new one is made then.
  for (int attempt = 0; !fd; ++attempt) {
    tmp = pattern;
    int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (raw < 0) {
      return Fail(SysError("createtemp", pattern.substr(0, pattern.size() - 6) + "*", errno));
    }
    fd.emplace(raw);
    if (flockRetry(raw, LOCK_EX) != 0) {
      Error e = SysError("lock", tmp, errno);
      ::unlink(tmp.c_str());
      return Fail(std::move(e));
    }
    struct stat mine, named;
    if (::fstat(raw, &mine) == 0 && ::lstat(tmp.c_str(), &named) == 0 && sameFile(mine, named)) {
      break;
    }
    fd.reset();
    if (attempt == 3) return Failf("createtemp {}: removed before it was locked", tmp);
  }
  auto fail = [&](std::string_view op, int err) {
    Error e = SysError(op, tmp, err);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd->get(), mode) != 0) return fail("chmod", errno);
  if (!WriteAll(fd->get(), data)) return fail("write", errno);
  if (::fsync(fd->get()) != 0) return fail("sync", errno);
  // The lock stays until the rename is done, so a sweep never takes the finished file.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    Error e = SysError("rename", tmp + " " + path, err);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
  // Closed (and unlocked) by `fd`; its data was synced before the rename.
  return {};
}

std::mutex& PathLock(const std::string& path) {
  // Never freed: a lock handed out stays valid for the life of the process.
  static auto* registry_mu = new std::mutex;
  static auto* locks = new std::unordered_map<std::string, std::mutex>;
  std::scoped_lock lock(*registry_mu);
  return (*locks)[path];
}

Status EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    if (errno != ENOENT) return Fail(SysError("mkdir", dir, errno));
    // The parent is missing: make it (owner-only as well), then this one.
    if (auto made = MkdirAll(dir, 0700); !made) return made;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return Fail(SysError("lstat", dir, errno));
  if (S_ISLNK(st.st_mode)) return Failf("unsafe folder {}: is a symbolic link", dir);
  if (!S_ISDIR(st.st_mode)) return Failf("unsafe folder {}: not a folder", dir);
  if (st.st_uid != ::geteuid()) {
    return Failf("unsafe folder {}: owned by uid {}, not {}", dir, st.st_uid, ::geteuid());
  }
  if ((st.st_mode & 077) != 0) {
    return Failf("unsafe folder {}: mode {:04o} is open to others", dir, st.st_mode & 07777);
  }
  return {};
}

Status WriteExclusive(const std::string& path, std::string_view data, mode_t mode) {
  // A stale file (or a planted link) goes first; O_EXCL then refuses anything that
  // reappears in between.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return Fail(SysError("remove", path, errno));
  }
  Fd fd(OpenRetry(path.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  if (!WriteAll(fd.get(), data)) {
    Error e = SysError("write", path, errno);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  if (fd.Close() != 0) {
    Error e = SysError("close", path, errno);
    ::unlink(path.c_str());
    return Fail(std::move(e));
  }
  return {};
}

Result<std::string> ReadRegular(const std::string& path, size_t max) {
  return ReadBounded(path, max, false);
}

Result<std::string> ReadOwned(const std::string& path, size_t max) {
  return ReadBounded(path, max, true);
}

}  // namespace quarn::core
