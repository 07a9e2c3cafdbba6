// Feeds arbitrary bytes to every decoder of portal answers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/portal.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view borrows the fuzzer's bytes without a copy; they may hold NULs or invalid UTF-8 and
  // end without a terminator.
  std::string_view body(reinterpret_cast<const char*>(data), size);
  using namespace quarn::gateway;
  // The accessors need a record, so they run only on bodies that decode; results are dropped
  // because the run looks for crashes.
  if (auto st = DecodeStatus(body)) {
    (void)st->TOTPEnrolled();
    (void)st->AcceptsCode();
    (void)st->NeedsEnrollCode();
    (void)st->Extended();
    (void)st->PerConnection();
    (void)st->EffectiveExpiry();
  }
  (void)DecodeEnrollment(body);
  (void)DecodeEnrollFinished(body);
  (void)DecodeVerified(body);
  (void)DecodeReclaimTicket(body);
  if (auto a = DecodeActivationStatus(body)) (void)a->ReplaceMethods();
  (void)DecodeReplaceCard(body);
  (void)DecodeDeviceChallenge(body);
  (void)DecodeErrorAnswer(502, body);
  return 0;
}
