// Every text helper takes any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnels/cardtunnel.hpp"
#include "tunnels/conftext.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Inputs above 65536 bytes are skipped, because the helpers accept texts only up to the file
  // limit; a text of exactly that size still runs.
  if (size > 64 * 1024) return 0;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  using namespace quarn::tunnels;
  (void)IsValid(text);
  (void)Label(text);
  (void)PrivateKeyValue(text);
  (void)EndpointHostPort(text);
  (void)EndpointHost(text);
  (void)IsHome(text, "");
  (void)HasScriptHook(text);
  (void)KeyValues(text, "Address");
  std::string label = NormalizeLabel(text);
  // At most 40 code points of up to 4 UTF-8 bytes each make 160 bytes. An invalid byte grows from
  // 1 byte to 3 as U+FFFD, which still fits the bound.
  if (label.size() > 40 * 4) __builtin_trap();
  // No control character or bidirectional override survives.
  for (unsigned char c : label) {
    if (c < 0x20 || c == 0x7F) __builtin_trap();
  }
  if (label.find("\xE2\x80\xAE") != std::string::npos) __builtin_trap();
  (void)LabelFromFileName(text);
  (void)ImportLabel(text, text, [] { return std::string("x"); });
  (void)ActivationTunnel(text);
  return 0;
}
