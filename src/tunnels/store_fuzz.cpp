// Fuzzes reading tunnels.json: any bytes give a list or "unreadable", never a crash, and a
// list read once writes and reads back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tunnels/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn::tunnels;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto list = DecodeList(in);
  if (!list) return 0;
  for (const auto& t : *list) {
    (void)t.IsCard();
    (void)t.IsUserRemovable();
    (void)t.AccountVpnUserID();
    (void)t.Runs(t.Conf);
    (void)KnownConfsAfter(t.KnownConfs, {t.Conf}, t.Label);
  }
  const std::string once = EncodeList(*list);
  auto again = DecodeList(once);
  if (!again || EncodeList(*again) != once) __builtin_trap();
  return 0;
}
