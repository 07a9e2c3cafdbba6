// Any profile text or helper word list gives rules and a hook line made only of
// canonical addresses and port words.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks.hpp"
#include "killswitch/hooks.hpp"
#include "killswitch/rules.hpp"

using namespace quarn::killswitch;

namespace {

// Names resolve to addresses taken from the name itself, without the network.
quarn::Result<std::vector<quarn::core::IpAddr>> fakeLookup(const quarn::Context&,
                                                           const std::string& host) {
  std::vector<quarn::core::IpAddr> out;
  std::array<uint8_t, 16> b{};
  // Longer names wrap around: the 17th byte is folded onto b[0], so the whole name affects the
  // addresses.
  for (size_t i = 0; i < host.size(); ++i) b[i % 16] ^= static_cast<uint8_t>(host[i]);
  out.push_back(quarn::core::IpAddr::V6(b));
  out.push_back(quarn::core::IpAddr::V4({b[0], b[1], b[2], b[3]}));
  // Lengths divisible by three fail, which sends some inputs down the error path in a repeatable
  // way.
  if (host.size() % 3 == 0) return quarn::Failf("lookup {}: no such host", host);
  return out;
}

// Accepts lower-case hex digits, separators and the letters of "/tcp"; blanks, quotes and shell
// characters are refused.
bool safeWord(std::string_view w) {
  for (char c : w) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '.' || c == ':' ||
              c == '/' || c == 't' || c == 'c' || c == 'p';
    if (!ok) return false;
  }
  return true;
}

// Traps unless the hook line and the words keep to the permitted characters and the words parse
// back to the same endpoints in the same order.
void check(const std::vector<Endpoint>& eps) {
  std::string line = HookLine(eps);
  std::string_view rest(line);
  rest.remove_prefix(HookPrefix().size());
  if (!rest.starts_with("on")) __builtin_trap();
  for (const std::string& w : Args(eps)) {
    if (w != "on" && !safeWord(w)) __builtin_trap();
  }
  (void)Rules(eps);
  std::vector<std::string> words = Args(eps);
  // ParseArgs takes address and port pairs alone, so the leading "on" goes first. An empty list is
  // not parsed back, because ParseArgs refuses one.
  words.erase(words.begin());
  if (!eps.empty()) {
    auto back = ParseArgs(words);
    if (!back || *back != eps) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // Being static, the override is installed on the first input and kept for the later ones.
  static quarn::Override guard(hooks().lookupIP, decltype(Hooks::lookupIP)(fakeLookup));
  std::string_view text(reinterpret_cast<const char*>(data), size);

  (void)Applies(true, text);
  if (auto eps = ResolveEndpoints(quarn::Context::Background(), text)) {
    if (eps->size() > kMaxEndpoints) __builtin_trap();
    check(*eps);
  }
  // Below the block's limit, the rewritten profile names only what the block holds.
  if (auto r = ResolveProfile(quarn::Context::Background(), text)) {
    // A full list may have left a name unresolved in the rewritten text, and that name could then
    // give addresses that the list lacks.
    if (r->endpoints.size() < kMaxEndpoints) {
      auto again = ResolveEndpoints(quarn::Context::Background(), WithResolvedEndpoints(text, *r));
      if (!again) __builtin_trap();
      for (const Endpoint& e : *again) {
        if (std::find(r->endpoints.begin(), r->endpoints.end(), e) == r->endpoints.end()) {
          __builtin_trap();
        }
      }
    }
  }

  std::vector<std::string> words;
  size_t i = 0;
  // Two blanks in a row give an empty word, while a blank at the very end adds none.
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string_view::npos) j = text.size();
    words.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  if (auto eps = ParseArgs(words)) check(*eps);
  return 0;
}
