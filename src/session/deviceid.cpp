#include "session/deviceid.hpp"

#include <mutex>

#include "config/userfile.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "session/store.hpp"

namespace quarn::session {
namespace {

std::string readID(const std::string& path) {
  return std::string(core::TrimSpace(config::ReadUserFile(path)));
}

}  // namespace

std::string DeviceIDPath() { return core::JoinPath(core::DirName(SessionPath()), "device-id"); }

std::string DeviceID() {
  const std::string path = DeviceIDPath();
  if (std::string id = readID(path); !id.empty()) return id;
  // Requests that start together must not each make and send their own first id.
  static std::mutex first_id;
  std::scoped_lock lock(first_id);
  if (std::string id = readID(path); !id.empty()) return id;
  std::string bytes = core::RandomBytes(16);
  std::string id = bytes.size() == 16 ? core::HexEncode(bytes) : std::string();
  if (id.empty()) return id;
  if (core::MkdirAll(core::DirName(path), 0700)) {
    (void)config::WriteSecretUserFile(path, id);
  }
  return id;
}

}  // namespace quarn::session
