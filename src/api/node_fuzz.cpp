// Decodes one service answer as each record the Home node reads from the service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/node.hpp"
#include "api/records.hpp"
#include "core/json.hpp"

using namespace quarn;

// Every decoder gets the same raw bytes, and a refused body is simply dropped, so only a crash or
// a sanitizer report makes an input count.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  if (auto hb = api::DecodeBody<api::ApiResponse<api::HomeNodeHeartbeatResult>>(body)) {
    // Code() needs a diagnosis to be present, because dereferencing an empty optional is
    // undefined.
    if (hb->Data.Diagnosis) (void)hb->Data.Diagnosis->Code();
  }
  (void)api::DecodeBody<api::ApiResponse<api::HomeNodeRegisterResult>>(body);
  (void)api::DecodeBody<api::ApiResponse<api::HomePairingCode>>(body);
  (void)api::DecodeBody<std::vector<api::MyOrder>>(body);
  (void)api::decodeSelfTest(body);
  (void)api::CheckNodeID(body);
  return 0;
}
