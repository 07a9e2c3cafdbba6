/*
 * Holds the signed-in account in memory and mirrors it to the session file and its two companions.
 * Open fills a Store from those files; the saving methods and Clear change memory first, then the
 * files, and return at the first step that fails. A blank token means signed out, and then the
 * e-mail and the flag are withheld even if they were read.
 */
#include "session/store.hpp"

#include "config/userfile.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quarn::session {

using config::ReadUserFile;
using config::RemoveUserFile;
using config::WriteSecretUserFile;

// Matches whole words exactly, so "tRUE" or "yes" gives no value, which callers treat as unknown
// and not as false.
std::optional<bool> ParseBool(std::string_view word) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (word == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (word == f) return false;
  }
  return std::nullopt;
}

std::string SessionPath() { return *config::UserFilePath("session", config::Fallback::Prefixed); }

Store Open() {
  Store s(SessionPath());
  // A writer killed mid-replace leaves a temp file holding the token: gone at the next open.
  for (const std::string& p :
       {s.path_, s.emailPath(), s.subPath(), core::JoinPath(core::DirName(s.path_), "device-id")}) {
    // The device id is swept here too, since it lies in the same folder and is written by the same
    // helper.
    core::RemoveStaleTemps(p);
  }
  s.token_ = std::string(core::TrimSpace(ReadUserFile(s.path_)));
  s.email_ = std::string(core::TrimSpace(ReadUserFile(s.emailPath())));
  s.hadSub_ = ParseBool(core::TrimSpace(ReadUserFile(s.subPath())));
  return s;
}

std::string Store::Email() const { return IsLoggedIn() ? email_ : std::string(); }

std::optional<bool> Store::HadSubscription() const { return IsLoggedIn() ? hadSub_ : std::nullopt; }

Status Store::makeFolder() const { return core::MkdirAll(core::DirName(path_), 0700); }

Status Store::Save(std::string_view token, std::string_view email) {
  token_ = std::string(core::TrimSpace(token));
  hadSub_.reset();
  // The old flag goes before the new token is written, so a new account cannot be paired on disk
  // with the previous account's flag.
  if (auto removed = RemoveUserFile(subPath()); !removed) return removed;
  if (auto made = makeFolder(); !made) return made;
  if (auto written = WriteSecretUserFile(path_, token_); !written) return written;
  std::string_view trimmed = core::TrimSpace(email);
  if (!trimmed.empty()) return SaveEmail(trimmed);
  email_.clear();
  return RemoveUserFile(emailPath());
}

Status Store::SaveEmail(std::string_view email) {
  email_ = std::string(core::TrimSpace(email));
  // The companion stays on disk, so the next Open reads the old e-mail again; Save deletes it
  // itself for that reason.
  if (email_.empty()) return {};
  if (auto made = makeFolder(); !made) return made;
  return WriteSecretUserFile(emailPath(), email_);
}

Status Store::SaveHadSubscription(std::optional<bool> had) {
  hadSub_ = had;
  if (!had) return RemoveUserFile(subPath());
  if (auto made = makeFolder(); !made) return made;
  return WriteSecretUserFile(subPath(), *had ? "true" : "false");
}

Status Store::Clear() {
  token_.clear();
  email_.clear();
  hadSub_.reset();
  // The session file goes last, so once it is gone no companion is left behind.
  for (const std::string& p : {subPath(), emailPath(), path_}) {
    if (auto removed = RemoveUserFile(p); !removed) return removed;
  }
  return {};
}

}  // namespace quarn::session
