#include "assets/logo.hpp"

#include <sys/stat.h>

#include <string_view>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "embedded/assets_logo_full.hpp"
#include "embedded/assets_tray_connected.hpp"
#include "embedded/assets_tray_disconnected.hpp"

namespace quarn::assets {

std::span<const std::byte> LogoFull() { return embedded::assets_logo_full(); }

std::span<const std::byte> TrayIcon(bool connected) {
  return connected ? embedded::assets_tray_connected() : embedded::assets_tray_disconnected();
}

Result<std::string> LogoFullPath() {
  std::string dir;
  Status made;
  if (auto cache = core::UserCacheDir()) {
    dir = core::JoinPath(*cache, "quarn");
    made = core::MkdirAll(dir, 0700);
  } else {
    // A folder in TMPDIR may have been made by another local user: it must be ours.
    dir = core::JoinPath(core::TempDir(), "quarn");
    made = core::EnsurePrivateDir(dir);
  }
  if (!made) return Fail(Error::Wrap("logo", made.error()));

  std::string path = core::JoinPath(dir, "logo_full.png");
  std::span<const std::byte> logo = LogoFull();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<size_t>(st.st_size) == logo.size()) {
    return path;
  }
  // Replaced whole, so a window reading it never sees half a file.
  std::string_view data(reinterpret_cast<const char*>(logo.data()), logo.size());
  if (auto wrote = core::AtomicReplace(path, data, 0600); !wrote) {
    return Fail(Error::Wrap("logo", wrote.error()));
  }
  return path;
}

}  // namespace quarn::assets
