// Decodes one service answer as each record the client reads from the service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/error.hpp"
#include "api/home.hpp"
#include "api/records.hpp"
#include "api/servers.hpp"
#include "core/json.hpp"
#include "homestatus/homestatus.hpp"
#include "xray/profile.hpp"

using namespace quarn;

// Gives the same bytes to each decoder and text parser in turn, ignoring refusals. Where decoding
// succeeds, some results go on into the code that uses them, such as profile checking and the home
// status lines.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  if (auto xr = api::DecodeBody<api::ApiResponse<api::XrayConfigData>>(body)) {
    if (auto p = xr->Data.Normalize()) {
      (void)xray::Args(true, *p);
      // A checked profile passes its check again unchanged.
      auto again = p->Normalize();
      // Turns a broken promise into a crash the fuzzer can see: normalizing a normalized profile
      // must succeed and change nothing.
      if (!again || !(*again == *p)) __builtin_trap();
    }
  }
  // Reads the profile from the top level, so an input can reach FromJson without the envelope that
  // the block above requires.
  if (auto j = core::ParseFirstJson(body)) {
    xray::Profile prof;
    if (xray::FromJson(*j, prof)) (void)prof.Normalize();
  }
  (void)api::DecodeBody<api::ApiResponse<std::vector<api::MyLocation>>>(body);
  (void)api::DecodeBody<api::ApiResponse<api::MoveOptions>>(body);
  (void)api::DecodeBody<api::ApiResponse<api::FirstConnectState>>(body);
  (void)api::DecodeBody<api::VerifyOtpResult>(body);
  if (auto home = api::DecodeBody<api::ApiResponse<homestatus::Result>>(body)) {
    homestatus::Entry e;
    // Only the result is filled in; the rest of the entry keeps its defaults while the lines are
    // built.
    e.Result = home->Data;
    (void)e.Line(true, [](homestatus::Time) { return std::string("t"); });
    (void)e.FailureLine(false, nullptr);
    (void)homestatus::DisplayHomeIP(home->Data.Diagnosis);
  }
  (void)api::DecodeBody<api::ApiResponse<std::vector<api::HomeAvailability>>>(body);
  (void)api::DecodeBody<api::ApiResponse<std::vector<api::HomeBox>>>(body);
  (void)api::DecodeBody<api::ApiResponse<api::HomeEndpointResult>>(body);
  (void)api::DecodeBody<api::ApiResponse<api::HomeEnrollResult>>(body);
  (void)api::DecodeBody<api::MyProfile>(body);
  (void)api::ErrorCode(body);
  (void)api::ErrorMessage(body);
  (void)api::ParseExitIP(body);
  (void)api::RoutesAllTraffic(body);
  (void)xray::AwgProtocol(body);
  return 0;
}
