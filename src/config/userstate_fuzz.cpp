// The window's per-user state files, each read through its loader from a folder of the
// fuzzer's own: any bytes load without a crash, and a record saved again loads back the
// same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/homeenroll.hpp"
#include "config/mfapending.hpp"
#include "config/settings.hpp"
#include "config/userfile.hpp"
#include "core/files.hpp"

using namespace quarn;

namespace {

std::string folder;

void put(const char* name, std::string_view bytes) {
  (void)core::WriteFileMode(folder + "/" + name, bytes, 0600);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/quarn-state-fuzz-XXXXXX";
  const char* dir = ::mkdtemp(tmpl);
  if (dir == nullptr) std::abort();
  ::setenv("XDG_CONFIG_HOME", dir, 1);
  folder = std::string(dir) + "/quarn";
  if (!core::MkdirAll(folder, 0700)) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  put("settings.json", bytes);
  put("mfa-pending.json", bytes);
  put("home_enroll.json", bytes);
  put("language.txt", bytes);

  config::Settings s = config::LoadSettings();
  if (s.Save()) {
    config::Settings back = config::LoadSettings();
    if (back.ConnectOnLaunch != s.ConnectOnLaunch || back.StayConnected != s.StayConnected ||
        back.KillSwitch != s.KillSwitch) {
      __builtin_trap();
    }
  }
  (void)config::PendingSessionEnds();
  config::HomeEnrollState h = config::LoadHomeEnroll();
  const std::string encoded = config::EncodeHomeEnroll(h);
  put("home_enroll.json", encoded);
  if (config::EncodeHomeEnroll(config::LoadHomeEnroll()) != encoded) __builtin_trap();
  (void)config::ReadUserFile(folder + "/language.txt");
  return 0;
}
