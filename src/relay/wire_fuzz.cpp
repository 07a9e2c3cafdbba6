// One datagram from the relay as the shim reads it (envelope, then a control message
// opened under a fixed key), and the same bytes as a ticket and as a key file.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "relay/wire.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const std::string key(32, 'k');
  if (auto env = relay::Decode(in)) {
    if (env->kind == relay::kKindCtrl && !env->payload.empty()) {
      if (auto opened = relay::OpenCtrl(key, in)) (void)opened->substr(1);
    }
  }
  if (auto t = relay::ParseTicketUnverified(in)) (void)relay::decodeB64(t->Nonce);
  (void)relay::DecodeKey(in);
  return 0;
}
