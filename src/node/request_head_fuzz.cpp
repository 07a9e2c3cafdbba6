// A set-up page request's header block, as the front door hands it on: parsed, its
// length read and checked against a fixed identity. A head that parses keeps what it
// said: its fields are lower-case names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/netaddr.hpp"
#include "node/request_head.hpp"

using namespace quarn;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view block(reinterpret_cast<const char*>(data), size);
  (void)node::parseLength(block);
  auto head = node::parseRequestHead(block);
  if (!head) return 0;
  for (const auto& [name, value] : head->fields) {
    for (char c : name) {
      if (c >= 'A' && c <= 'Z') __builtin_trap();
    }
  }
  if (auto length = head->field("content-length")) (void)node::parseLength(*length);
  static const node::LocalIdentity me{
      "quarn-box", {*core::IpAddr::Parse("192.168.1.20"), *core::IpAddr::Parse("fe80::1")}};
  for (const char* peer : {"192.168.1.30", "127.0.0.1", "203.0.113.9", "fe80::2"}) {
    auto refused = node::refuseRequest(*head, *core::IpAddr::Parse(peer), me);
    if (refused && (refused->status < 400 || refused->status > 599)) __builtin_trap();
  }
  return 0;
}
