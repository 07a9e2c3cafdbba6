#include "core/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error (a delayed write error can show up here).
  int Close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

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

Status AtomicReplace(const std::string& path, std::string_view data, mode_t mode) {
  std::string dir = DirName(path);
  std::string tmp = JoinPath(dir, ".tmp-XXXXXX");
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return Fail(SysError("createtemp", JoinPath(dir, ".tmp-*"), errno));
  Fd fd(raw);
  auto fail = [&](std::string_view op, int err) {
    Error e = SysError(op, tmp, err);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail("chmod", errno);
  if (!WriteAll(fd.get(), data)) return fail("write", errno);
  if (::fsync(fd.get()) != 0) return fail("sync", errno);
  if (fd.Close() != 0) return fail("close", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    Error e = SysError("rename", tmp + " " + path, err);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  }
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

Result<std::string> ReadOwned(const std::string& path) {
  // O_NONBLOCK: a planted FIFO must not hang the open.
  Fd fd(OpenRetry(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return Fail(SysError("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("read {}: not a regular file", path);
  if (st.st_uid != ::geteuid()) {
    return Failf("read {}: owned by uid {}, not {}", path, st.st_uid, ::geteuid());
  }
  return ReadFd(fd.get(), path);
}

}  // namespace quarn::core
