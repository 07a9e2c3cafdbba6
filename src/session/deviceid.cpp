#include "session/deviceid.hpp"

#include <map>
#include <mutex>

#include "config/userfile.hpp"
#include "core/crypto.hpp"
#include "core/files.hpp"
#include "core/log.hpp"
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
  // One lock: requests that start together must not each make and send their own first
  // id. An id that could not be stored is kept (by path) for the rest of the process, so
  // every request carries the same one and the refusal is logged once.
  static std::mutex mu;
  static auto* kept = new std::map<std::string, std::string>;  // guarded by mu
  std::scoped_lock lock(mu);
  if (auto it = kept->find(path); it != kept->end()) return it->second;
  std::string why = config::UserFileRefusal(path);
  if (why.empty()) {
    if (std::string id = readID(path); !id.empty()) return id;
  }
  std::string bytes = core::RandomBytes(16);
  std::string id = bytes.size() == 16 ? core::HexEncode(bytes) : std::string();
  if (id.empty()) return id;
  if (why.empty()) {
    Status stored = core::MkdirAll(core::DirName(path), 0700);
    if (stored) stored = config::WriteSecretUserFile(path, id);
    if (stored) return id;
    why = stored.error().Text();
  } else {
    why = path + ": " + why;
  }
  kept->emplace(path, id);
  core::Logf("[quarn] device id: {}; kept in memory for this run", why);
  return id;
}

}  // namespace quarn::session
