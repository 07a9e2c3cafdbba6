#include "passkey/offered.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quarn::passkey {

std::string normEmail(std::string_view email) { return core::UnicodeLower(core::TrimSpace(email)); }

std::string offeredPath() {
  return *config::UserFilePath("passkey-offered", config::Fallback::Prefixed);
}

Offered OpenOffered() { return Offered(offeredPath()); }

bool Offered::Was(std::string_view email) const {
  const std::string want = normEmail(email);
  if (want.empty()) return true;
  const std::string content = config::ReadUserFile(path_);
  for (std::string_view line : core::SplitLines(content)) {
    if (core::TrimSpace(line) == want) return true;
  }
  return false;
}

Status Offered::Mark(std::string_view email) const {
  const std::string addr = normEmail(email);
  if (addr.empty() || Was(addr)) return {};
  if (config::InSharedTemp(path_)) {
    // A shared folder: never append through a planted link or into another user's
    // file; the user-file helper writes it afresh.
    std::string content = config::ReadUserFile(path_);
    if (!content.empty() && content.back() != '\n') content += '\n';
    return config::WriteUserFile(path_, content + addr + "\n", 0600);
  }
  if (auto st = core::MkdirAll(core::DirName(path_), 0700); !st) return st;
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Failf("open {}: {}", path_, std::strerror(errno));
  const std::string line = addr + "\n";
  Status st;
  if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    st = Failf("write {}: {}", path_, std::strerror(errno));
  }
  if (::close(fd) != 0 && st) st = Failf("close {}: {}", path_, std::strerror(errno));
  return st;
}

}  // namespace quarn::passkey
