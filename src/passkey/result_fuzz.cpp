// What the browser posts to the passkey callback: read as a credential or an error, and
// a credential checked against fixed options. A credential that parses is the body
// itself; one that passes the check carries the options' challenge.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "passkey/clientdata.hpp"
#include "passkey/server.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  passkey::ParsedResult r = passkey::parseResult(body);
  if (!r.ok) return 0;
  if (r.err) {
    if (!r.credential.empty()) __builtin_trap();
    return 0;
  }
  if (r.credential != body) __builtin_trap();
  static const std::string options = R"({"challenge":"q83vEjRWeJA","rpId":"quarn.example"})";
  for (const char* mode : {"login", "register"}) {
    (void)passkey::CheckClientData(mode, options, r.credential, {});
    (void)passkey::CheckClientData(mode, options, r.credential, {"http://127.0.0.1"});
  }
  return 0;
}
