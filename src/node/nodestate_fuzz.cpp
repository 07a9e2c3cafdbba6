// The node's state file as root reads it. A state that loads has its fields and a port,
// and what it encodes to loads back to the same.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "node/state.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = node::DecodeState(text);
  if (!st) return 0;
  if (st->NodeID.empty() || st->ListenPort < 1 || st->ListenPort > 65535) __builtin_trap();
  auto back = node::DecodeState(node::EncodeState(*st));
  if (!back || back->NodeID != st->NodeID || back->ListenPort != st->ListenPort ||
      back->NodeSecret.Reveal() != st->NodeSecret.Reveal() || back->Name != st->Name ||
      back->APIBaseURL != st->APIBaseURL) {
    __builtin_trap();
  }
  return 0;
}
