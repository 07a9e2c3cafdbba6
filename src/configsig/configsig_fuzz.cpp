// Fuzzes the verification of signed profile files and activation cards, and the v2
// assembly. Besides "never crash", a text signed here with a fuzz key must verify back to
// its own canonical body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "configsig/assemble.hpp"
#include "configsig/canonical.hpp"
#include "configsig/card.hpp"
#include "configsig/errors.hpp"
#include "configsig/verify.hpp"
#include "core/crypto.hpp"
#include "core/text.hpp"

namespace {

using namespace quarn;

// The test signer's seed, so that corpus files it wrote verify and reach the deep checks.
const std::string& seed() {
  static const std::string s =
      *core::HexDecode("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  return s;
}

const configsig::KeyTable& keys() {
  static const configsig::KeyTable t = {{"k1", *core::Ed25519PublicFromSeed(seed())}};
  return t;
}

void check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  auto profile = configsig::verifyWith(in, keys());
  auto card = configsig::verifyCardWith(in, keys());
  check(profile || profile.error().Is(configsig::kNotValidSigned));
  check(card || card.error().Is(configsig::kNotValidSigned));
  if (card) {
    auto again = configsig::verifyCardWith(card->Signed(), keys());
    check(again && *again == *card);
  }
  (void)configsig::Verify(in);
  (void)configsig::TemplateCommitment(in);
  (void)configsig::CommitPrivateKey(configsig::CanonicalBody(in));
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos) {
    (void)configsig::AssembleV2(in.substr(0, nl), in.substr(nl + 1),
                                "oDIiVMa5e90QyvtoAj4P8nDuFRu6hYIZSHNBbHuUFms=");
  }

  // Sign the input as a v1 profile: it must verify unless it was not fit to be signed.
  if (size <= 60000 && core::IsValidUtf8(in)) {
    bool has_sig_line = false;
    const std::string normalized = configsig::normalizeNewlines(in);
    for (std::string_view line : configsig::splitLF(normalized)) {
      has_sig_line = has_sig_line || configsig::isSignatureLine(line);
    }
    if (!has_sig_line) {
      std::string body = configsig::CanonicalBody(in);
      auto sig = core::Ed25519Sign(seed(), configsig::Message("k1", body));
      check(sig.has_value());
      std::string file = "# quarn-signature: v1 k1 " + core::Base64Encode(*sig) + "\n";
      file.append(in);
      auto got = configsig::verifyWith(file, keys());
      check(got && *got == body);
    }
  }
  return 0;
}
