#include "passkey/offered.hpp"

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
  if (auto st = core::MkdirAll(core::DirName(path_), 0700); !st) return st;
  // Rewritten whole by a replace: a kill halfway keeps the addresses offered before. A
  // list that exists but cannot be read is not replaced by this one address.
  std::string content;
  if (config::InSharedTemp(path_)) {
    content = config::ReadUserFile(path_);
  } else if (auto read = config::ReadUserFileResult(path_)) {
    content = std::move(*read);
  } else if (!read.error().Is(kNotFound)) {
    return Fail(read.error());
  }
  if (!content.empty() && content.back() != '\n') content += '\n';
  return config::WriteUserFile(path_, content + addr + "\n", 0600);
}

}  // namespace quarn::passkey
