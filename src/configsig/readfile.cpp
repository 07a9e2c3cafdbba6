/*
 * Opens the path, checks the open file's type and then reads it into a bounded buffer. System
 * failures name the operation and path, while excess size is reported as a signature rejection.
 */
#include "configsig/readfile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "configsig/canonical.hpp"
#include "configsig/errors.hpp"

namespace quarn::configsig {
namespace {

Error systemError(std::string_view op, const std::string& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path, std::strerror(err));
  if (err == ENOENT) return Error(std::move(text), kNotFound);
  return Error(std::move(text));
}

struct Fd {
  int fd;
  ~Fd() { ::close(fd); }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return Fail(systemError("open", path, errno));
  Fd fd{raw};
  struct stat st {};
  // Asks the descriptor, not the path, so the file checked is the one read even if the path is
  // replaced meanwhile.
  if (::fstat(fd.fd, &st) != 0) return Fail(systemError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Failf("configsig: {} is not a regular file", path);

  // The extra byte tells a file of exactly 65536 bytes from a larger one without trusting the
  // reported size.
  std::string data(kMaxInput + 1, '\0');
  size_t got = 0;
  // A read may return less than asked for, so it repeats until end of file or a full buffer.
  while (got < data.size()) {
    ssize_t n = ::read(fd.fd, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(systemError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxInput) return Fail(Rejection(kTooLarge));
  data.resize(got);
  return data;
}

}  // namespace quarn::configsig
