// Decodes one download-site answer as a release description and compares versions.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/check.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto info = update::parseInfo(body)) {
    // Only an HTTPS page with a version is ever offered.
    if (info->Version.empty() || info->URL.size() < 8) __builtin_trap();
    if (!update::keepsHttps("https://", info->URL)) __builtin_trap();
    if (update::compare(info->Version, info->Version) != 0) __builtin_trap();
  }
  // The two halves as versions: the order is antisymmetric.
  std::string_view a = body.substr(0, size / 2);
  std::string_view b = body.substr(size / 2);
  if (update::compare(a, b) != -update::compare(b, a)) __builtin_trap();
  return 0;
}
