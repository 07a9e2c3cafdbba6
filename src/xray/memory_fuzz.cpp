// The window's memory of connect methods (connect-methods.json): any bytes decode to a
// record, and a record encodes to a text that decodes and encodes again the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "xray/memory.hpp"

using quarn::xray::Memory;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string once = Memory::Encode(Memory::Decode(text));
  if (Memory::Encode(Memory::Decode(once)) != once) __builtin_trap();
  return 0;
}
